#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "discovery/discover.hpp"
#include "state/change_detection.hpp"
#include "state/state_file.hpp"
#include "support/fixture.hpp"

namespace trelvanic::state {
namespace {

using trelvanic::testing::TempDir;

Package pkg(std::string name, std::string path, std::vector<Task> tasks = {}) {
    Package p;
    p.name = std::move(name);
    p.path = std::move(path);
    p.tasks = std::move(tasks);
    return p;
}

TEST(StructureHash, KnownValues) {
    // A package without tasks feeds no bytes to the hasher, so this is the SHA-256 of empty input.
    EXPECT_EQ(*structure_hash(Package{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // sha256("build" "make" 0x01 "lib:build" "test" "ctest" 0x00)
    Package p = pkg("x", "x", {Task{"build", "make", true, {"lib:build"}}, Task{"test", "ctest", false, {}}});
    EXPECT_EQ(*structure_hash(p), "519eaf2a4030cf123b3d2af83477fee77c82a6923649d78f4a3d2ae7ed154df3");
    // The same tasks in another order must hash differently, since the digest runs over them in
    // sequence.
    Package swapped = p;
    std::swap(swapped.tasks[0], swapped.tasks[1]);
    EXPECT_NE(*structure_hash(swapped), *structure_hash(p));
}

TEST(StateFile, LoadCases) {
    TempDir dir;
    std::string path = dir / ".trelvanic/state.json";
    auto load = [&](const std::optional<std::string>& content) {
        if (content) dir.write(".trelvanic/state.json", *content);
        return NaiveStateProvider::load(path);
    };
    std::string entry = R"({"name":"web","path":"web","last_built":5,"structure_hash":"h"})";
    auto missing = load(std::nullopt);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->state.packages.empty());
    for (
        const std::string bad :
        {"{}", R"({"version":1,"packages":{"web":)",
         R"({"version":1,"packages":{"web":{"name":"web","path":"web","last_built":-1,"structure_hash":"h"}}})",
         R"({"version":1,"packages":{"web":{"name":"web","path":"web","last_built":1.5,"structure_hash":"h"}}})",
         R"({"version":1,"version":1,"packages":{}})", R"({"version":1,"packages":{}} x)",
         R"({"version":1,"packages":{"web":{"name":"web","path":"web","structure_hash":"h"}}})", "[]", ""}) {
        auto r = load(bad);
        ASSERT_TRUE(r) << bad;
        EXPECT_TRUE(r->state.packages.empty()) << bad;
    }
    auto v7 = load(R"({"version":7,"extra":true,"packages":{"web":)" + entry + "}}");
    ASSERT_TRUE(v7);
    EXPECT_EQ(v7->state.version, 7u);
    EXPECT_EQ(v7->state.packages.at("web").last_built, 5u);
    // The file is trelv's own: bytes that are not text read as an empty state, with a
    // warning that names it, not as an error that stops every run.
    auto binary = load(std::string("{\"version\":1,\xff}"));
    ASSERT_TRUE(binary);
    EXPECT_TRUE(binary->state.packages.empty());
    ASSERT_TRUE(binary->warning);
    EXPECT_NE(binary->warning->find(path + ": not UTF-8 text"), std::string::npos) << *binary->warning;

    std::remove(path.c_str());
    dir.mkdir(".trelvanic/state.json");
    auto as_dir = NaiveStateProvider::load(path);
    ASSERT_FALSE(as_dir);
    EXPECT_EQ(as_dir.error().kind, RunnerError::Kind::Io);
}

TEST(StateFile, RecordingKeepsOthersAndWritesExactBytes) {
    TempDir dir;
    std::string path = state_file_path(dir.path());
    EXPECT_EQ(path, dir / ".trelvanic/state.json");
    // Starts from version 3 with one foreign entry, so the rewrite can be seen to set version 1
    // and to keep "old".
    dir.write(
        ".trelvanic/state.json",
        R"({"version":3,"packages":{"old":{"name":"old","path":"o","last_built":1,"structure_hash":"x"}}})");
    auto store = NaiveStateProvider::load(path);
    ASSERT_TRUE(store);
    Package a = pkg("a", "pa");
    Package b = pkg("b", "pb", {Task{"t", "s", false, {}}});
    // No stamps are given, so both packages must carry the same time, read back below as `stamp`.
    ASSERT_TRUE(store->record_builds({&a, &b}));
    auto reread = NaiveStateProvider::load(path);
    ASSERT_TRUE(reread);
    ASSERT_EQ(reread->state.packages.size(), 3u);
    std::uint64_t stamp = reread->state.packages.at("a").last_built;
    EXPECT_EQ(reread->state.packages.at("b").last_built, stamp);
    EXPECT_EQ(reread->state.packages.at("old").last_built, 1u);
    // Pins the layout byte for byte: packages sorted by key, members in the order they are
    // encoded, no newline after the last brace.
    EXPECT_EQ(dir.read(".trelvanic/state.json"),
              "{\n  \"version\": 1,\n  \"packages\": {\n    \"a\": {\n      \"name\": \"a\",\n      "
              "\"path\": \"pa\",\n"
              "      \"last_built\": " +
                  std::to_string(stamp) + ",\n      \"structure_hash\": \"" + *structure_hash(a) +
                  "\"\n    },\n    \"b\": {\n      \"name\": \"b\",\n      \"path\": \"pb\",\n      "
                  "\"last_built\": " +
                  std::to_string(stamp) + ",\n      \"structure_hash\": \"" + *structure_hash(b) +
                  "\"\n    },\n    \"old\": {\n      \"name\": \"old\",\n      \"path\": \"o\",\n      "
                  "\"last_built\": 1,\n"
                  "      \"structure_hash\": \"x\"\n    }\n  }\n}");
    EXPECT_EQ(encode_state_file(StateFile{1, {}}), "{\n  \"version\": 1,\n  \"packages\": {}\n}");
}

TEST(StateFile, FailedWriteLeavesOldFileWhole) {
    TempDir dir;
    std::string path = state_file_path(dir.path());
    std::string old = R"({"version":1,"packages":{}})";
    dir.write(".trelvanic/state.json", old);
    std::vector<Package> many;
    // The hashes alone take 200 * 64 = 12,800 bytes, well over the 4096-byte limit set below.
    for (int i = 0; i < 200; ++i)
        many.push_back(pkg("package-" + std::to_string(i), "p" + std::to_string(i)));
    // EXPECT_EXIT runs this in a child process, so the ignored signal and the lowered limit do not
    // reach the other tests.
    auto write_with_small_file_limit = [&] {
        // The file size limit makes the write fail part of the way through.
        std::signal(SIGXFSZ, SIG_IGN);
        // With SIGXFSZ ignored, a write beyond the limit returns an error instead of killing the
        // process, so record_builds gets to report it.
        struct rlimit limit {};
        limit.rlim_cur = 4096;
        limit.rlim_max = 4096;
        setrlimit(RLIMIT_FSIZE, &limit);
        auto store = NaiveStateProvider::load(path);
        std::vector<const Package*> ptrs;
        for (const auto& p : many) ptrs.push_back(&p);
        // 7 means that the load worked and the recording failed; 0 covers the other outcomes, so a
        // failed load cannot pass for the expected one.
        std::exit(store && !store->record_builds(ptrs) ? 7 : 0);
    };
    EXPECT_EXIT(write_with_small_file_limit(), ::testing::ExitedWithCode(7), "");
    // Read in the parent after the child has gone: the failed write must not have touched the real
    // file.
    EXPECT_EQ(dir.read(".trelvanic/state.json"), old);
}

// Holds the sample repository and the helpers that record a state and collect reasons. The fixture
// is built anew for each test, so no state file exists until a test writes one.
class ChangeDetection : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_.write("trelvanic.json", R"({"name":"demo"})");
        dir_.write("lib/trelv.json", R"({"name":"lib","tasks":[{"name":"build","script":"true"}]})");
        dir_.write("web/trelv.json",
                   R"({"name":"web","tasks":[{"name":"build","script":"true","deps":["lib:build"]}]})");
        dir_.write(
            "app/trelv.json",
            R"({"name":"app","tasks":[{"name":"build","script":"true","deps":["web:build","build"]}]})");
        dir_.write("lib/src/a.c", "");
        dir_.write("lib/.dotfile", "");
        dir_.write("app/.cache/c", "");
        dir_.write("app/node_modules/m.js", "");
        // Fresh files would carry the current time and count as newer than the small times
        // recorded by the tests, so each is set back to second 1000.
        for (const char* f : {"trelvanic.json", "lib/trelv.json", "web/trelv.json", "app/trelv.json",
                              "lib/src/a.c", "lib/.dotfile", "app/.cache/c", "app/node_modules/m.js"}) {
            dir_.set_mtime(f, 1000);
        }
    }

    // Reasons per package, checked with a fresh walk per package, with discovery's
    // index, and with an index that timed only recorded packages until they changed.
    std::map<std::string, std::string> reasons() {
        std::map<std::string, std::string> out[3];
        for (int way = 0; way < 3; ++way) {
            auto store = NaiveStateProvider::load(state_file_path(dir_.path()));
            EXPECT_TRUE(store);
            auto limits = time_limits(*store);
            auto found = discovery::discover_packages(
                dir_.path(), {.mod_times = way > 0, .time_limits = way == 2 ? &limits : nullptr});
            EXPECT_TRUE(found);
            // The first way passes no index, so the file times must be looked up here; the other
            // two hand over what discovery gathered.
            auto rebuild =
                packages_needing_rebuild(*store, found->packages, package_dependencies(found->packages),
                                         way > 0 ? &*found->mod_times : nullptr);
            EXPECT_TRUE(rebuild);
            // Packages that are up to date have no entry, so an empty map means nothing needs
            // rebuilding.
            for (const auto& e : *rebuild)
                out[way][e.package->effective_name()] = std::string(to_string(e.reason));
        }
        EXPECT_EQ(out[0], out[1]);
        EXPECT_EQ(out[0], out[2]);
        return out[0];
    }

    // Writes the state directly instead of through record_builds, which lets a test choose the
    // exact time. The packages are discovered again on each call, so ones added by the test are
    // included, and the old file is replaced whole.
    void record_all(std::uint64_t at_ms) {
        auto found = discovery::discover_packages(dir_.path());
        StateFile sf{1, {}};
        for (const auto& p : found->packages) {
            sf.packages[p.effective_name()] =
                PackageState{p.effective_name(), p.effective_path(), at_ms, *structure_hash(p)};
        }
        dir_.write(".trelvanic/state.json", encode_state_file(sf));
    }

    TempDir dir_;
};

using Reasons = std::map<std::string, std::string>;

TEST_F(ChangeDetection, NeverBuiltThenUpToDate) {
    EXPECT_EQ(reasons(), (Reasons{{"app", "NeverBuilt"}, {"lib", "NeverBuilt"}, {"web", "NeverBuilt"}}));
    record_all(1'000'000);  // exactly the files' time: not newer
    EXPECT_EQ(reasons(), Reasons{});
}

TEST_F(ChangeDetection, ModifiedFilePropagatesThroughPackageReferencesOnly) {
    record_all(1'000'000);
    // Second 2000 is later than the recorded 1000. Only lib has a changed file; web follows
    // through lib:build and app through web:build.
    dir_.set_mtime("lib/src/a.c", 2000);
    EXPECT_EQ(reasons(),
              (Reasons{{"app", "DependencyDirty"}, {"lib", "FilesModified"}, {"web", "DependencyDirty"}}));
    record_all(2'000'000);
    dir_.set_mtime("app/node_modules/m.js", 3000);  // dependency folders inside a package count
    EXPECT_EQ(reasons(), (Reasons{{"app", "FilesModified"}}));
}

// File times come from a coarser clock than the recording time: a file written the
// moment after a recording must still count as modified, and the files written just
// before it (a task's own outputs) must not.
TEST_F(ChangeDetection, AnEditRightAfterARecordingIsNeverOlderThanIt) {
    // `packages` points into this result, which therefore has to stay alive through the loop.
    auto found = discovery::discover_packages(dir_.path());
    ASSERT_TRUE(found);
    std::vector<const Package*> packages;
    for (const auto& p : found->packages) packages.push_back(&p);
    // Repeated because the outcome could depend on where in a clock tick the writes fall.
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        // Stands for a task's output: written just before the recording, it must not make lib look
        // modified.
        dir_.write("lib/src/out.txt", std::to_string(i));
        ASSERT_TRUE(record_built(dir_.path(), packages, {}, [] {}));
        EXPECT_EQ(reasons(), Reasons{});
        // Written straight after the recording, with its real time left alone. The next round's
        // recording clears the change again.
        dir_.write("lib/src/a.c", std::to_string(i));
        EXPECT_EQ(
            reasons(),
            (Reasons{{"app", "DependencyDirty"}, {"lib", "FilesModified"}, {"web", "DependencyDirty"}}));
    }
}

TEST_F(ChangeDetection, DotFilesAndHiddenDirectories) {
    record_all(1'000'000);
    // A dot file directly in the package is passed over despite its later time, while a file
    // inside a hidden directory counts, as the next step shows.
    dir_.set_mtime("lib/.dotfile", 5000);
    EXPECT_EQ(reasons(), Reasons{});
    dir_.set_mtime("app/.cache/c", 5000);
    EXPECT_EQ(reasons(), (Reasons{{"app", "FilesModified"}}));
}

TEST_F(ChangeDetection, MovedAndChangedStructureAndHugeTimestamp) {
    record_all(1'000'000);
    auto found = discovery::discover_packages(dir_.path());
    StateFile sf{1, {}};
    for (const auto& p : found->packages) {
        // The largest possible time overflows if it is simply multiplied into nanoseconds. It must
        // still act as later than the file set to second 9000, so app may not come out as
        // FilesModified.
        sf.packages[p.effective_name()] =
            PackageState{p.effective_name(), p.effective_path(), UINT64_MAX, *structure_hash(p)};
    }
    sf.packages["lib"].path = "old/lib";
    sf.packages["web"].structure_hash = "different";
    dir_.write(".trelvanic/state.json", encode_state_file(sf));
    dir_.set_mtime("app/.cache/c", 9000);
    // lib's own change dirties web and app, yet web reports StructureChanged: a package's own
    // reason goes before one inherited from a dependency.
    EXPECT_EQ(reasons(),
              (Reasons{{"app", "DependencyDirty"}, {"lib", "PackageMoved"}, {"web", "StructureChanged"}}));
}

TEST_F(ChangeDetection, RootPackageIgnoresStateDirectory) {
    dir_.write("trelv.json", R"({"tasks":[{"name":"x","script":"true"}]})");
    // Set back like the fixture's files; otherwise the new file itself would be later than the
    // recorded time.
    dir_.set_mtime("trelv.json", 1000);
    record_all(1'000'000);
    dir_.write(".trelvanic/other", "");  // newer than last_built, but state is not an input
    EXPECT_EQ(reasons(), Reasons{});
}

TEST_F(ChangeDetection, NestedPackagesEachCheckTheirOwnFiles) {
    // The root package, built long ago, is modified by its first file; lib, inside it
    // and built later, still needs its own look below.
    dir_.write("trelv.json", R"({"name":"top","tasks":[{"name":"x","script":"true"}]})");
    dir_.set_mtime("trelv.json", 1000);
    record_all(3'000'000);
    auto store = NaiveStateProvider::load(state_file_path(dir_.path()));
    // Only this entry goes back to second 500, before the files' 1000; the others stay at 3000 and
    // are up to date.
    store->state.packages["top"].last_built = 500'000;
    dir_.write(".trelvanic/state.json", encode_state_file(store->state));
    EXPECT_EQ(reasons(), (Reasons{{"top", "FilesModified"}}));
    // Second 4000 is later than lib's 3000, so lib must be found although top, which contains it,
    // was already known to be modified.
    dir_.set_mtime("lib/src/a.c", 4000);
    EXPECT_EQ(reasons(), (Reasons{{"app", "DependencyDirty"},
                                  {"lib", "FilesModified"},
                                  {"top", "FilesModified"},
                                  {"web", "DependencyDirty"}}));
}

TEST_F(ChangeDetection, MissingDirectoryAndTaskSelection) {
    auto store = NaiveStateProvider::load(state_file_path(dir_.path()));
    // Path and hash match the package passed below, so neither explains a rebuild and the check
    // goes on to the directory, which does not exist.
    store->state.packages["ghost"] =
        PackageState{"ghost", "ghost", 1, *structure_hash(pkg("ghost", "ghost"))};
    auto r = packages_needing_rebuild(*store, {pkg("ghost", "ghost")}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Invalid working directory: " + (dir_ / "ghost"));

    // A bare file name has no parent directories to derive the root from. That is an error even
    // with no packages to check.
    NaiveStateProvider rootless{"state.json", {}};
    auto no_root = packages_needing_rebuild(rootless, {}, {});
    ASSERT_FALSE(no_root);
    EXPECT_EQ(no_root.error().message(), "State error: cannot determine repo root");

    std::vector<tasks::ResolvedTask> ordered = {{Task{"a", "", false, {}}, "lib", "", "lib:a"},
                                                {Task{"b", "", true, {}}, "web", "", "web:b"},
                                                {Task{"c", "", false, {}}, "web", "", "web:c"}};
    // Only lib is dirty: lib:a stays for its package, web:b because it always runs, and web:c is
    // dropped. With the flag set, as in the last check, nothing is dropped.
    auto kept = select_tasks_to_run(ordered, {"lib"}, false);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1].full_name, "web:b");
    EXPECT_EQ(select_tasks_to_run(ordered, {}, true).size(), 3u);
}

}  // namespace
}  // namespace trelvanic::state
