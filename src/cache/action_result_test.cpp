#include "cache/action_result.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "support/fixture.hpp"

namespace trelvanic::cache {
namespace {

const std::string HASH_A(64, 'a');
const std::string HASH_B(64, 'b');

std::vector<ActionResult> samples() {
    return {
        ActionResult{},
        ActionResult{{OutputFile{"dist/app.js", Digest{HASH_A, 1234}, false},
                      OutputFile{"bin/tool", Digest{HASH_B, 0}, true, 0750}},
                     0,
                     Digest{HASH_B, 17},
                     std::nullopt},
        ActionResult{{}, -1, std::nullopt, Digest{HASH_A, 5}},
        ActionResult{{OutputFile{"ü/名前 with space", Digest{HASH_A, 1LL << 40}, true, 0}},
                     2,
                     std::nullopt,
                     std::nullopt},
    };
}

TEST(ActionResult, RoundTripsAndRejectsWhatIsNotOne) {
    for (const auto& sample : samples()) {
        std::string bytes = encode(sample);
        auto back = decode_action_result(bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, sample);
        // A cut inside a field is no message (a cut between fields may be one).
        for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
            auto part = decode_action_result(std::string_view(bytes).substr(0, cut));
            if (part) {
                EXPECT_NE(*part, sample) << cut;
            }
        }
    }
    // Fields it does not know are skipped: execution_metadata (9), field 13, a fixed64.
    std::string known = encode(samples()[1]);
    std::string with_others = known + std::string("\x4a\x02\x08\x01", 4) + std::string("\x6a\x01x", 3) +
                              std::string("\x59", 1) + std::string(8, '\0');
    EXPECT_EQ(decode_action_result(with_others), samples()[1]);
    const std::string bad[] = {
        std::string("\x12\x05\x0a", 3),  // a length past the end
        std::string("\x20", 1),          // a tag without its value
        std::string("\x22\x00", 2),      // exit_code with the wrong wire type
        std::string("\x0b", 1),          // a group
        std::string("\x00\x00", 2),      // field 0
    };
    for (const auto& b : bad) EXPECT_FALSE(decode_action_result(b)) << ::testing::PrintToString(b);
}

// The bytes are what tools of the remote execution API read: protoc decodes them with
// the messages' field numbers.
TEST(ActionResult, ProtocDecodesIt) {
    SKIP_UNLESS_PRESENT(std::system("command -v protoc >/dev/null 2>&1") == 0, "protoc (protobuf-compiler)");
    trelvanic::testing::TempDir dir;
    dir.write("result.bin", encode(samples()[1]));
    auto decoded = trelvanic::testing::protoc_decode_action_result(dir / "result.bin");
    ASSERT_TRUE(decoded);
    const std::string& text = *decoded;
    EXPECT_EQ(
        text,
        "output_files {\n  path: \"dist/app.js\"\n  digest {\n    hash: \"" + HASH_A +
            "\"\n    size_bytes: 1234\n  }\n}\noutput_files {\n  path: \"bin/tool\"\n  digest "
            "{\n    hash: \"" +
            HASH_B +
            "\"\n  }\n  is_executable: true\n  node_properties {\n    unix_mode {\n      value: 488\n    "
            "}\n  }\n}\nstdout_digest {\n  hash: \"" +
            HASH_B + "\"\n  size_bytes: 17\n}\n");
}

}  // namespace
}  // namespace trelvanic::cache
