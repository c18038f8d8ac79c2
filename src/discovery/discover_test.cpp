#include "discovery/discover.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/logging.hpp"
#include "cache/inputs.hpp"
#include "discovery/root.hpp"
#include "support/fixture.hpp"
#include "support/reference_discovery.hpp"

namespace trelvanic::discovery {
namespace {

using trelvanic::testing::TempDir;

// Sorting makes the comparison independent of the order in which the walk met the spec files.
std::vector<std::string> names(const DiscoveryResult& r) {
    std::vector<std::string> out;
    for (const auto& p : r.packages) out.push_back(p.effective_name());
    std::sort(out.begin(), out.end());
    return out;
}

// One tree holds the exclusion cases side by side: skip-named directories, a plain file with such
// a name, the state directory at the root and the same name deeper down, and a spec file spelled
// in another case. The last of these, docs/Trelv.json, must not become a package.
TEST(Discovery, CountsAndExcludes) {
    TempDir dir;
    dir.write("trelvanic.json", R"({"name": "demo"})");
    dir.write("packages/web/trelv.json", R"({"name": "web"})");
    dir.write("packages/web/src/a.ts", "");
    dir.write("packages/web/.hidden/h.txt", "");
    dir.write("packages/web/node_modules/dep/trelv.json", R"({"name": "dep"})");
    dir.write("packages/web/node_modules/dep/node_modules/x/i.js", "");
    dir.write("packages/web/build", "a file named like a skip dir");
    // A spec without a name takes it from the directory, so this package is expected as "lib".
    dir.write("lib/trelv.json", "{}");
    dir.write(".git/trelv.json", R"({"name": "git"})");
    dir.write(".trelvanic/trelv.json", R"({"name": "state"})");
    dir.write(".trelvanic/target/x", "");
    dir.write("deep/.trelvanic/trelv.json", R"({"name": "deep"})");
    dir.write("docs/Trelv.json", R"({"name": "case"})");

    // With count_skipped the walk goes into node_modules as well, which is how the second
    // node_modules inside dep gets counted. The dep package found on the way must still stay out
    // of the result.
    auto r = discover_packages(dir.path(), {.count_skipped = true});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(names(*r), (std::vector<std::string>{"deep", "lib", "web"}));
    EXPECT_EQ(r->packages_found, 3u);
    // root, packages, packages/web, src, .hidden, lib, deep, deep/.trelvanic, docs
    EXPECT_EQ(r->dirs_visited, 9u);
    // node_modules twice, .git, .trelvanic/target
    EXPECT_EQ(r->dirs_skipped, 4u);

    const Package* web = nullptr;
    for (const auto& p : r->packages) {
        if (p.effective_name() == "web") web = &p;
    }
    ASSERT_NE(web, nullptr);
    EXPECT_EQ(*web->path, "packages/web");
    // The plain file packages/web/build is missing here although it is no directory: a skip name
    // also keeps a file out of the list. It does not add to dirs_skipped, which stays at 4. The
    // hidden file is listed, and the list is in sorted order.
    EXPECT_EQ(web->files, (std::vector<std::string>{"packages/web/.hidden/h.txt", "packages/web/src/a.ts",
                                                    "packages/web/trelv.json"}));
}

TEST(Discovery, RootPackageFilesIncludeNestedPackages) {
    TempDir dir;
    dir.write("trelvanic.json", R"({"name": "demo"})");
    // The list given in the spec must be replaced by the files the walk finds, since nothing in
    // this tree is unreadable.
    dir.write("trelv.json", R"({"files": ["kept only on failure"]})");
    dir.write("sub/trelv.json", "{}");
    dir.write("sub/b.txt", "");
    // Neither link may show up in the root package's files, and linkdir must not be entered.
    // Following it would visit sub a second time and make dirs_visited 3 instead of 2.
    symlink("sub/b.txt", (dir / "link.txt").c_str());
    symlink("sub", (dir / "linkdir").c_str());
    auto r = discover_packages(dir.path());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->packages.size(), 2u);
    // Picks the root package by its empty path, so the test does not depend on which of the two
    // packages comes first.
    const Package& root = r->packages[0].effective_path().empty() ? r->packages[0] : r->packages[1];
    EXPECT_EQ(root.effective_name(), "");
    EXPECT_EQ(root.files,
              (std::vector<std::string>{"sub/b.txt", "sub/trelv.json", "trelv.json", "trelvanic.json"}));
    EXPECT_EQ(r->dirs_visited, 2u);
}

TEST(Discovery, InvalidSpecIsSkippedAndSymlinkedSpecLoads) {
    TempDir dir;
    dir.write("trelvanic.json", R"({"name": "demo"})");
    // A numeric task name makes this spec invalid. Discovery must drop the package and still
    // succeed for the rest of the tree.
    dir.write("bad/trelv.json", R"({"tasks": [{"name": 1}]})");
    dir.write("real/spec.json", R"({"name": "linked"})");
    dir.mkdir("viaLink");
    // Only the link bears the spec file name. The target real/spec.json is not a package by
    // itself, so exactly one "linked" is expected.
    symlink((dir / "real/spec.json").c_str(), (dir / "viaLink/trelv.json").c_str());
    auto r = discover_packages(dir.path());
    ASSERT_TRUE(r);
    EXPECT_EQ(names(*r), (std::vector<std::string>{"linked"}));
}

TEST(Discovery, DuplicateNames) {
    TempDir dir;
    dir.write("trelvanic.json", R"({"name": "demo"})");
    // The clash is between an explicit name and a derived one: a calls itself "tools", and the
    // directory tools gets the same name from its path.
    dir.write("a/trelv.json", R"({"name": "tools"})");
    dir.write("tools/trelv.json", "{}");
    auto r = discover_packages(dir.path());
    ASSERT_FALSE(r);
    std::string m = r.error().message();
    // The accepted texts differ only in the two places they name, so the test does not fix which
    // package is met first.
    EXPECT_TRUE(
        m == "Discovery error: duplicate package name 'tools' found at 'tools' and 'tools'. Use explicit "
             "'name' field in trelv.json to disambiguate." ||
        m == "Discovery error: duplicate package name 'tools' found at 'a' and 'tools'. Use explicit "
             "'name' field in trelv.json to disambiguate." ||
        m == "Discovery error: duplicate package name 'tools' found at 'tools' and 'a'. Use explicit "
             "'name' field in trelv.json to disambiguate.")
        << m;
}

TEST(Discovery, RootBelowSkipDirIsExcluded) {
    TempDir dir;
    // The root's own name, repo, is harmless; its parent build is what excludes it. No directory
    // counts as visited and pkg is not loaded, yet count_skipped still sends the walk down to find
    // target, hence one skipped directory.
    dir.write("build/repo/trelvanic.json", R"({"name": "demo"})");
    dir.write("build/repo/pkg/trelv.json", "{}");
    dir.mkdir("build/repo/pkg/target");
    auto r = discover_packages(dir / "build/repo", {.count_skipped = true});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->packages.empty());
    EXPECT_EQ(r->dirs_visited, 0u);
    EXPECT_EQ(r->dirs_skipped, 1u);
    EXPECT_TRUE(is_excluded(dir / "build/repo/pkg", dir / "build/repo"));
}

