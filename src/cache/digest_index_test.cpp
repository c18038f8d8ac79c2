#include "cache/digest_index.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace trelvanic::cache
