#include "cache/remote_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/sha256.hpp"
#include "support/servers.hpp"

namespace trelvanic::cache {
namespace {

using trelvanic::testing::BadListener;
using trelvanic::testing::WebDavServer;

Digest digest_of(std::string_view bytes) {
    return Digest{*sha256::hex_of(bytes), static_cast<std::int64_t>(bytes.size())};
}

std::size_t files_below(const std::string& dir) {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
    return n;
}

TEST(RemoteStore, UserInformationIsNeverShown) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://user:secret@cache.example.com/x", "https://cache.example.com/x"},
        {"http://token@host:8080", "http://host:8080"},
        {"https://cache.example.com/a@b", "https://cache.example.com/a@b"},
        {"http://host/path?q=a@b", "http://host/path?..."},
        {"https://cache.example.com/x?sig=s3cr3t", "https://cache.example.com/x?..."},
        {"https://u:p@cache.example.com/x#frag", "https://cache.example.com/x?..."},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(displayed_url(url), shown) << url;
}

// Against nginx with WebDAV PUT, under an instance prefix: blobs and action results go
// up and come back; what is missing is a plain miss; a read-only client writes nothing;
// a blob altered on the server is rejected.
TEST(RemoteStore, RoundTripsThroughARealServer) {
    WebDavServer server;
    SKIP_UNLESS_PRESENT(server.running(), "nginx (nginx-light)");
    RemoteStore store(RemoteOptions{.url = server.url() + "/instance/"});
    std::string blob(300000, 'b');
    Digest d = digest_of(blob);
    EXPECT_EQ(store.has_blob(d), false);
    ASSERT_TRUE(store.put_blob(d, blob)) << store.first_failure();
    EXPECT_EQ(store.has_blob(d), true);
    ActionResult result{{OutputFile{"dist/app.js", d, true}}, 0, digest_of("out\n"), std::nullopt};
    std::string key(64, 'a');
    ASSERT_TRUE(store.put_action(key, result));

    RemoteStore reader(RemoteOptions{.url = server.url() + "/instance", .read_only = true});
    EXPECT_EQ(reader.get_action(key).value, result);
    EXPECT_EQ(reader.get_blob(d).value, blob);
    auto missing = reader.get_action(std::string(64, 'c'));
    EXPECT_FALSE(missing.value);
    EXPECT_EQ(missing.damage, "");
    EXPECT_TRUE(reader.usable());
    std::size_t before = files_below(server.root());
    EXPECT_FALSE(reader.put_blob(digest_of("x"), "x"));
    EXPECT_FALSE(reader.put_action(std::string(64, 'd'), result));
    EXPECT_EQ(files_below(server.root()), before);

    std::ofstream(server.root() + "/instance/cas/" + d.hash, std::ios::binary | std::ios::trunc)
        << std::string(300000, 'X');
    auto altered = reader.get_blob(d);
    EXPECT_FALSE(altered.value);
    EXPECT_NE(altered.damage.find("does not match its digest"), std::string::npos) << altered.damage;
    std::ofstream(server.root() + "/instance/ac/" + key, std::ios::binary | std::ios::trunc) << "\x0a\xff";
    EXPECT_NE(reader.get_action(key).damage.find("does not decode"), std::string::npos);
}

// A server that is gone, hangs, answers 5xx or cuts a body short: a miss that says why;
// after three failures the remote is no longer asked.
TEST(RemoteStore, FailuresAreMissesAndThreeEndTheRemote) {
    BadListener hang(BadListener::Mode::Hang), cut(BadListener::Mode::CutShort);
    int closed_port = trelvanic::testing::free_port();
    const std::pair<const char*, std::string> servers[] = {
        {"refused", "http://127.0.0.1:" + std::to_string(closed_port)},
        {"hangs", hang.url()},
        {"cut short", cut.url()},
    };
    for (const auto& [what, url] : servers) {
        SCOPED_TRACE(what);
        RemoteStore store(RemoteOptions{
            .url = url, .token = "s3cr3t-token", .connect_timeout_ms = 500, .transfer_timeout_ms = 500});
        for (int i = 0; i < 3; ++i) {
            auto found = store.get_blob(digest_of(std::to_string(i)));
            EXPECT_FALSE(found.value);
            EXPECT_NE(found.damage, "");
            EXPECT_EQ(found.damage.find("s3cr3t"), std::string::npos) << found.damage;
        }
        EXPECT_FALSE(store.usable());
        EXPECT_EQ(store.first_failure().find("s3cr3t"), std::string::npos);
        auto after = store.get_action(std::string(64, 'a'));
        EXPECT_EQ(after.damage, "");  // not asked again
    }
}

}  // namespace
}  // namespace trelvanic::cache