TEST(Discovery, UnreadableDirectoryKeepsSpecFiles) {
    TempDir dir;
    dir.write("trelvanic.json", R"({"name": "demo"})");
    dir.write("p/trelv.json", R"({"files": ["from-spec"]})");
    dir.write("p/locked/x", "");
    dir.write("q/trelv.json", R"({"name": "q"})");
    // The child may run as another user, who needs read and search permission on the temporary
    // directory itself to walk it.
    chmod(dir.path().c_str(), 0755);
    chmod((dir / "p/locked").c_str(), 0);
    // Root reads every directory, so the check runs in a child without privileges.
    auto check = [&] {
        // The group has to go first, because after setuid the process would no longer be allowed
        // to change it. Each exit code marks a different failure, so the death test's report tells
        // which check broke.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::exit(2);
        auto r = discover_packages(dir.path());
        if (!r || r->packages.size() != 2) std::exit(3);
        for (const auto& p : r->packages) {
            // An unreadable directory below p leaves its list as the spec gave it, while q, which
            // has no such directory, still gets a walked list.
            if (p.effective_name() == "p" && p.files != std::vector<std::string>{"from-spec"}) std::exit(4);
            if (p.effective_name() == "q" && p.files != std::vector<std::string>{"q/trelv.json"})
                std::exit(5);
        }
        // p, p/locked, q and the root were all passed by the walk.
        std::exit(r->dirs_visited == 4 ? 0 : 6);
    };
    // EXPECT_EXIT runs the statement in a child process, so neither the dropped privileges nor
    // std::exit affect the other tests.
    EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

// What a run's walk keeps for the task keys lists each package's files exactly as a
// walk of the package does, with each file's own lstat: skip-listed folders, the state
// folder, dotfiles and a link named as a skip-listed folder left out; nested packages,
// dot-folders and links kept; an unreadable folder named.
TEST(Discovery, TheWalkedTreeListsWhatAPackageWalkLists) {
    TempDir dir;
    dir.write("trelvanic.json", R"({"name": "demo"})");
    dir.write("trelv.json", R"({"name": "root"})");
    dir.write("a.txt", "");
    dir.write(".env", "");
    dir.write(".trelvanic/state.json", "{}");
    dir.write("p/trelv.json", R"({"name": "p"})");
    dir.write("p/src/x.ts", "x");
    dir.write("p/src/.hidden", "");
    dir.write("p/.config/tool.json", "{}");
    dir.write("p/node_modules/dep/i.js", "");
    dir.write("p/dist/out.js", "");
    dir.write("p/.trelvanic/kept", "");
    dir.write("p/nested/trelv.json", R"({"name": "nested"})");
    dir.write("p/nested/n.ts", "");
    dir.write("p/locked/secret", "");
    dir.mkdir("elsewhere");
    ASSERT_EQ(symlink("src/x.ts", (dir / "p/link").c_str()), 0);
    ASSERT_EQ(symlink("../elsewhere", (dir / "p/vendor").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "p/src/pipe").c_str(), 0600), 0);
    dir.write("p/.gitignore", "");
    chmod(dir.path().c_str(), 0755);
    chmod((dir / "p/locked").c_str(), 0);
    // Root reads every directory, so the check runs in a child without privileges.
    auto check = [&] {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::exit(2);
        auto r = discover_packages(dir.path(), {.mod_times = true, .keep_tree = true});
        if (!r || r->walked == nullptr) std::exit(3);
        for (const std::string pkg : {"", "p", "p/nested"}) {
            std::vector<std::string> errors;
            auto walked = r->walked->files_below(pkg);
            if (!walked) std::exit(4);
            auto expected = cache::package_files(dir.path(), pkg, false, &errors);
            if (walked->files != expected || walked->errors != errors) {
                fmt::print(stderr, "{}: {} / {} against {} / {}\n", pkg, walked->files, walked->errors,
                           expected, errors);
                std::exit(5);
            }
            for (std::size_t k = 0; k < expected.size(); ++k) {
                struct stat st {};
                std::string path = pkg.empty() ? dir / expected[k] : dir / (pkg + "/" + expected[k]);
                if (lstat(path.c_str(), &st) != 0 || walked->stats[k].inode != st.st_ino ||
                    walked->stats[k].mode != st.st_mode ||
                    walked->stats[k].size != static_cast<std::uint64_t>(st.st_size))
                    std::exit(6);
            }
        }
        auto p = r->walked->files_below("p");
        if (p->files != std::vector<std::string>{".config/tool.json", ".trelvanic/kept", "link",
                                                 "nested/n.ts", "nested/trelv.json", "src/x.ts",
                                                 "trelv.json"} ||
            p->errors.size() != 1)
            std::exit(7);
        if (r->walked->ignore_files() != std::vector<std::string>{"p/.gitignore"} ||
            r->walked->files_below("nowhere"))
            std::exit(8);
        std::exit(0);
    };
    EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

TEST(Discovery, IsExcluded) {
    EXPECT_TRUE(is_excluded("/r/.trelvanic", "/r"));
    EXPECT_TRUE(is_excluded("/r/.trelvanic/state.json", "/r"));
    // Components are compared whole and with case: .trelvanicx is no match for the state
    // directory, and Node_modules is none for a skip name. The state directory counts only
    // directly under the root, whereas a skip name counts anywhere, even in the root's own path as
    // in /dist/r.
    EXPECT_FALSE(is_excluded("/r/.trelvanicx", "/r"));
    EXPECT_FALSE(is_excluded("/r/a/.trelvanic", "/r"));
    EXPECT_TRUE(is_excluded("/r/a/node_modules/b", "/r"));
    EXPECT_FALSE(is_excluded("/r/a/Node_modules", "/r"));
    EXPECT_TRUE(is_excluded("/dist/r/a", "/dist/r"));
}

TEST(RootSearch, FindsMarkerAbove) {
    TempDir dir;
    dir.write("trelvanic.json", R"({"name": "demo"})");
    dir.mkdir("a/b");
    auto r = find_repository_root(dir / "a/b");
    ASSERT_TRUE(r);
    // The search returns a resolved path, so this equality also needs the fixture's path to be
    // free of symbolic links.
    EXPECT_EQ(r->root, dir.path());
    EXPECT_EQ(r->repo.name, "demo");
}

TEST(RootSearch, DirectoryMarkerStopsAndDanglingLinkIsAbsent) {
    TempDir dir;
    dir.write("trelvanic.json", R"({"name": "outer"})");
    // A directory with the marker's name ends the search and fails to load, giving an Io error.
    // The valid marker one level up must not be used instead.
    dir.mkdir("in/trelvanic.json");
    auto r = find_repository_root(dir / "in");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RunnerError::Kind::Io);

    dir.mkdir("dangling/x");
    // A link to nothing does not count as a marker, so the search goes on from dangling to the
    // outer directory.
    symlink("nowhere", (dir / "dangling/trelvanic.json").c_str());
    auto up = find_repository_root(dir / "dangling/x");
    ASSERT_TRUE(up);
    EXPECT_EQ(up->repo.name, "outer");
}

