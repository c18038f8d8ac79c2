// End-to-end tests of the task cache: keys, restores from another clone, damaged
// entries, concurrent stores and --explain.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/fixture.hpp"

namespace trelvanic::testing {
namespace {

namespace stdfs = std::filesystem;

// core:build <- web:build <- web:test; web:build reads MODE, every key the lockfile.
const std::map<std::string, std::string> SPECS = {
    {"core", R"({"name":"core","tasks":[{"name":"build","outputs":["dist/**"],
        "script":"mkdir -p dist && cat src/*.c > dist/core.txt && echo built core"}]})"},
    {"web", R"({"name":"web","tasks":[
        {"name":"build","outputs":["dist/**"],"inputs":["src/**"],"env":["MODE"],"deps":["core:build"],
         "script":"mkdir -p dist && cat src/* > dist/web.js && printf '#!/bin/sh\\n' > dist/run && chmod +x dist/run && echo built web && echo careful >&2"},
        {"name":"test","outputs":[],"inputs":["src/**","test/**"],"deps":["build"],"script":"echo tested"}]})"},
};
// Goes to trelvanic.json at the top of each tree fill() writes. Listing lock.txt here is what lets
// the "global input" case change web:build's key although no package names that file.
const std::string MARKER = R"({"name":"demo","global_inputs":["lock.txt"]})";

// Writes the two packages, the marker and their sources. The text is the same on each call, so two
// directories filled this way stand for two clones of one repository and get the same keys.
void fill(const TempDir& dir, const std::string& root = "") {
    // An empty `root` writes at the top of the directory; "sub" would give "sub/core/trelv.json"
    // and so on.
    std::string at = root.empty() ? "" : root + "/";
    for (const auto& [rel, spec] : SPECS) dir.write(at + rel + "/trelv.json", spec);
    dir.write(at + "trelvanic.json", MARKER);
    dir.write(at + "lock.txt", "v1\n");
    dir.write(at + "core/src/a.c", "int a;\n");
    dir.write(at + "web/src/app.js", "app\n");
    dir.write(at + "web/test/app.test.js", "test\n");
}

// Run options for a command started in `cwd` with the given store. Each test passes its own cache
// directory, so entries cross between runs only where a test shares one on purpose.
RunOptions in(const TempDir& cache, const std::string& cwd,
              std::map<std::string, std::optional<std::string>> env = {}) {
    // emplace leaves a key that is already there alone, so the caller's values win: {{"MODE",
    // "prod"}} stays prod, and an `env` without MODE gets dev.
    env.emplace("TRELV_CACHE_DIR", cache.path());
    env.emplace("MODE", "dev");
    return RunOptions{cwd, "", std::move(env)};
}

bool contains(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

// Paths of the regular files at any depth below one part of the store, "ac" or "cas", in no
// particular order. Tests use it to count entries and to reach the files they damage.
std::vector<std::string> entries(const TempDir& cache, const std::string& kind) {
    std::vector<std::string> out;
    // The iterator would throw on a missing directory. A store that was never written counts as
    // empty, which the "nothing was stored" checks rely on.
    if (!stdfs::exists(cache / kind)) return out;
    for (const auto& e : stdfs::recursive_directory_iterator(cache / kind))
        if (e.is_regular_file()) out.push_back(e.path().string());
    return out;
}

// Whether each change to a built repository makes web:build run again (its key
// changes): a table of what is part of the key and what is not.
TEST(TaskCache, TheKeyChangesWithEachPartAndWithNothingElse) {
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> change;
        std::map<std::string, std::optional<std::string>> env;
        bool runs;
    };
    const Case cases[] = {
        {"nothing", [](const TempDir&) {}, {}, false},
        {"touch without change",
         [](const TempDir& d) { d.set_mtime("web/src/app.js", 2000000000); },
         {},
         false},
        // The key stays, but the outputs are not what the last run left: restored.
        {"an output edited", [](const TempDir& d) { d.write("web/dist/web.js", "other\n"); }, {}, true},
        {"a file outside the inputs", [](const TempDir& d) { d.write("web/README", "x\n"); }, {}, false},
        {"another variable", [](const TempDir&) {}, {{"OTHER", "1"}}, false},
        {"an input edited", [](const TempDir& d) { d.write("web/src/app.js", "app2\n"); }, {}, true},
        {"mode bit", [](const TempDir& d) { chmod((d / "web/src/app.js").c_str(), 0755); }, {}, true},
        {"a file added", [](const TempDir& d) { d.write("web/src/new.js", "n\n"); }, {}, true},
        {"a file removed", [](const TempDir& d) { stdfs::remove(d / "web/src/app.js"); }, {}, true},
        {"env value", [](const TempDir&) {}, {{"MODE", "prod"}}, true},
        {"global input", [](const TempDir& d) { d.write("lock.txt", "v2\n"); }, {}, true},
        {"dependency's key", [](const TempDir& d) { d.write("core/src/a.c", "int b;\n"); }, {}, true},
        {"a file git ignores (default inputs)",
         [](const TempDir& d) { d.write("core/src/debug.log", "x\n"); },
         {},
         false},
        {"a file added (default inputs)",
         [](const TempDir& d) { d.write("core/notes.md", "x\n"); },
         {},
         true},
        {"script",
         [](const TempDir& d) {
             std::string spec = d.read("web/trelv.json");
             spec.replace(spec.find("echo built web"), 14, "echo built Web");
             d.write("web/trelv.json", spec);
         },
         {},
         true},
    };
    // Built once at once, and once with every file a second old: then the first run
    // records each task's listing, and the next takes the digests of a task whose
    // listing is the same from the record (its other parts still decide).
    for (bool settled : {false, true}) {
        std::vector<std::unique_ptr<TempDir>> dirs, caches;
        for (std::size_t k = 0; k < std::size(cases); ++k) {
            dirs.push_back(std::make_unique<TempDir>());
            caches.push_back(std::make_unique<TempDir>());
            fill(*dirs.back());
            dirs.back()->write(".gitignore", "*.log\n");
            ASSERT_EQ(std::system(("git init -q '" + dirs.back()->path() + "'").c_str()), 0);
        }
        if (settled) sleep(1);
        for (std::size_t k = 0; k < std::size(cases); ++k) {
            const Case& c = cases[k];
            SCOPED_TRACE(std::string(c.what) + (settled ? ", settled" : ""));
            const TempDir& dir = *dirs[k];
            RunResult first = run_trelv({"web:build"}, in(*caches[k], dir.path()));
            ASSERT_EQ(first.status, 0) << first.err;
            c.change(dir);
            RunResult plan = run_trelv({"web:build", "-n"}, in(*caches[k], dir.path(), c.env));
            ASSERT_EQ(plan.status, 0) << plan.err;
            EXPECT_EQ(contains(plan.out, "web:build [dry-run]"), c.runs) << plan.out;
        }
    }
}

// Git's verdicts on the default inputs are kept between runs, and every source of its
// ignore rules, when edited, makes them asked again: what is ignored afterwards is
// what git says (the same as with no verdicts kept), and a run with nothing edited
// asks git nothing about the files.
TEST(TaskCache, GitsIgnoreVerdictsFollowEveryIgnoreSource) {
    TempDir bin;
    bin.write("git", "#!/bin/sh\necho \"$*\" >> \"$GIT_LOG\"\nexec /usr/bin/git \"$@\"\n");
    chmod((bin / "git").c_str(), 0755);
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> change;
        const char* explained;  // "" when core:build stays up to date
        bool asks = true;       // git is asked about files (else its verdicts are kept)
    };
    const Case cases[] = {
        {"nothing", [](const TempDir&) {}, "", false},
        {"an ignored file added", [](const TempDir& d) { d.write("sub/core/src/more.log", "x\n"); }, ""},
        {"the root's .gitignore", [](const TempDir& d) { d.write("sub/.gitignore", "*.log\nnotes.md\n"); },
         "notes.md removed"},
        {"a rule taken back", [](const TempDir& d) { d.write("sub/.gitignore", "\n"); },
         "src/debug.log added"},
        {"a new .gitignore in the package",
         [](const TempDir& d) { d.write("sub/core/src/.gitignore", "b.c\n"); }, "src/b.c removed"},
        {"the .gitignore above the root", [](const TempDir& d) { d.write(".gitignore", "notes.md\n"); },
         "notes.md removed"},
        {"info/exclude", [](const TempDir& d) { d.write(".git/info/exclude", "b.c\n"); }, "src/b.c removed"},
        {"the excludes file", [](const TempDir& d) { d.write("excludes", "b.c\n"); }, "src/b.c removed"},
        {"the configured excludes file",
         [](const TempDir& d) {
             d.write("other-excludes", "notes.md\n");
             ASSERT_EQ(std::system(("git -C '" + d.path() + "' config core.excludesFile '" +
                                    (d / "other-excludes") + "'")
                                       .c_str()),
                       0);
         },
         "notes.md removed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir, cache;
        fill(dir, "sub");
        dir.write("sub/.gitignore", "*.log\n");
        dir.write("sub/core/src/debug.log", "x\n");
        dir.write("sub/core/src/b.c", "int b;\n");
        dir.write("sub/core/notes.md", "n\n");
        dir.write("excludes", "");
        ASSERT_EQ(std::system(("git init -q '" + dir.path() + "' && git -C '" + dir.path() +
                               "' config core.excludesFile '" + (dir / "excludes") + "'")
                                  .c_str()),
                  0);
        auto options =
            in(cache, dir / "sub", {{"PATH", bin.path() + ":/usr/bin:/bin"}, {"GIT_LOG", dir / "git.log"}});
        ASSERT_EQ(run_trelv({"core:build"}, options).status, 0);
        ASSERT_TRUE(contains(run_trelv({"core:build"}, options).out, "All tasks up to date"));
        stdfs::remove(dir / "git.log");
        c.change(dir);
        RunResult kept = run_trelv({"core:build", "-n", "--explain"}, options);
        ASSERT_EQ(kept.status, 0) << kept.err;
        std::string asked = dir.exists("git.log") ? dir.read("git.log") : "";
        EXPECT_EQ(contains(asked, "check-ignore"), c.asks) << asked;
        stdfs::remove(dir / "sub/.trelvanic/digests");
        RunResult fresh = run_trelv({"core:build", "-n", "--explain"}, options);
        EXPECT_EQ(kept.out, fresh.out);
        if (*c.explained == '\0') {
            EXPECT_FALSE(contains(kept.out, "core:build [dry-run]")) << kept.out;
        } else {
            EXPECT_TRUE(contains(kept.out, c.explained)) << kept.out;
        }
    }
}

TEST(TaskCache, ATestOnlyEditRerunsOnlyTheTest) {
    TempDir dir, cache;
    fill(dir);
    ASSERT_EQ(run_trelv({"web:test"}, in(cache, dir.path())).status, 0);
    dir.write("web/test/app.test.js", "test2\n");
    RunResult r = run_trelv({"web:test"}, in(cache, dir.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "tested\n")) << r.out;
    // The word is common to "built core" and "built web", so this rules out both a run of either
    // build and a replay of its stored output.
    EXPECT_FALSE(contains(r.out, "built")) << r.out;
    EXPECT_TRUE(contains(r.out, "1 task(s) completed")) << r.out;
    // The rerun must have recorded the new key; otherwise the test would run once more here.
    EXPECT_TRUE(contains(run_trelv({"web:test"}, in(cache, dir.path())).out, "All tasks up to date"))
        << r.out;
}

// A second clone with the same cache runs nothing: every output comes back byte for
// byte (executable bits too), each task's output is replayed as its own, and the
// stored action result is the remote execution API's message.
TEST(TaskCache, AnotherCloneRestoresEveryTaskAndItsOutput) {
    // Two directories and one store: `b` has no record of earlier runs, so whatever it does not
    // run can only come from what `a` stored.
    TempDir a, b, cache;
    fill(a);
    RunResult cold = run_trelv({"web:test"}, in(cache, a.path()));
    ASSERT_EQ(cold.status, 0) << cold.err;
    // Shows that the store was empty at first, so that the three hits below are entries of this
    // very run.
    EXPECT_TRUE(contains(cold.out, "Cached: 0")) << cold.out;
    fill(b);
    RunResult warm = run_trelv({"web:test"}, in(cache, b.path()));
    ASSERT_EQ(warm.status, 0) << warm.err;
    // The scripts' own lines must appear although no script runs: they are replayed from the
    // store, along with one "cached" line for each of the three tasks.
    for (const char* line : {"built core\n", "built web\n", "tested\n", "core:build (cached, ",
                             "web:build (cached, ", "web:test (cached, ", "3 task(s) completed", "Cached: 3"})
        EXPECT_TRUE(contains(warm.out, line)) << line << "\n" << warm.out;
    // web:build writes this word to standard error, so the replay has to keep the two streams
    // apart.
    EXPECT_TRUE(contains(warm.err, "careful")) << warm.err;
    for (const char* rel : {"core/dist/core.txt", "web/dist/web.js", "web/dist/run"})
        EXPECT_EQ(b.read(rel), a.read(rel)) << rel;
    // Comparing contents says nothing about the mode. The script made dist/run executable with
    // chmod, and the restored copy must be as well.
    struct stat st {};
    ASSERT_EQ(stat((b / "web/dist/run").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    // Recorded: the restored clone is up to date now.
    EXPECT_TRUE(contains(run_trelv({"web:test"}, in(cache, b.path())).out, "All tasks up to date"));

    // Placed after the checks of the restore, which need no protoc and so are made on a machine
    // without it too.
    SKIP_UNLESS_PRESENT(std::system("command -v protoc >/dev/null 2>&1") == 0, "protoc (protobuf-compiler)");
    // Stays false until an entry that names dist/run is met, so the final check fails both when no
    // entry lists the file and when the last one listing it lacks the executable flag.
    bool named_run = false;
    for (const auto& entry : entries(cache, "ac")) {
        auto decoded = protoc_decode_action_result(entry);
        ASSERT_TRUE(decoded) << entry;
        const std::string& text = *decoded;
        EXPECT_TRUE(contains(text, "stdout_digest {")) << text;
        if (contains(text, "path: \"dist/run\"")) named_run = contains(text, "is_executable: true");
    }
    EXPECT_TRUE(named_run);
}

// A store that others may write could restore anything: it is refused, with how to fix
// it, unless it is marked shared; a sticky world-writable directory (as /tmp) is fine.
TEST(TaskCache, AStoreOthersMayWriteIsRefusedUnlessMarkedShared) {
    // `prepare` gets the path of a store that an earlier run has already filled, and `env` applies
    // to the run after it. `said` is the part of the error that differs between cases.
    struct Case {
        const char* what;
        std::function<void(const std::string&)> prepare;
        std::map<std::string, std::optional<std::string>> env;
        std::string said;  // "" when the store is used
    };
    const Case cases[] = {
        {"world-writable",
         [](const std::string& d) { chmod(d.c_str(), 0777); },
         {},
         "may be written by other users (mode 0777)"},
        {"its cas/ group-writable",
         [](const std::string& d) { chmod((d + "/cas").c_str(), 0775); },
         {},
         "may be written by other users (mode 0775)"},
        {"another user's",
         [](const std::string& d) { (void)chown(d.c_str(), 65534, 65534); },
         {},
         "belongs to another user (uid 65534)"},
        {"world-writable, marked shared",
         [](const std::string& d) { chmod(d.c_str(), 0777); },
         {{"TRELV_CACHE_SHARED", "1"}},
         ""},
        {"world-writable with the sticky bit", [](const std::string& d) { chmod(d.c_str(), 01777); }, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir a, cache;
        fill(a);
        // This run creates the store while its permissions are still accepted. Without it there
        // would be no cas/ directory for the second case to chmod.
        ASSERT_EQ(run_trelv({"core:build"}, in(cache, a.path())).status, 0);
        if (geteuid() != 0 && std::string(c.what) == "another user's") continue;  // needs root
        c.prepare(cache.path());
        // Changes the key, so that the next run cannot simply answer "up to date" and would have
        // to run core:build if the store were accepted.
        a.write("core/src/a.c", "int b;\n");
        RunResult r = run_trelv({"core:build"}, in(cache, a.path(), c.env));
        // Where the store is used, the run has to succeed; there is no error text to look for.
        if (c.said.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        // Whatever the reason for the refusal, the message has to offer both ways out: narrowing
        // the permissions and marking the store as shared.
        EXPECT_EQ(r.status, 1) << r.out;
        for (const std::string& piece :
             {c.said, std::string("chmod go-w"), std::string("TRELV_CACHE_SHARED=1")})
            EXPECT_TRUE(contains(r.err, piece)) << piece << "\n" << r.err;
        // The refusal ends the run before the task starts. Going on without a cache would have
        // printed this line.
        EXPECT_FALSE(contains(r.out, "built core")) << r.out;
    }
}

// Outputs deleted or edited after a build are noticed: the task, up to date by key, is
// restored from the store ("restored"), and --explain names the output.
TEST(TaskCache, MissingOrEditedOutputsAreRestored) {
    // Both damages leave the inputs alone, so the key still matches and only a look at the outputs
    // can reveal them.
    const std::pair<const char*, std::function<void(const TempDir&)>> damages[] = {
        {"dist removed", [](const TempDir& d) { stdfs::remove_all(d / "core/dist"); }},
        {"an output edited", [](const TempDir& d) { d.write("core/dist/core.txt", "mine\n"); }},
    };
    for (const auto& [what, damage] : damages) {
        SCOPED_TRACE(what);
        TempDir a, cache;
        fill(a);
        ASSERT_EQ(run_trelv({"core:build"}, in(cache, a.path())).status, 0);
        damage(a);
        // Being a dry run, it reports the missing or edited output without putting it back, so the
        // real run below still finds the same damage.
        RunResult plan = run_trelv({"core:build", "-n", "--explain"}, in(cache, a.path()));
        EXPECT_TRUE(contains(plan.out, "core:build: cache hit: output dist/core.txt ")) << plan.out;
        RunResult r = run_trelv({"core:build"}, in(cache, a.path()));
        EXPECT_EQ(r.status, 0) << r.err;
        // "restored" is the word for a task whose recorded key matches but whose outputs had to be
        // brought back; a clone without a record prints "cached" instead.
        EXPECT_TRUE(contains(r.out, "core:build (restored, ")) << r.out;
        EXPECT_FALSE(contains(r.out, "All tasks up to date")) << r.out;
        EXPECT_EQ(a.read("core/dist/core.txt"), "int a;\n");
        EXPECT_TRUE(contains(run_trelv({"core:build"}, in(cache, a.path())).out, "All tasks up to date"));
    }
    // Not in the store any more: the task runs.
    TempDir a, cache;
    fill(a);
    ASSERT_EQ(run_trelv({"core:build"}, in(cache, a.path())).status, 0);
    // Removing the action results is enough: the blobs in cas/ remain, but nothing says any longer
    // which of them belong to this key.
    stdfs::remove_all(cache / "ac");
    stdfs::remove_all(a / "core/dist");
    RunResult r = run_trelv({"core:build"}, in(cache, a.path()));
    EXPECT_TRUE(contains(r.out, "built core")) << r.out;
    EXPECT_EQ(a.read("core/dist/core.txt"), "int a;\n");
}

// An input that changes while its task runs: the result is stored under no key (a
// reverted edit would restore it as the old content's), the next run runs again.
TEST(TaskCache, AnInputEditedWhileTheTaskRunsIsNotCached) {
    TempDir a, cache;
    // The script appends to its own input after copying it, so the file surely differs between the
    // start and the end of the task, with no second process and no timing involved.
    make_repo(a, {{"p", R"({"name":"p","tasks":[{"name":"build","outputs":["out/**"],"inputs":["src/**"],
        "script":"mkdir -p out && cat src/a.txt > out/a.txt && echo edited >> src/a.txt && echo ran"}]})"}});
    a.write("p/src/a.txt", "one\n");
    RunResult r = run_trelv({"p:build"}, in(cache, a.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        contains(r.err, "Warning: p:build: p/src/a.txt changed while the task ran; its result is not cached"))
        << r.err;
    // The warning alone would not prove it: no action result may be in the store, neither under
    // the old content's key nor under the new one's.
    EXPECT_TRUE(entries(cache, "ac").empty());
    // Puts back the content the first run started from. A key recorded or stored by that run would
    // match again now.
    a.write("p/src/a.txt", "one\n");  // reverted
    // With the store out of play, only a key recorded by the first run could let the task be
    // skipped, so "ran" shows there was none. The script edits its input again, and the warning
    // now speaks of the recorded key.
    RunResult again = run_trelv({"p:build", "--no-cache"}, in(cache, a.path()));
    EXPECT_TRUE(contains(again.out, "ran\n")) << again.out;
    EXPECT_TRUE(contains(again.err, "p/src/a.txt changed while the task ran; its key is not recorded"))
        << again.err;
}

// Symbolic links among the inputs: a link's target text is part of the key, and so is
// the content of the file it leads to; a link out of the repository to a directory
// cannot be keyed: the task runs, uncached, with a warning.
TEST(TaskCache, SymbolicLinksAmongTheInputsAreKeyed) {
    TempDir outside;
    outside.write("shared.txt", "v1\n");
    outside.mkdir("folder");
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> prepare, change;
    };
    auto link = [](const std::string& target, const std::string& at) {
        stdfs::remove(at);
        ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0);
    };
    const Case cases[] = {
        {"a link to a file, retargeted",
         [&](const TempDir& d) {
             d.write("p/src/one.txt", "1\n");
             d.write("p/src/two.txt", "2\n");
             link("one.txt", d / "p/src/current");
         },
         [&](const TempDir& d) { link("two.txt", d / "p/src/current"); }},
        {"a link to a directory, retargeted",
         [&](const TempDir& d) {
             d.mkdir("p/src/x");
             d.mkdir("p/src/y");
             link("x", d / "p/src/dir");
         },
         [&](const TempDir& d) { link("y", d / "p/src/dir"); }},
        {"a link out of the repository, its file edited",
         [&](const TempDir& d) {
             d.mkdir("p/src");
             link(outside / "shared.txt", d / "p/src/shared.txt");
         },
         [&](const TempDir&) { outside.write("shared.txt", "v2\n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir a, cache;
        make_repo(a, {{"p", R"({"name":"p","tasks":[{"name":"build","outputs":["out.txt"],"inputs":["src/**"],
            "script":"ls -l src > out.txt; echo ran"}]})"}});
        c.prepare(a);
        sleep(1);  // every stamp a second old: the run records the task's listing
        ASSERT_EQ(run_trelv({"p:build"}, in(cache, a.path())).status, 0);
        EXPECT_TRUE(contains(run_trelv({"p:build"}, in(cache, a.path())).out, "All tasks up to date"));
        c.change(a);
        RunResult r = run_trelv({"p:build", "-n", "--explain"}, in(cache, a.path()));
        EXPECT_TRUE(contains(r.out, "p:build [dry-run]")) << r.out;
        EXPECT_TRUE(contains(r.out, " changed")) << r.out;
    }
    TempDir a, cache;
    make_repo(a, {{"p", R"({"name":"p","tasks":[{"name":"build","outputs":["out.txt"],
        "script":"echo made > out.txt; echo ran"}]})"}});
    link(outside / "folder", a / "p/folder");
    for (int round = 0; round < 2; ++round) {
        RunResult r = run_trelv({"p:build"}, in(cache, a.path()));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "ran\n")) << r.out;
        EXPECT_TRUE(contains(r.err, "Warning: p:build: 'p/folder' is a symbolic link out of the repository"))
            << r.err;
        EXPECT_TRUE(contains(r.err, "it runs and is not cached")) << r.err;
    }
    EXPECT_TRUE(entries(cache, "ac").empty());
}

// A directory of the inputs that cannot be read is never a silent omission: the task
// runs uncached and a warning names the directory.
TEST(TaskCache, AnUnreadableInputDirectoryMakesTheTaskRunUncached) {
    TempDir a, cache;
    make_repo(a, {{"p", R"({"name":"p","tasks":[{"name":"build","outputs":["out.txt"],
        "script":"echo made > out.txt; echo ran"}]})"}});
    // The file gives the directory something that would be missed. Mode 0 on the directory then
    // stops its listing, while the file's own mode stays as it was.
    a.write("p/secret/key.txt", "k\n");
    chmod((a / "p/secret").c_str(), 0);
    RunOptions options = in(cache, a.path());
    // Root reads any directory: without the capabilities that allow it, it cannot.
    if (geteuid() == 0)
        options.wrapper = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"};
    // The second round shows that no key was recorded from the incomplete reading: the task runs
    // and the warning comes again.
    for (int round = 0; round < 2; ++round) {
        RunResult r = run_trelv({"p:build"}, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "ran\n")) << r.out;
        EXPECT_TRUE(contains(r.err, "Warning: p:build: IO error for operation on ")) << r.err;
        EXPECT_TRUE(contains(r.err, "p/secret: Permission denied")) << r.err;
    }
    EXPECT_TRUE(entries(cache, "ac").empty());
    // Without this, a user other than root could not delete the file inside, so access is given
    // back before the directory goes out of scope.
    chmod((a / "p/secret").c_str(), 0755);
}

// MCP run_task follows the server's cache settings as a run of the command line does:
// --no-cache neither reads nor writes the store; either way the key is recorded, so
// the command line finds the task up to date afterwards.
TEST(TaskCache, RunTaskFollowsTheServersCacheSettings) {
    // One JSON-RPC request on a single line; the newline ends the message.
    const std::string call =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_task","arguments":{"task":"core:build"}}})"
        "\n";
    // Starts a server with the given flags, sends it the one request and returns the "cache" field
    // of the answer: "ran" when the task was run, "local" when the store supplied the result.
    auto source = [&](const TempDir& dir, const TempDir& cache, const std::vector<std::string>& flags) {
        RunOptions options = in(cache, dir.path());
        options.input = call;
        std::vector<std::string> args = {"--mcp"};
        args.insert(args.end(), flags.begin(), flags.end());
        RunResult r = run_trelv(args, options);
        // The answer is the first line of the output. The tool's result inside it is a text that
        // is itself JSON, so it takes a second parse to reach the fields.
        auto answer = nlohmann::json::parse(r.out.substr(0, r.out.find('\n')));
        auto doc = nlohmann::json::parse(answer["result"]["content"][0]["text"].get<std::string>());
        return doc["cache"].get<std::string>();
    };
    TempDir a, cache;
    fill(a);
    // Asked twice: the second "ran" shows that run_task with --no-cache runs the task again
    // although the first call has recorded its key.
    EXPECT_EQ(source(a, cache, {"--no-cache"}), "ran");
    EXPECT_EQ(source(a, cache, {"--no-cache"}), "ran");
    EXPECT_TRUE(entries(cache, "ac").empty());
    // Nothing is in the store at this point, so only the key recorded by the server's runs can
    // make the command line say this.
    EXPECT_TRUE(contains(run_trelv({"core:build"}, in(cache, a.path())).out, "All tasks up to date"));
    // The store is still empty, so the task runs despite the recorded key. This call leaves one
    // entry, and the next call is answered from it.
    EXPECT_EQ(source(a, cache, {}), "ran");
    EXPECT_EQ(entries(cache, "ac").size(), 1u);
    EXPECT_EQ(source(a, cache, {}), "local");
}

// A damaged entry is a miss with one warning; the task runs and its entry is stored anew.
TEST(TaskCache, DamagedEntriesAreMissesWithAWarning) {
    const std::pair<const char*, std::function<void(const std::string&)>> damages[] = {
        {"a blob altered",
         [](const std::string& path) {
             // Opening for both reading and writing does not truncate the file, so put() replaces
             // just the first byte: "made\n" becomes "Xade\n". The size stays 5, and only the
             // content gives the damage away.
             std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
             f.put('X');
         }},
        {"an action result truncated", [](const std::string& path) { stdfs::resize_file(path, 3); }},
    };
    for (const auto& [what, damage] : damages) {
        SCOPED_TRACE(what);
        // `a` fills the store, `b` meets the damaged entry, and `c` shows that b's run left a good
        // one in its place.
        TempDir a, b, c, cache;
        make_repo(a, {{"p", R"({"name":"p","tasks":[{"name":"build","outputs":["out.txt"],
                                "script":"echo made > out.txt; echo ran"}]})"}});
        ASSERT_EQ(run_trelv({"p:build"}, in(cache, a.path())).status, 0);
        // The case's name decides which part of the store is damaged: "a blob altered" selects
        // cas, the other one ac.
        auto kind = std::string(what).find("blob") != std::string::npos ? "cas" : "ac";
        for (const auto& entry : entries(cache, kind)) {
            // The size picks out the blob of out.txt, which is 5 bytes long. The task's printed
            // "ran\n" is 4 bytes and is left intact. Action results are damaged whatever their
            // size.
            if (stdfs::file_size(entry) == 5 || std::string(kind) == "ac") damage(entry);  // "made\n"
        }
        // Reuses a's own spec text, so that the key is the same and the damaged entry is really
        // looked up.
        make_repo(b, {{"p", a.read("p/trelv.json")}});
        RunResult r = run_trelv({"p:build"}, in(cache, b.path()));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "ran\n") && !contains(r.out, "cached")) << r.out;
        EXPECT_TRUE(contains(r.err, "Warning: p:build: cache entry unusable")) << r.err;
        EXPECT_EQ(b.read("p/out.txt"), "made\n");
        make_repo(c, {{"p", a.read("p/trelv.json")}});
        RunResult again = run_trelv({"p:build"}, in(cache, c.path()));
        EXPECT_TRUE(contains(again.out, "p:build (cached, ")) << again.out << again.err;
        // The warning belongs to the damaged entry alone: once the entry is stored anew, a restore
        // prints nothing on standard error.
        EXPECT_EQ(again.err, "");
    }
}

// Only successes are stored; --no-cache neither reads nor writes; --force runs
// what the cache holds and still stores it.
// What a task declares as its outputs is part of its key, and a glob that matches
// nothing (a typo) is said when the entry is stored.
TEST(TaskCache, OutputsAreInTheKeyAndAGlobMatchingNothingIsSaid) {
    // One store for all the repositories below, each of which is a new directory. None has a
    // record of its own, so "(cached" can only come from an entry with the same key.
    TempDir cache;
    // Pastes `outputs` into the spec as JSON text, brackets included. The script is the same each
    // time, so the repositories differ in nothing but the declared outputs.
    auto repo = [](const TempDir& dir, const std::string& outputs) {
        make_repo(dir,
                  {{"lib", R"({"name":"lib","tasks":[{"name":"build","outputs":)" + outputs +
                               R"(,"script":"mkdir -p dist && echo a > dist/a && echo b > dist/b"}]})"}});
    };
    TempDir first;
    repo(first, R"(["dist/a"])");
    RunResult r = run_trelv({"lib:build"}, in(cache, first.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "Warning")) << r.err;
    // Widened: the entry stored for dist/a alone is not the widened task's.
    TempDir widened;
    repo(widened, R"(["dist/**"])");
    // Had the outputs been left out of the key, this would hit the entry made for dist/a and come
    // back without dist/b.
    r = run_trelv({"lib:build"}, in(cache, widened.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(r.out, "(cached")) << r.out;
    TempDir clone;
    repo(clone, R"(["dist/**"])");
    r = run_trelv({"lib:build"}, in(cache, clone.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "(cached")) << r.out;
    // The file that the narrower declaration did not cover, which shows that the hit is the
    // widened task's entry.
    EXPECT_EQ(clone.read("lib/dist/b"), "b\n");

    TempDir typo;
    // One glob is misspelt and the other is right: the warning must name the first and not the
    // second.
    repo(typo, R"(["dsit/**","dist/a"])");
    r = run_trelv({"lib:build"}, in(cache, typo.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Warning: lib:build: its output glob 'dsit/**' matched no file")) << r.err;
    EXPECT_FALSE(contains(r.err, "'dist/a'")) << r.err;
    // Nothing matched at all: the entry says so, and another clone restores it.
    TempDir only_typo, other;
    // The script still writes dist/a and dist/b, but no declared glob covers them, so the entry
    // holds no output file. It is a valid entry all the same and must count as a hit.
    repo(only_typo, R"(["dsit/**"])");
    repo(other, R"(["dsit/**"])");
    ASSERT_EQ(run_trelv({"lib:build"}, in(cache, only_typo.path())).status, 0);
    r = run_trelv({"lib:build"}, in(cache, other.path()));
    EXPECT_TRUE(contains(r.out, "lib:build (cached, ")) << r.out << r.err;
}

// An explicit input glob reaches the folders the default inputs skip.
TEST(TaskCache, AnExplicitInputGlobReachesSkippedFolders) {
    TempDir dir, cache;
    // The script does not read the sources, so "built" says only that the key changed, not what
    // the files contain.
    make_repo(dir, {{"go", R"({"name":"go","tasks":[{"name":"build","outputs":[],"inputs":["**/*.go"],
                                "script":"echo built"}]})"}});
    dir.write("go/main.go", "package main\n");
    dir.write("go/vendor/lib/lib.go", "package lib\n");
    dir.write("go/build/gen.go", "package gen\n");
    ASSERT_EQ(run_trelv({"go:build"}, in(cache, dir.path())).status, 0);
    for (const char* file : {"go/vendor/lib/lib.go", "go/build/gen.go"}) {
        SCOPED_TRACE(file);
        // The new text holds the path, so it differs from the original content in both rounds.
        dir.write(file, std::string("// edited\n") + file);
        // Leaves the recorded key as the only thing that could make the task be skipped. Each
        // round is compared with the key recorded by the run before it, so a change in one folder
        // cannot hide the other's.
        RunResult r = run_trelv({"go:build", "--no-cache"}, in(cache, dir.path()));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "built\n")) << r.out;
    }
}

