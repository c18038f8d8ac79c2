#include "cache/local_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support/fixture.hpp"

namespace trelvanic::cache {
namespace {

using trelvanic::testing::TempDir;

TEST(LocalStore, KeepsBlobsAndActionResultsAndMissesOnDamage) {
    TempDir dir;
    LocalStore store(dir / "cache");
    auto digest = store.put_blob("hello");
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->hash, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    EXPECT_EQ(digest->size_bytes, 5);
    EXPECT_EQ(dir.read("cache/cas/" + digest->hash), "hello");
    EXPECT_EQ(store.get_blob(*digest).value, "hello");
    EXPECT_TRUE(store.put_blob("hello"));  // already there: kept

    const std::string key(64, 'c');
    ActionResult result{{OutputFile{"dist/a.js", *digest, true}}, 0, *digest, std::nullopt};
    ASSERT_TRUE(store.put_action(key, result));
    EXPECT_EQ(store.get_action(key).value, result);

    // Nothing there: a miss without damage.
    auto missing = store.get_action(std::string(64, 'd'));
    EXPECT_FALSE(missing.value);
    EXPECT_EQ(missing.damage, "");

    // A blob whose bytes changed, a truncated action result: misses that say why, and
    // the entry is gone so that the next store replaces it.
    dir.write("cache/cas/" + digest->hash, "hellO");
    auto changed = store.get_blob(*digest);
    EXPECT_FALSE(changed.value);
    EXPECT_EQ(changed.damage, "blob " + digest->hash + " does not match its digest");
    EXPECT_FALSE(dir.exists("cache/cas/" + digest->hash));
    std::string bytes = dir.read("cache/ac/" + key);
    dir.write("cache/ac/" + key, bytes.substr(0, bytes.size() - 3));
    auto cut = store.get_action(key);
    EXPECT_FALSE(cut.value);
    EXPECT_EQ(cut.damage, "action result " + key + " is damaged");
    EXPECT_FALSE(dir.exists("cache/ac/" + key));

    // Names that are not digests never become paths.
    EXPECT_FALSE(store.put_action("../../escape", result));
    EXPECT_FALSE(store.get_blob(Digest{"../../../etc/passwd", 1}).value);
    auto foreign =
        encode(ActionResult{{OutputFile{"x", Digest{"../x", 1}, false}}, 0, std::nullopt, std::nullopt});
    dir.write("cache/ac/" + key, foreign);
    EXPECT_FALSE(store.get_action(key).value);
}

TEST(LocalStore, TwoWritersOfOneKeyLeaveAWholeEntry) {
    TempDir dir;
    const std::string key(64, 'e');
    std::vector<ActionResult> results;
    for (int i = 0; i < 2; ++i) {
        ActionResult r;
        for (int f = 0; f < 2000; ++f)
            r.output_files.push_back(OutputFile{
                "dist/f" + std::to_string(f), Digest{std::string(64, static_cast<char>('a' + i)), f}, false});
        results.push_back(r);
    }
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i) {
        writers.emplace_back([&, i] {
            LocalStore store(dir / "cache");
            for (int n = 0; n < 20; ++n) ASSERT_TRUE(store.put_action(key, results[i]));
        });
    }
    for (auto& w : writers) w.join();
    auto found = LocalStore(dir / "cache").get_action(key);
    ASSERT_TRUE(found.value) << found.damage;
    EXPECT_TRUE(*found.value == results[0] || *found.value == results[1]);
}

TEST(LocalStore, EvictsTheLeastRecentlyUsedEntriesOverItsLimit) {
    TempDir dir;
    LocalStore store(dir / "cache", 3000);
    std::vector<Digest> blobs;
    for (char c : {'a', 'b', 'c', 'd'}) {
        blobs.push_back(*store.put_blob(std::string(1000, c)));
        // Distinct times of use, oldest first.
        struct timespec times[2] = {{0, UTIME_OMIT}, {1000000 + static_cast<long>(blobs.size()) * 100, 0}};
        utimensat(AT_FDCWD, (dir / ("cache/cas/" + blobs.back().hash)).c_str(), times, 0);
    }
    ASSERT_TRUE(store.get_blob(blobs[0]).value);  // used again: now the newest
    ASSERT_TRUE(store.evict());
    EXPECT_TRUE(store.has_blob(blobs[0]));
    EXPECT_FALSE(store.has_blob(blobs[1]));
    EXPECT_FALSE(store.has_blob(blobs[2]));
    EXPECT_TRUE(store.has_blob(blobs[3]));
}

// Eviction keeps entries whole: a blob no action result names goes first, then the
// oldest action results with the blobs only they name; a blob another kept entry names
// stays, so no action result is left without its blobs.
TEST(LocalStore, EvictionLeavesNoActionResultWithoutItsBlobs) {
    TempDir dir;
    LocalStore store(dir / "cache", 5000);
    auto age = [&](const std::string& rel, long seconds) {
        struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
        utimensat(AT_FDCWD, (dir / ("cache/" + rel)).c_str(), times, 0);
    };
    Digest shared = *store.put_blob(std::string(1000, 's'));
    std::vector<std::string> keys;
    for (char c : {'a', 'b', 'c'}) {
        Digest own = *store.put_blob(std::string(1000, c));
        ActionResult result;
        result.output_files = {{"out/own", own}, {"out/shared", shared}};
        keys.push_back(std::string(64, c));
        ASSERT_TRUE(store.put_action(keys.back(), result));
        // Blobs older than the action results that name them, the oldest entry first.
        age("cas/" + own.hash, 1000 + (c - 'a'));
        age("ac/" + keys.back(), 2000 + (c - 'a'));
    }
    age("cas/" + shared.hash, 500);
    Digest orphan = *store.put_blob(std::string(900, 'o'));
    age("cas/" + orphan.hash, 3000);  // the newest file, but no entry names it
    ASSERT_TRUE(store.evict());
    EXPECT_FALSE(store.has_blob(orphan));
    EXPECT_FALSE(store.has_action(keys[0]));
    EXPECT_TRUE(store.has_blob(shared));
    for (const auto& key : keys) {
        if (!store.has_action(key)) continue;
        auto found = store.get_action(key);
        ASSERT_TRUE(found.value) << found.damage;
        for (const auto& file : found.value->output_files) EXPECT_TRUE(store.has_blob(file.digest)) << key;
    }
    EXPECT_TRUE(store.has_action(keys[2]));
}

}  // namespace
}  // namespace trelvanic::cache