TEST(RootSearch, NotFoundAndCanonicalisationErrors) {
    TempDir dir;
    dir.mkdir("x");
    // This expects that no directory above the temporary one holds a marker, since the search
    // climbs as far as "/".
    auto r = find_repository_root(dir / "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Discovery error: no trelvanic.json found in " + (dir / "x") + " or any parent directory");
    auto empty = find_repository_root("");
    ASSERT_FALSE(empty);
    // Only the beginning is compared, because the rest is the operating system's own error text.
    EXPECT_EQ(empty.error().message().rfind("Discovery error: cannot canonicalize start directory: ", 0), 0u);
}

}  // namespace
}  // namespace trelvanic::discovery

namespace trelvanic::discovery {
namespace {

// Everything a discovery result shows, and the warnings it logged, as one text.
std::string describe(const Result<DiscoveryResult>& r, const std::vector<std::string>& warnings) {
    std::string out;
    if (!r) return "error: " + r.error().message();
    out +=
        fmt::format("visited {} skipped {} found {}\n", r->dirs_visited, r->dirs_skipped, r->packages_found);
    // Packages and warnings are written in the order received, without sorting, so a difference in
    // order alone makes two descriptions unequal.
    for (const auto& p : r->packages) {
        out += fmt::format("package {} at {}: {}\n", p.effective_name(), p.effective_path(),
                           fmt::join(p.files, " "));
    }
    // The index as change detection reads it: by package directory.
    if (r->mod_times) {
        for (const auto& p : r->packages) {
            auto it = r->mod_times->newest_ns.find(p.directory());
            out += fmt::format(
                "time {} {}\n", p.directory(),
                it == r->mod_times->newest_ns.end() ? std::string("-") : std::to_string(it->second));
        }
    }
    for (const auto& w : warnings) out += "warning " + w + "\n";
    return out;
}

TEST(Discovery, ParallelWalkMatchesTheSingleThreadedOne) {
    TempDir dir;
    dir.write("trelvanic.json", R"({"name": "demo", "extra": 1})");
    dir.write("trelv.json", R"({"name": "root"})");
    for (int i = 0; i < 12; ++i) {
        std::string p = fmt::format("group{}/pkg{}", i % 3, i);
        dir.write(p + "/trelv.json", fmt::format(R"({{"name": "pkg{}", "unknown": true}})", i));
        dir.write(p + "/src/a.ts", "");
        dir.write(p + "/.hidden/h", "");
        dir.write(p + "/node_modules/dep/index.js", "");
        dir.write(p + "/node_modules/dep/trelv.json", R"({"name": "never"})");
        dir.write(p + "/nested/trelv.json", fmt::format(R"({{"name": "nested{}"}})", i));
        dir.write(p + "/nested/deep/build/x", "");
        dir.write(p + "/nested/deep/vendor/y/z", "");
        dir.set_mtime(p + "/src/a.ts", 1'000'000 + i);
    }
    dir.write("group0/broken/trelv.json", "{\"tasks\": 5}");
    dir.write(".git/objects/x", "");
    dir.write(".trelvanic/target/x", "");
    dir.write("deep/.trelvanic/trelv.json", R"({"name": "deep"})");
    std::filesystem::create_symlink(dir / "group0", dir / "link-to-dir");
    dir.write("specs/linked.json", R"({"name": "linked"})");
    // Gives group1 a spec that is reached through a link, next to the ordinary and the broken
    // ones.
    std::filesystem::create_symlink(dir / "specs/linked.json", dir / "group1/trelv.json");
    dir.write("group2/locked/inner/f", "");
    // The two locked directories differ in their surroundings: this one lies outside any group
    // package and below the root package only, the next one inside pkg2 as well. Both are locked
    // after their contents are written, as nothing could be created in them later without
    // privileges.
    chmod((dir / "group2/locked").c_str(), 0);
    dir.write("group2/pkg2/locked/f", "");
    chmod((dir / "group2/pkg2/locked").c_str(), 0);

    chmod(dir.path().c_str(), 0755);
    // Root reads every directory, so the comparison runs in a child without privileges.
    auto compare = [&] {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::exit(2);
        std::vector<std::string> warnings;
        logging::set_warning_sink([&](std::string_view w) { warnings.emplace_back(w); });
        bool same = true;
        for (bool mod_times : {false, true}) {
            DiscoveryOptions options{.mod_times = mod_times, .count_skipped = true};
            warnings.clear();
            // The warnings are passed by reference, so describe sees those logged while its first
            // argument was being computed. A copy could be taken before the walk had run.
            std::string expected =
                describe(testing::discover_packages_reference(dir.path(), options), warnings);
            // Without a warning about a locked directory the tree would not exercise the error
            // path, and equal texts would prove less than intended.
            if (expected.find("Error walking directory") == std::string::npos) std::exit(3);
            for (unsigned threads : {1u, 2u, 4u}) {
                options.threads = threads;
                warnings.clear();
                std::string got = describe(discover_packages(dir.path(), options), warnings);
                if (got != expected) {
                    // A mismatch is printed and the loops go on, so one run shows each thread
                    // count and mode that differs.
                    std::fprintf(stderr, "threads %u, mod_times %d:\n%s\nexpected:\n%s\n", threads, mod_times,
                                 got.c_str(), expected.c_str());
                    same = false;
                }
            }
        }
        std::exit(same ? 0 : 1);
    };
    EXPECT_EXIT(compare(), ::testing::ExitedWithCode(0), "");
    // Gives access back in the parent, since an unprivileged owner could not otherwise list or
    // empty these directories.
    chmod((dir / "group2/locked").c_str(), 0755);
    chmod((dir / "group2/pkg2/locked").c_str(), 0755);
}

}  // namespace
}  // namespace trelvanic::discovery