// One repository and one store go through a fixed order of runs, and each check builds on the
// state left by the one before: nothing stored yet, then one entry, then that entry ignored,
// restored, and ignored again.
TEST(TaskCache, WhatIsStoredAndWhenTheCacheIsAskedAtAll) {
    TempDir dir, cache;
    make_repo(dir, {{"p", R"({"name":"p","tasks":[
        {"name":"fail","outputs":[],"script":"echo no; exit 3"},
        {"name":"build","outputs":["out.txt"],"script":"echo made > out.txt; echo ran"}]})"}});
    // The script ends with 3, but the run as a whole reports a failed task as 1.
    EXPECT_EQ(run_trelv({"p:fail"}, in(cache, dir.path())).status, 1);
    EXPECT_TRUE(entries(cache, "ac").empty());

    EXPECT_EQ(run_trelv({"p:build", "--no-cache"}, in(cache, dir.path())).status, 0);
    EXPECT_TRUE(entries(cache, "ac").empty());
    // Checked apart from ac/, as blobs written without an action result would also be a write to
    // the store.
    EXPECT_TRUE(entries(cache, "cas").empty());

    RunResult forced = run_trelv({"p:build", "--force"}, in(cache, dir.path()));
    EXPECT_TRUE(contains(forced.out, "ran\n")) << forced.out;
    EXPECT_EQ(entries(cache, "ac").size(), 1u);
    // The entry is there now and its key matches, yet --force must not take it.
    RunResult again = run_trelv({"p:build", "--force"}, in(cache, dir.path()));
    EXPECT_TRUE(contains(again.out, "ran\n") && !contains(again.out, "cached")) << again.out;
    // Removes the local record of keys. With it in place the task would be up to date and the
    // store would not be asked.
    stdfs::remove(dir / ".trelvanic/task-keys");
    RunResult restored = run_trelv({"p:build"}, in(cache, dir.path()));
    EXPECT_TRUE(contains(restored.out, "(cached, ")) << restored.out;
    RunResult off = run_trelv({"p:build", "--no-cache", "--force"}, in(cache, dir.path()));
    EXPECT_TRUE(contains(off.out, "ran\n")) << off.out;
}

