#include "cache/digest_index.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/fixture.hpp"

namespace trelvanic::cache {
namespace {

using trelvanic::testing::TempDir;

const std::string HELLO = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// Sets a file's modification time to `seconds` since the epoch (its change time is now).
void set_mtime(const TempDir& dir, const std::string& rel, long seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / rel).c_str(), times, 0), 0);
}

TEST(DigestIndex, ReadsAFileOnlyWhenItMayHaveChanged) {
    TempDir dir;
    dir.write("src/a.txt", "hello");
    dir.write("src/b.txt", "other");
    set_mtime(dir, "src/a.txt", 1'000'000);
    set_mtime(dir, "src/b.txt", 1'000'000);
    sleep(1);  // the index is written in a later second than the files' change times
    const std::string index_path = dir / "digests";

    auto cold = DigestIndex::load(index_path);
    EXPECT_EQ(*cold.digest(dir.path(), "src/a.txt"), (FileDigest{HELLO, 5, false}));
    EXPECT_TRUE(cold.digest(dir.path(), "src/b.txt"));
    EXPECT_TRUE(cold.digest(dir.path(), "src/a.txt"));  // asked again: not read again
    EXPECT_FALSE(cold.digest(dir.path(), "src"));       // not a regular file
    EXPECT_FALSE(cold.digest(dir.path(), "missing"));
    EXPECT_EQ(cold.files_read(), 2u);
    ASSERT_TRUE(cold.save(index_path));

    auto warm = DigestIndex::load(index_path);
    EXPECT_EQ(*warm.digest(dir.path(), "src/a.txt"), (FileDigest{HELLO, 5, false}));
    EXPECT_TRUE(warm.digest(dir.path(), "src/b.txt"));
    EXPECT_EQ(warm.files_read(), 0u);

    // Same size, old time, other bytes: the change time shows it. A mode bit changes
    // the digest's executable flag. A time in the index's second (here: later) is not
    // trusted, so that file is read again after the next save too.
    dir.write("src/a.txt", "HELLO");
    set_mtime(dir, "src/a.txt", 1'000'000);
    ASSERT_EQ(chmod((dir / "src/b.txt").c_str(), 0755), 0);
    auto changed = DigestIndex::load(index_path);
    EXPECT_NE(changed.digest(dir.path(), "src/a.txt")->hash, HELLO);
    EXPECT_TRUE(changed.digest(dir.path(), "src/b.txt")->executable);
    EXPECT_EQ(changed.files_read(), 2u);
    set_mtime(dir, "src/b.txt", 4'000'000'000);
    EXPECT_TRUE(changed.digest(dir.path(), "src/b.txt"));
    ASSERT_TRUE(changed.save(index_path));
    auto racy = DigestIndex::load(index_path);
    EXPECT_TRUE(racy.digest(dir.path(), "src/b.txt"));
    EXPECT_EQ(racy.files_read(), 1u);

    // A damaged index is an empty one.
    std::string bytes = dir.read("digests");
    bytes[bytes.size() / 2] ^= 1;
    dir.write("digests", bytes);
    auto damaged = DigestIndex::load(index_path);
    EXPECT_TRUE(damaged.digest(dir.path(), "src/a.txt"));
    EXPECT_EQ(damaged.files_read(), 1u);
}

// A run that read a few files appends a few entries to the journal; a later load sees
// them, a torn last segment costs only that segment, and a journal grown past half
// the index is folded into it.
TEST(DigestIndex, WhatChangedIsAppendedAndFoldedInNowAndThen) {
    TempDir dir;
    for (int i = 0; i < 200; ++i) {
        dir.write("src/f" + std::to_string(i), std::string(100, 'a'));
        set_mtime(dir, "src/f" + std::to_string(i), 1'000'000);
    }
    sleep(1);
    const std::string index_path = dir / "digests";
    bool f8_gone = false;
    auto digest_all = [&](DigestIndex& index) {
        for (int i = 0; i < 200; ++i)
            EXPECT_EQ(index.digest(dir.path(), "src/f" + std::to_string(i)).has_value(), i != 8 || !f8_gone)
                << i;
    };
    auto first = DigestIndex::load(index_path);
    digest_all(first);
    ASSERT_TRUE(first.save(index_path));
    EXPECT_TRUE(first.last_save_folded());
    auto whole = std::filesystem::file_size(index_path);

    dir.write("src/f7", "changed");
    set_mtime(dir, "src/f7", 1'000'000);
    std::filesystem::remove(dir / "src/f8");
    f8_gone = true;
    sleep(1);  // saved in a later second than the change (else the racy rule reads it again)
    auto second = DigestIndex::load(index_path);
    digest_all(second);
    EXPECT_EQ(second.files_read(), 1u);
    ASSERT_TRUE(second.save(index_path));
    EXPECT_FALSE(second.last_save_folded());
    EXPECT_EQ(std::filesystem::file_size(index_path), whole);  // the index itself untouched
    EXPECT_LT(std::filesystem::file_size(index_path + ".journal"), 300u);

    auto third = DigestIndex::load(index_path);
    EXPECT_NE(third.digest(dir.path(), "src/f7")->hash, second.digest(dir.path(), "src/f6")->hash);
    EXPECT_FALSE(third.digest(dir.path(), "src/f8"));
    digest_all(third);
    EXPECT_EQ(third.files_read(), 0u);

    // A segment cut short (a run killed while appending) is left out, and the next
    // append goes where it began.
    std::string journal = dir.read("digests.journal");
    dir.write("src/f9", "again");
    set_mtime(dir, "src/f9", 1'000'000);
    sleep(1);
    auto fourth = DigestIndex::load(index_path);
    digest_all(fourth);
    ASSERT_TRUE(fourth.save(index_path));
    std::string longer = dir.read("digests.journal");
    dir.write("digests.journal", longer.substr(0, longer.size() - 3));
    auto torn = DigestIndex::load(index_path);
    digest_all(torn);
    EXPECT_EQ(torn.files_read(), 1u);  // f9 again; f7 still from the first segment
    ASSERT_TRUE(torn.save(index_path));
    EXPECT_EQ(dir.read("digests.journal").size(), longer.size());
    auto mended = DigestIndex::load(index_path);
    digest_all(mended);
    EXPECT_EQ(mended.files_read(), 0u);

    // Two runs that loaded the same index each append what they read: neither cuts
    // off the other's segment.
    dir.write("src/f10", "first run");
    dir.write("src/f11", "second run");
    set_mtime(dir, "src/f10", 1'000'000);
    set_mtime(dir, "src/f11", 1'000'000);
    sleep(1);
    auto one = DigestIndex::load(index_path);
    auto two = DigestIndex::load(index_path);
    EXPECT_TRUE(one.digest(dir.path(), "src/f10"));
    EXPECT_TRUE(two.digest(dir.path(), "src/f11"));
    ASSERT_TRUE(one.save(index_path));
    ASSERT_TRUE(two.save(index_path));
    ASSERT_FALSE(two.last_save_folded());
    auto both = DigestIndex::load(index_path);
    digest_all(both);
    EXPECT_EQ(both.files_read(), 0u);

    // Many changes: the journal is folded in and starts again.
    bool folded = false;
    for (int round = 0; round < 3; ++round) {
        for (int i = 60 * round; i < 60 * round + 60; ++i) {
            if (i == 8) continue;
            dir.write("src/f" + std::to_string(i), "round " + std::to_string(round));
            set_mtime(dir, "src/f" + std::to_string(i), 1'000'000 + round);
        }
        sleep(1);
        auto index = DigestIndex::load(index_path);
        for (int i = 0; i < 200; ++i) index.digest(dir.path(), "src/f" + std::to_string(i));
        ASSERT_TRUE(index.save(index_path));
        folded = folded || index.last_save_folded();
    }
    EXPECT_TRUE(folded);
    EXPECT_LT(std::filesystem::file_size(index_path + ".journal"), whole / 2);
    auto last = DigestIndex::load(index_path);
    digest_all(last);
    EXPECT_EQ(last.files_read(), 0u);
}

}  // namespace
}  // namespace trelvanic::cache
