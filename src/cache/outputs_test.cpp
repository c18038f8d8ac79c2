#include "cache/outputs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "support/fixture.hpp"

namespace trelvanic::cache {
namespace {

using trelvanic::testing::TempDir;

// A file that cannot be examined counts as not executable, so EXPECT_FALSE on it would also pass
// for a missing file; the contents are compared separately.
bool executable(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

TEST(Outputs, StoredOnOneCloneRestoredOnAnother) {
    TempDir a, b, cache;
    a.write("pkg/dist/app.js", "console.log(1)\n");
    // The explicit length keeps the leading NUL byte; built from the literal alone, the string
    // would end before it.
    a.write("pkg/dist/sub/data.bin", std::string("\0\1\2", 3));
    a.write("pkg/dist/run.sh", "#!/bin/sh\n");
    ASSERT_EQ(chmod((a / "pkg/dist/run.sh").c_str(), 0755), 0);
    a.write("pkg/src/app.ts", "source");
    std::string error;
    auto globs = globs::GlobSet::make({"dist/**", "!dist/sub/*.tmp"}, &error);
    ASSERT_TRUE(globs) << error;
    auto files = matching_files(a / "pkg", *globs);
    // "src/app.ts" matches no glob and is left out. Sorting by bytes puts "sub/data.bin" last,
    // although it lies in a subdirectory.
    EXPECT_EQ(files, (std::vector<std::string>{"dist/app.js", "dist/run.sh", "dist/sub/data.bin"}));

    LocalStore store(cache / "store");
    auto result = store_outputs(store, a / "pkg", files, "built\n");
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_TRUE(store.put_action(std::string(64, 'f'), *result));

    b.mkdir("pkg");
    // The result is fetched from the store instead of being reused, so the restore works from what
    // the store kept.
    auto found = store.get_action(std::string(64, 'f'));
    ASSERT_TRUE(found.value);
    auto restored = restore_outputs(store, b / "pkg", *found.value, *globs);
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(restored->files, 3u);
    EXPECT_EQ(restored->captured, "built\n");
    for (const auto& rel : files) EXPECT_EQ(b.read("pkg/" + rel), a.read("pkg/" + rel)) << rel;
    EXPECT_TRUE(executable(b / "pkg/dist/run.sh"));
    EXPECT_FALSE(executable(b / "pkg/dist/app.js"));
}

// A file that another writer changes after the task ended (or while it is read) is
// never stored: what a clone restores is what the task wrote, or nothing.
TEST(Outputs, AFileChangedAfterTheTaskEndedIsNotStored) {
    const std::pair<const char*, std::function<void(TempDir&)>> changes[] = {
        {"rewritten longer", [](TempDir& d) { d.write("pkg/dist/app.js", "console.log(12)\n"); }},
        {"replaced by a rename",
         [](TempDir& d) {
             d.write("pkg/dist/.next", "console.log(2)\n");
             std::filesystem::rename(d / "pkg/dist/.next", d / "pkg/dist/app.js");
         }},
        {"removed", [](TempDir& d) { std::filesystem::remove(d / "pkg/dist/app.js"); }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        TempDir dir, cache;
        dir.write("pkg/dist/app.js", "console.log(1)\n");
        std::vector<std::string> files{"dist/app.js"};
        auto at_end = stamps_of(dir / "pkg", files);
        change(dir);
        LocalStore store(cache / "store");
        auto result = store_outputs(store, dir / "pkg", files, "", "", at_end);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().message().find("dist/app.js"), std::string::npos)
            << result.error().message();
    }
    // Untouched, the same call stores it.
    TempDir dir, cache;
    dir.write("pkg/dist/app.js", "console.log(1)\n");
    std::vector<std::string> files{"dist/app.js"};
    auto at_end = stamps_of(dir / "pkg", files);
    LocalStore store(cache / "store");
    EXPECT_TRUE(store_outputs(store, dir / "pkg", files, "", "", at_end));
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
    // Overwrites the stored blob with other bytes of the same length under the same name, so a
    // check of its size alone would not notice.
    cache.write("store/cas/" + two.hash, "TWO");
    std::string error;
    // Matches any ordinary path, so the refusals below come from the damaged blob or the form of
    // the path and not from the globs.
    auto globs = *globs::GlobSet::make({"**"}, &error);
    auto restored = restore_outputs(store, dir / "pkg", result, globs);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().message(), "State error: blob " + two.hash + " does not match its digest");
    EXPECT_FALSE(dir.exists("pkg/dist/one"));

    // Paths that would leave the package.
    for (const char* path : {"../evil", "/etc/evil", "dist/../../evil", "dist//x", "./x", ""}) {
        EXPECT_FALSE(is_safe_output_path(path)) << path;
        // The blob "one" is intact, which leaves the path as the reason for the refusal.
        ActionResult bad{{OutputFile{path, one, false}}, 0, std::nullopt, std::nullopt};
        EXPECT_FALSE(restore_outputs(store, dir / "pkg", bad, globs)) << path;
    }
    EXPECT_TRUE(is_safe_output_path("dist/a/b.js"));
    // Both "../evil" and "dist/../../evil", taken from "pkg", would end up here beside the
    // package.
    EXPECT_FALSE(dir.exists("evil"));
}

// Gives 0 when the file cannot be examined, which equals none of the modes expected below, so a
// missing file fails the comparison.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A restore writes only the task's own outputs, never through a symbolic link, and
// all or nothing: whatever stops it leaves the package exactly as it was.
TEST(Outputs, ARestoreStaysInsideTheTasksOutputsAndIsAllOrNothing) {
    TempDir cache;
    LocalStore store(cache / "store");
    auto blob = *store.put_blob("evil\n");
    std::string error;
    // These globs match the repository file and the two state directories as well, so those cases
    // show that a task's own globs cannot override the built-in refusals.
    auto globs =
        *globs::GlobSet::make({"dist/**", "out", "**/trelv.json", ".git/**", ".trelvanic/**"}, &error);
    // The paths are restored in the given order. In the link and directory cases with two paths,
    // the harmless one comes first, so a file is already staged when the second is refused.
    struct Case {
        const char* what;
        std::vector<std::string> paths;
        std::function<void(const TempDir&)> prepare;
        std::string message;  // part of the error
    };
    // Two cases need no preparation: "dist/x" followed by "dist/x/y" asks for one name as both
    // file and directory, and a name of 300 letters exceeds the 255 bytes that Linux file systems
    // commonly allow.
    const Case cases[] = {
        {"not an output", {"dist/a", "src/a.txt"}, {}, "'src/a.txt' is not among the task's outputs"},
        {"the package's file", {"trelv.json"}, {}, "'trelv.json' is a repository file"},
        {"a nested package's file", {"dist/x/trelv.json"}, {}, "is a repository file"},
        {"git's hooks", {".git/hooks/post-checkout"}, {}, "lies inside .git"},
        {"trelv's state", {".trelvanic/state.json"}, {}, "lies inside .trelvanic"},
        {"a link to a directory outside on the way",
         {"dist/a", "dist/ui/index.js"},
         [](const TempDir& d) {
             d.mkdir("outside");
             d.mkdir("pkg/dist");
             // A relative link target is resolved from the link's own directory: from "pkg/dist",
             // "../../outside" is the "outside" beside "pkg".
             ASSERT_EQ(symlink("../../outside", (d / "pkg/dist/ui").c_str()), 0);
         },
         "a symbolic link stands at 'dist/ui'"},
        {"a link to a directory as the package's output folder",
         {"dist/a"},
         [](const TempDir& d) {
             d.mkdir("outside");
             d.mkdir("pkg");
             // This link sits one level higher, in "pkg" itself, so a single ".." reaches the same
             // directory.
             ASSERT_EQ(symlink("../outside", (d / "pkg/dist").c_str()), 0);
         },
         "a symbolic link stands at 'dist'"},
        {"a link where the file goes",
         {"dist/a", "dist/b"},
         [](const TempDir& d) {
             d.write("outside/victim", "mine\n");
             d.mkdir("pkg/dist");
             ASSERT_EQ(symlink("../../outside/victim", (d / "pkg/dist/b").c_str()), 0);
         },
         "a symbolic link stands at 'dist/b'"},
        {"a file where a directory must go", {"dist/x", "dist/x/y"}, {}, "stands at 'dist/x'"},
        {"a name too long", {"dist/ok", "dist/" + std::string(300, 'n')}, {}, "File name too long"},
        {"a directory where the file goes",
         {"dist/a", "out"},
         [](const TempDir& d) { d.mkdir("pkg/out"); },
         "something other than a file stands at 'out'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new tree for each case keeps one case's links and files out of the next; the store is
        // shared, since it holds the one blob they use.
        TempDir dir;
        dir.mkdir("pkg");
        if (c.prepare) c.prepare(dir);
        // Lists the whole temporary directory, so files written outside the package show up too.
        // The "@" tells a link from a file of the same name, and sorting removes the unspecified
        // order of directory iteration.
        auto listing = [&] {
            std::vector<std::string> all;
            for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
                all.push_back(e.path().string() + (e.is_symlink() ? "@" : ""));
            std::sort(all.begin(), all.end());
            return all;
        };
        auto before = listing();
        ActionResult result;
        for (const auto& path : c.paths) result.output_files.push_back(OutputFile{path, blob, false});
        auto restored = restore_outputs(store, dir / "pkg", result, globs);
        ASSERT_FALSE(restored);
        EXPECT_NE(restored.error().message().find(c.message), std::string::npos)
            << restored.error().message();
        // Equal listings also rule out leftover staging files and newly made directories.
        EXPECT_EQ(listing(), before);
        // The listing compares names, so a write through the link into the existing file would
        // show only in its contents.
        if (dir.exists("outside/victim")) {
            EXPECT_EQ(dir.read("outside/victim"), "mine\n");
        }
    }
}

// Permission bits come back as they were stored (read and execute bits; group and
// others never get write access); an entry without them goes by the executable bit.
TEST(Outputs, ModesAreKept) {
    TempDir a, b, cache;
    const std::pair<const char*, mode_t> files[] = {{"dist/secret", 0600},
                                                    {"dist/shared", 0644},
                                                    {"dist/group", 0640},
                                                    {"dist/tool", 0755},
                                                    {"dist/open", 0666}};
    for (const auto& [path, mode] : files) {
        a.write(std::string("pkg/") + path, path);
        // chmod sets the exact bits, whereas a mode given at creation would be narrowed by the
        // umask.
        ASSERT_EQ(chmod((a / (std::string("pkg/") + path)).c_str(), mode), 0);
    }
    std::string error;
    auto globs = *globs::GlobSet::make({"dist/**"}, &error);
    LocalStore store(cache / "store");
    auto result = store_outputs(store, a / "pkg", matching_files(a / "pkg", globs), "");
    ASSERT_TRUE(result);
    // Encoding and decoding come before the restore, so the modes must survive the stored form as
    // well.
    auto decoded = decode_action_result(encode(*result));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, *result);
    b.mkdir("pkg");
    ASSERT_TRUE(restore_outputs(store, b / "pkg", *decoded, globs));
    for (const auto& [path, mode] : files) {
        // 0666 is the one mode in the table with write access for group and others: 0666 & 0755
        // gives 0644. The other four pass the mask unchanged.
        EXPECT_EQ(mode_of(b / (std::string("pkg/") + path)), mode == 0666 ? 0644 : mode) << path;
    }

    // An entry written without modes.
    for (auto& file : decoded->output_files) file.unix_mode.reset();
    TempDir c;
    c.mkdir("pkg");
    ASSERT_TRUE(restore_outputs(store, c / "pkg", *decoded, globs));
    // Without a stored mode 0600 cannot be recovered: the file is not executable, so it gets 0644.
    EXPECT_EQ(mode_of(c / "pkg/dist/secret"), 0644u);
    EXPECT_EQ(mode_of(c / "pkg/dist/tool"), 0755u);
}

}  // namespace
}  // namespace trelvanic::cache