// Two clones storing the same keys at the same time leave entries a third restores.
TEST(TaskCache, TwoRunsStoringTheSameKeysAtOnceLeaveValidEntries) {
    // `a` and `b` race to write the store; `c` stays untouched until both have ended and then
    // checks what they left.
    TempDir a, b, c, cache;
    std::map<std::string, std::string> specs;
    // All six packages make the same 200000 bytes, so the two runs compete for one output blob as
    // well as for the six keys, and the file is large enough for writes to overlap.
    for (int i = 0; i < 6; ++i) {
        std::string name = "p" + std::to_string(i);
        specs[name] = R"({"name":")" + name + R"(","tasks":[{"name":"build","outputs":["out/**"],
            "script":"mkdir -p out && head -c 200000 /dev/zero | tr '\\0' 'x' > out/big && echo done"}]})";
    }
    for (const auto* d : {&a, &b, &c}) make_repo(*d, specs);
    // Each result is written by one thread and read only after the joins, so no lock is needed.
    RunResult ra, rb;
    std::thread ta([&] { ra = run_trelv({":build", "-j", "3"}, in(cache, a.path())); });
    std::thread tb([&] { rb = run_trelv({":build", "-j", "3"}, in(cache, b.path())); });
    ta.join();
    tb.join();
    EXPECT_EQ(ra.status, 0) << ra.err;
    EXPECT_EQ(rb.status, 0) << rb.err;
    // Six hits and an empty standard error together mean that no entry was missing and none was
    // found damaged.
    RunResult rc = run_trelv({":build"}, in(cache, c.path()));
    EXPECT_TRUE(contains(rc.out, "Cached: 6")) << rc.out << rc.err;
    EXPECT_EQ(rc.err, "");
    EXPECT_EQ(c.read("p0/out/big"), std::string(200000, 'x'));
}

// Three things change at once, so the explanation has to list several reasons for one task and
// give each task only its own.
TEST(TaskCache, ExplainNamesTheChangedFileVariableAndDependency) {
    TempDir dir, cache;
    fill(dir);
    ASSERT_EQ(run_trelv({"web:test"}, in(cache, dir.path())).status, 0);
    dir.write("web/src/app.js", "app2\n");
    dir.write("core/src/a.c", "int c;\n");
    // MODE is declared by web:build alone, so web:test does not name it. Nor does web:test name
    // core:build: it sees that change only through web:build, its direct dependency.
    RunResult r = run_trelv({"web:test", "-n", "--explain"}, in(cache, dir.path(), {{"MODE", "prod"}}));
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* line :
         {"core:build: cache miss: src/a.c changed\n",
          "web:build: cache miss: src/app.js changed; env MODE changed; dependency core:build "
          "changed\n",
          "web:test: cache miss: src/app.js changed; dependency web:build changed\n"})
        EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;

    // Tasks without outputs: the newest file and the package it waits for.
    TempDir plain;
    // No task here has an "outputs" field, and the reasons given below are in terms of file times
    // rather than keys.
    make_repo(plain,
              {{"a", R"({"name":"a","tasks":[{"name":"build","script":"true"}]})"},
               {"b", R"({"name":"b","tasks":[{"name":"build","script":"true","deps":["a:build"]}]})"}});
    ASSERT_EQ(run_trelv({":build"}, in(cache, plain.path())).status, 0);
    plain.write("a/src/button.js", "x\n");
    // A time far in the future is later than the last build whatever the clock or the file
    // system's resolution.
    plain.set_mtime("a/src/button.js", 4000000000);
    RunResult why = run_trelv({":build", "--explain"}, in(cache, plain.path()));
    EXPECT_TRUE(contains(why.out, "a:build: a/src/button.js modified after the last build at ")) << why.out;
    // b has no changed file of its own. Its reason is the dependency, named by the package a and
    // not by the task a:build.
    EXPECT_TRUE(contains(why.out, "b:build: dependency a needs rebuilding\n")) << why.out;
}

TEST(TaskCache, AnInterruptedRunStoresNothing) {
    TempDir dir, cache;
    // The output is written before "started" is printed, and the long sleep keeps the task
    // unfinished, so the interrupt always finds half a result on disk.
    make_repo(dir, {{"p", R"({"name":"p","tasks":[{"name":"build","outputs":["out.txt"],
                             "script":"echo half > out.txt; echo started; sleep 30"}]})"}});
    TrelvProcess run({"p:build"}, in(cache, dir.path()));
    EXPECT_EQ(run.read_line(), "");  // the "Running tasks" section's blank line
    // Skips the lines before the script's own. Sending the signal sooner could stop the run before
    // the task had begun, and the checks below would then prove nothing.
    while (run.read_line() != "started") {
    }
    // A negative number addresses the process group, as Ctrl-C in a terminal does, rather than the
    // one process.
    kill(-run.pid(), SIGINT);
    RunResult r = run.finish();
    // 128 plus 2, the number of SIGINT, as shells report a command ended by that signal.
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_TRUE(entries(cache, "ac").empty());
    // The local record matters as much as the store: a key noted here would make the next run take
    // the half-written out.txt as up to date.
    EXPECT_FALSE(stdfs::exists(dir / ".trelvanic/task-keys"));
}

}  // namespace
}  // namespace trelvanic::testing

namespace trelvanic::testing {
namespace {

TEST(TaskCache, AfterAForcedRunThePackageAndTaskViewsAgree) {
    TempDir repo, cache;
    fill(repo);
    ASSERT_EQ(run_trelv({"--force", "web:build"}, in(cache, repo.path())).status, 0);
    // Nothing is recorded by a forced run, but every task is up to date by its key.
    RunResult json_plan = run_trelv({"-n", "--json", "web:build"}, in(cache, repo.path()));
    ASSERT_EQ(json_plan.status, 0) << json_plan.err;
    nlohmann::json doc = nlohmann::json::parse(json_plan.out);
    EXPECT_EQ(doc["tasks"], nlohmann::json::array());
    for (const auto& p : doc["packages"]) {
        EXPECT_EQ(p["needs_rebuild"], false) << p;
        EXPECT_TRUE(p["reason"] == "UpToDateByKey" || p["reason"] == "UpToDate") << p;
    }
    RunResult verbose = run_trelv({"-n", "-v", "web:build"}, in(cache, repo.path()));
    EXPECT_TRUE(
        contains(verbose.out, "of them up to date by key: recorded as built, nothing of theirs runs\n"))
        << verbose.out;
    ASSERT_EQ(run_trelv({"web:build"}, in(cache, repo.path())).status, 0);
    doc = nlohmann::json::parse(run_trelv({"-n", "--json", "web:build"}, in(cache, repo.path())).out);
    for (const auto& p : doc["packages"]) EXPECT_EQ(p["reason"], "UpToDate") << p;
}

}  // namespace
}  // namespace trelvanic::testing

namespace trelvanic::testing {
namespace {

// A shared outputs list that matches nothing in many packages is one line, not one a
// package.
TEST(TaskCache, AnOutputGlobThatMatchesNothingIsOneLineForEveryTask) {
    TempDir dir, cache;
    std::map<std::string, std::string> specs;
    for (const char* name : {"a", "b", "c", "d", "e"})
        specs[name] = std::string(R"({"name":")") + name + R"(","tasks":[{"name":"build","script":"true"}]})";
    make_repo(dir, specs, R"({"name":"x","tasks":{"build":{"outputs":["dist/**"]}}})");
    RunResult r = run_trelv({":build"}, in(cache, dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.err,
        "Warning: the output glob 'dist/**' matched no file in 5 task(s) (a:build, b:build, c:build and 2 "
        "more); the cache keeps no such output\n");
}

}  // namespace
}  // namespace trelvanic::testing
