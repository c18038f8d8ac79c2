#include "cache/outputs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/fixture.hpp"

namespace trelvanic::cache {
namespace {

using trelvanic::testing::TempDir;

bool executable(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

TEST(Outputs, StoredOnOneCloneRestoredOnAnother) {
    TempDir a, b, cache;
    a.write("pkg/dist/app.js", "console.log(1)\n");
    a.write("pkg/dist/sub/data.bin", std::string("\0\1\2", 3));
    a.write("pkg/dist/run.sh", "#!/bin/sh\n");
    ASSERT_EQ(chmod((a / "pkg/dist/run.sh").c_str(), 0755), 0);
    a.write("pkg/src/app.ts", "source");
    std::string error;
    auto globs = GlobSet::make({"dist/**", "!dist/sub/*.tmp"}, &error);
    ASSERT_TRUE(globs) << error;
    auto files = matching_files(a / "pkg", *globs);
    EXPECT_EQ(files, (std::vector<std::string>{"dist/app.js", "dist/run.sh", "dist/sub/data.bin"}));

    LocalStore store(cache / "store");
    auto result = store_outputs(store, a / "pkg", files, "built\n");
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_TRUE(store.put_action(std::string(64, 'f'), *result));

    b.mkdir("pkg");
    auto found = store.get_action(std::string(64, 'f'));
    ASSERT_TRUE(found.value);
    auto restored = restore_outputs(store, b / "pkg", *found.value);
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(restored->files, 3u);
    EXPECT_EQ(restored->captured, "built\n");
    for (const auto& rel : files) EXPECT_EQ(b.read("pkg/" + rel), a.read("pkg/" + rel)) << rel;
    EXPECT_TRUE(executable(b / "pkg/dist/run.sh"));
    EXPECT_FALSE(executable(b / "pkg/dist/app.js"));
}

TEST(Outputs, NothingIsWrittenFromAnEntryThatDoesNotHold) {
    TempDir dir, cache;
    LocalStore store(cache / "store");
    auto one = *store.put_blob("one");
    auto two = *store.put_blob("two");
    // A damaged second blob: not even the first file is written.
    ActionResult result{{OutputFile{"dist/one", one, false}, OutputFile{"dist/two", two, false}},
                        0,
                        std::nullopt,
                        std::nullopt};
    cache.write("store/cas/" + two.hash, "TWO");
    auto restored = restore_outputs(store, dir / "pkg", result);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().message(), "State error: blob " + two.hash + " does not match its digest");
    EXPECT_FALSE(dir.exists("pkg/dist/one"));

    // Paths that would leave the package.
    for (const char* path : {"../evil", "/etc/evil", "dist/../../evil", "dist//x", "./x", ""}) {
        EXPECT_FALSE(is_safe_output_path(path)) << path;
        ActionResult bad{{OutputFile{path, one, false}}, 0, std::nullopt, std::nullopt};
        EXPECT_FALSE(restore_outputs(store, dir / "pkg", bad)) << path;
    }
    EXPECT_TRUE(is_safe_output_path("dist/a/b.js"));
    EXPECT_FALSE(dir.exists("evil"));
}

}  // namespace
}  // namespace trelvanic::cache
