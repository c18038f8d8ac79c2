/*
 * Checks that a tree copy patched with lists of changed paths gives the same scan as walking the
 * disk anew. A small tree is written to a temporary directory and mirrored once; then each shell
 * command alters it, the mirror is told the changed paths, and a serialized and reparsed copy of
 * it answers a scan. Both results are flattened to text by one function and compared. Tree and
 * mirror carry over from step to step, so the steps depend on their order.
 */
#include "discovery/tree_mirror.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "discovery/discover.hpp"
#include "model/layout.hpp"
#include "support/fixture.hpp"

namespace trelvanic::discovery {
namespace {

using trelvanic::testing::TempDir;

// Everything a scan says, depth-first in entry order, one line per directory; the
// entries of a directory sorted (only directories need their order, which the walk
// order shows), without the texts of package spec files (a walk leaves those to
// discovery).
std::string dump(const ScanResult& scan) {
    std::string out = fmt::format("skipped {}\n", scan.dirs_skipped);
    // Follows the links from the root at index 0 instead of listing records by index, because
    // index order depends on which thread finishes first.
    std::vector<std::pair<std::uint32_t, std::string>> pending{{0, "."}};
    while (!pending.empty()) {
        auto [at, path] = pending.back();
        pending.pop_back();
        const ScannedDir& dir = scan.dirs[at];
        out += fmt::format("{} kind={} opened={} error={} timed={} newest={} |", path,
                           static_cast<int>(dir.kind), dir.opened, dir.error_code, dir.timed, dir.newest_ns);
        std::vector<std::string> entries;
        for (const auto& entry : dir.entries)
            entries.push_back(fmt::format("{}:{}", entry.name, static_cast<int>(entry.type)));
        std::sort(entries.begin(), entries.end());
        out += fmt::format(" {}\n", fmt::join(entries, " "));
        // Pushed in reverse so that the stack pops the first entry first: with subdirectories a
        // and b, b is pushed before a, and a's whole subtree is printed before b. A link holds
        // index + 1, so 0 means the entry has no record.
        for (auto it = dir.entries.rbegin(); it != dir.entries.rend(); ++it) {
            if (it->dir != 0) pending.emplace_back(it->dir - 1, path + "/" + it->name);
        }
    }
    return out;
}

TEST(TreeMirror, UpdatedWithTheChangedPathsItScansAsAFreshWalk) {
    TempDir dir;
    dir.write("trelvanic.json", "{}");
    dir.write("a/trelv.json", R"({"name":"a"})");
    dir.write("a/src/f.c", "f");
    dir.write("a/node_modules/dep/m.js", "m");
    dir.write("b/trelv.json", R"({"name":"b"})");
    dir.write("b/deep/x/y/z.txt", "z");
    // Each command gets its own shell, so the cd does not move the test process.
    auto sh = [&](const std::string& command) {
        ASSERT_EQ(std::system(("cd '" + dir.path() + "' && " + command).c_str()), 0) << command;
    };
    auto unobserved = [](std::string_view rel, std::string_view) { return layout::in_state_dir(rel); };
    TreeMirror mirror = TreeMirror::read(dir.path(), false, unobserved);
    // Counting skipped directories makes the scan enter excluded and state directories too, so
    // changes inside them reach the comparison.
    const ScanOptions options{.mod_times = true, .count_skipped = true, .threads = 2};

    struct Change {
        const char* what;
        std::string command;
        std::vector<std::string> changed;  // what a watch reports
    };
    // The rename reports just b/deep and b/shallow and nothing below them, so the mirror must read
    // b/shallow whole. Some lists also name paths that no longer exist, such as c/src/c.c once
    // c/src is a file.
    const Change changes[] = {
        {"modified file", "echo more >> a/src/f.c", {"a/src/f.c"}},
        {"file in node_modules", "echo n > a/node_modules/dep/n.js", {"a/node_modules/dep/n.js"}},
        {"hidden file", "echo h > a/.env", {"a/.env"}},
        {"new package",
         "mkdir -p c/src && echo '{}' > c/trelv.json && echo c > c/src/c.c",
         {"c", "c/trelv.json", "c/src", "c/src/c.c"}},
        {"edited spec", "echo '{\"name\":\"a2\"}' > a/trelv.json", {"a/trelv.json"}},
        {"deep new directory",
         "mkdir -p b/deep/x/y/w/v && echo v > b/deep/x/y/w/v/v.txt",
         {"b/deep/x/y/w", "b/deep/x/y/w/v", "b/deep/x/y/w/v/v.txt"}},
        {"renamed directory", "mv b/deep b/shallow", {"b/deep", "b/shallow"}},
        {"directory replaced by a file", "rm -r c/src && echo f > c/src", {"c/src", "c/src/c.c"}},
        {"symlink", "ln -s ../a b/link", {"b/link"}},
        {"file in the state directory",
         "mkdir -p .trelvanic && echo s > .trelvanic/s",
         {".trelvanic", ".trelvanic/s"}},
        {"removed package", "rm -r c", {"c", "c/trelv.json", "c/src"}},
        {"many at once",
         "mkdir -p d/e && for i in 1 2 3; do echo $i > d/e/$i.txt; done && rm a/src/f.c && echo '{' > "
         "b/trelv.json",
         {"d", "d/e", "d/e/1.txt", "d/e/2.txt", "d/e/3.txt", "a/src/f.c", "b/trelv.json"}},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        sh(change.command);
        mirror.update(dir.path(), change.changed);
        // As a run uses it: from its serialized copy.
        std::string bytes;
        mirror.serialize(bytes);
        std::string_view in = bytes;
        // No backing is passed, so the copy points into bytes, which must stay alive and unchanged
        // until the scan is taken.
        auto copy = TreeMirror::parse(in, unobserved);
        ASSERT_TRUE(copy);
        EXPECT_EQ(dump(std::move(*copy).take_scan(dir.path(), options)),
                  dump(scan_tree(dir.path(), options)));
    }
}

}  // namespace
}  // namespace trelvanic::discovery
