#include "cache/uploader.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/sha256.hpp"
#include "support/servers.hpp"

namespace trelvanic::cache {
namespace {

using trelvanic::testing::TempDir;
using trelvanic::testing::WebDavServer;

Digest digest_of(std::string_view bytes) {
    return Digest{*sha256::hex_of(bytes), static_cast<std::int64_t>(bytes.size())};
}

// Every action result on the server has all its blobs there: blobs go first, and an
// entry whose blob cannot be sent (here: missing from the local store) sends no action
// result at all. A blob the server has is not sent again.
TEST(Uploader, NeverLeavesAnActionResultWithoutItsBlobs) {
    WebDavServer server;
    SKIP_UNLESS_PRESENT(server.running(), "nginx (nginx-light)");
    TempDir dir;
    LocalStore local(dir / "local");
    RemoteStore remote(RemoteOptions{.url = server.url()});
    auto kept = local.put_blob("kept\n");
    ASSERT_TRUE(kept);
    Digest lost = digest_of("never stored\n");
    std::string whole(64, '1'), broken(64, '2');
    {
        Uploader uploader(local, remote);
        uploader.add(whole, ActionResult{{OutputFile{"a", *kept, false}}, 0, *kept, std::nullopt});
        uploader.add(broken, ActionResult{{OutputFile{"a", *kept, false}, OutputFile{"b", lost, false}},
                                          0,
                                          std::nullopt,
                                          std::nullopt});
        bool slow = false;
        uploader.finish([&](std::size_t) { slow = true; });
        EXPECT_FALSE(slow);
        EXPECT_EQ(uploader.sent(), 1u);
    }
    namespace stdfs = std::filesystem;
    EXPECT_TRUE(stdfs::exists(server.root() + "/ac/" + whole));
    EXPECT_FALSE(stdfs::exists(server.root() + "/ac/" + broken));
    EXPECT_TRUE(stdfs::exists(server.root() + "/cas/" + kept->hash));

    // Stopped before it sends anything: nothing at all goes up.
    std::string late(64, '3');
    Uploader stopped(local, remote);
    stopped.stop();
    stopped.add(late, ActionResult{{OutputFile{"a", *kept, false}}, 0, std::nullopt, std::nullopt});
    stopped.finish({});
    EXPECT_FALSE(stdfs::exists(server.root() + "/ac/" + late));
}

}  // namespace
}  // namespace trelvanic::cache
