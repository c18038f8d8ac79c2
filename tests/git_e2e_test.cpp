// End-to-end tests of the git state provider, in repositories the tests create.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/fixture.hpp"

namespace trelvanic::testing {
namespace {

using Hits = std::map<std::string, std::string>;

// Runs a shell command in `dir`; fails the test when it fails.
void sh(const TempDir& dir, const std::string& command) {
    // The parentheses put the whole command in one subshell, so the redirection silences every
    // part of it and a cd inside it has no lasting effect. The path stands in single quotes and
    // must not contain one itself.
    std::string full = "cd '" + dir.path() + "' && (" + command + ") >/dev/null 2>&1";
    // A failed ASSERT returns from this helper only: the test is marked as failed, but its caller
    // goes on. It also requires a function returning void.
    ASSERT_EQ(std::system(full.c_str()), 0) << command;
}

// Passing identity and signing settings on the command line lets commits work on a machine with no
// git configuration, or with one that signs by default.
const char* const GIT = "git -c user.name=t -c user.email=t@example.com -c commit.gpgsign=false";

// lib <- web <- app, and other on its own; one commit.
void make_git_repo(const TempDir& dir) {
    make_repo(dir,
              {{"lib", R"({"name":"lib","tasks":[{"name":"build","script":"true"}]})"},
               {"web", R"({"name":"web","tasks":[{"name":"build","script":"true","deps":["lib:build"]}]})"},
               {"app", R"({"name":"app","tasks":[{"name":"build","script":"true","deps":["web:build"]}]})"},
               {"other", R"({"name":"other","tasks":[{"name":"build","script":"true"}]})"}});
    // app gets no source file, so its trelv.json is its only content; in these tests it is hit
    // through its dependencies.
    dir.write("lib/src/a.c", "a\n");
    dir.write("web/src/w.ts", "w\n");
    dir.write("other/src/o.c", "o\n");
    // ignored.txt and node_modules are there for the cases about ignored files. The .trelvanic
    // entry keeps the tool's own records from showing up as untracked.
    dir.write(".gitignore", "ignored.txt\nnode_modules/\n.trelvanic/\n");
    // Everything is committed, so the working tree starts clean and any hit comes from the change
    // a test makes afterwards.
    sh(dir, std::string("git init -q && git add -A && ") + GIT + " commit -qm one");
}

// The packages the git provider finds, with their reasons, from the verbose dry run.
Hits hits(const TempDir& dir, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-v", "-n", "--state-provider", "git"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The leading colon asks for build in every package, so each of the four can show up among the
    // reasons.
    args.push_back(":build");
    auto r = run_trelv(args, {dir.path()});
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(r.status, 0) << r.err;
    Hits out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        // Reason lines are indented by two spaces. In "  lib: Changed in git (1 file)" the first
        // ": " is at 5, so the key is the 3 characters from 2 and the value starts at 7. Task
        // lines start with "->" and are passed over.
        if (!line.starts_with("  ") || line.find(": ") == std::string::npos) continue;
        out[line.substr(2, line.find(": ") - 2)] = line.substr(line.find(": ") + 2);
    }
    return out;
}

TEST(GitProvider, WorkingTreeChangesHitTheirPackagesAndDependents) {
    // app depends on lib only through web, so its entry shows that dirtiness travels along the
    // whole chain and not just one step.
    const Hits lib_and_dependents{
        {"lib", "Changed in git (1 file)"}, {"web", "DependencyDirty"}, {"app", "DependencyDirty"}};
    struct Case {
        const char* name;
        std::string change;
        Hits expected;
    };
    // A rename counts in both places: the old path is one file changed in lib, the new path one in
    // other. Appending a blank to a spec file counts even though its JSON means the same. lib/.env
    // is not listed in .gitignore, so its absence from the hits shows that the provider leaves dot
    // files out.
    const Case cases[] = {
        {"nothing", "true", {}},
        {"modified", "echo b >> lib/src/a.c", lib_and_dependents},
        {"untracked", "echo n > other/new.txt", {{"other", "Changed in git (1 file)"}}},
        {"staged",
         "echo s > web/src/s.ts && git add web/src/s.ts",
         {{"web", "Changed in git (1 file)"}, {"app", "DependencyDirty"}}},
        {"deleted", "rm other/src/o.c", {{"other", "Changed in git (1 file)"}}},
        {"renamed",
         "git mv lib/src/a.c other/src/a.c",
         {{"lib", "Changed in git (1 file)"},
          {"other", "Changed in git (1 file)"},
          {"web", "DependencyDirty"},
          {"app", "DependencyDirty"}}},
        {"spec file", "echo ' ' >> other/trelv.json", {{"other", "Changed in git (1 file)"}}},
        {"ignored and dot files",
         "echo i > lib/ignored.txt && mkdir -p lib/node_modules/m && echo m > "
         "lib/node_modules/m/x.js && echo d > lib/.env",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A repository per case keeps one change from showing up in the next case's hits.
        TempDir dir;
        make_git_repo(dir);
        sh(dir, c.change);
        EXPECT_EQ(hits(dir), c.expected);
    }
}

// The packages MCP get_state says need rebuilding (for the working tree, git lists
// every untracked file itself).
Hits hits_from_mcp(const TempDir& dir, const nlohmann::json& arguments = {{"provider", "git"}}) {
    std::string request = nlohmann::json{{"jsonrpc", "2.0"},
                                         {"id", 1},
                                         {"method", "tools/call"},
                                         {"params", {{"name", "get_state"}, {"arguments", arguments}}}}
                              .dump();
    // The request is the whole of standard input, so the server answers it, meets the end of input
    // and stops.
    auto r = run_trelv({"--mcp"}, {dir.path(), request + "\n"});
    // Two layers of JSON: the outer parse reads the response line, the inner one the document
    // carried as a string in its text field.
    auto doc = nlohmann::json::parse(
        nlohmann::json::parse(r.out)["result"]["content"][0]["text"].get<std::string>());
    Hits out;
    for (const auto& entry : doc) {
        // Clean packages are dropped, so an unchanged tree gives an empty map, just as hits()
        // does, and the two can be compared directly.
        if (entry["needs_rebuild"]) out[entry["package"]] = entry["reason"];
    }
    return out;
}

// A run asks git about untracked files only where the walk saw something git does not
// track; the answers must be those of git's own full listing.
TEST(GitProvider, UntrackedFilesFoundFromTheWalkAreGitsOwn) {
    TempDir source;
    // Serves as the origin of the submodule in the last case. The cases only read from it, so one
    // copy is enough for the whole loop.
    sh(source, std::string("git init -q && echo s > s.txt && git add -A && ") + GIT + " commit -qm s");
    struct Case {
        const char* name;
        std::string change;
        Hits expected;
    };
    // The files of a new directory are counted one by one, while a nested repository is one entry,
    // since git does not list what is inside it. The odd names contain characters that git gives a
    // meaning in path patterns and must be taken literally. Adding the submodule needs
    // protocol.file.allow, because git refuses file transport there by default.
    const Case cases[] = {
        {"new directory",
         "mkdir -p web/gen/deep && echo g > web/gen/deep/g.ts && echo h > web/gen/h.ts",
         {{"web", "Changed in git (2 files)"}, {"app", "DependencyDirty"}}},
        {"skip-listed, not ignored",
         "mkdir -p other/dist && echo d > other/dist/d.js",
         {{"other", "Changed in git (1 file)"}}},
        {"beside a tracked file in a skip-listed directory",
         "mkdir -p other/target && echo t > other/target/t.o && git add other/target/t.o && " +
             std::string(GIT) + " commit -qm t && echo u > other/target/u.o",
         {{"other", "Changed in git (1 file)"}}},
        {"ignored directory with a file",
         "mkdir -p lib/node_modules/z && echo z > lib/node_modules/z/k.js",
         {}},
        {"nested repository",
         "mkdir -p other/nested && cd other/nested && git init -q && echo n > n.txt",
         {{"other", "Changed in git (1 file)"}}},
        {"odd names",
         "echo c > 'other/:colon.txt' && echo s > 'other/st*r.txt' && echo q > 'other/q?.txt'",
         {{"other", "Changed in git (3 files)"}}},
        {"submodule with an untracked file",
         std::string(GIT) + " -c protocol.file.allow=always submodule add -q '" + source.path() +
             "' lib/sub && " + GIT + " commit -qm sub && echo u > lib/sub/u.txt",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        make_git_repo(dir);
        sh(dir, c.change);
        Hits from_walk = hits(dir);
        // The two routes are compared with each other first, so a difference between them shows up
        // even in the case whose outcome is left open.
        EXPECT_EQ(from_walk, hits_from_mcp(dir));
        // (What git's diff says of a submodule is git's own business; only agreement counts.)
        if (std::string(c.name) != "submodule with an untracked file") {
            EXPECT_EQ(from_walk, c.expected);
        }
    }
}

TEST(GitProvider, CommitRangeAndAgreementWithMcp) {
    TempDir dir;
    make_git_repo(dir);
    sh(dir, std::string("echo b >> lib/src/a.c && ") + GIT + " commit -qam two");
    sh(dir, std::string("echo p >> other/src/o.c && ") + GIT + " commit -qam three");
    sh(dir, "echo w >> web/src/w.ts");  // not committed: no part of the range
    // HEAD~2 is the first commit, so the range covers the edits to lib and other. web appears as
    // DependencyDirty and not as changed in git, because its own edit is uncommitted; if the
    // working tree leaked in, this entry would differ.
    Hits range{{"lib", "Changed in git (1 file)"},
               {"other", "Changed in git (1 file)"},
               {"web", "DependencyDirty"},
               {"app", "DependencyDirty"}};
    EXPECT_EQ(hits(dir, {"--git-base", "HEAD~2", "--git-head", "HEAD"}), range);

    EXPECT_EQ(hits_from_mcp(dir, {{"provider", "git"}, {"base", "HEAD~2"}, {"head", "HEAD"}}), range);
}

TEST(GitProvider, ErrorsSayWhatIsWrong) {
    TempDir plain;
    make_repo(plain, {{"a", R"({"name":"a","tasks":[{"name":"build","script":"true"}]})"}});
    auto outside = run_trelv({"--state-provider", "git", ":build"}, {plain.path()});
    // A missing git repository is a state error with status 1 and no fallback to the other
    // provider; the message just names it.
    EXPECT_EQ(outside.status, 1);
    EXPECT_EQ(outside.err,
              "Error: State error: Git provider requires a git repository. Use 'naive' for timestamp-based "
              "checking.\n");

    TempDir dir;
    make_git_repo(dir);
    auto missing =
        run_trelv({"--state-provider", "git", "--git-base", "no-such-rev", ":build"}, {dir.path()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Error: State error: git revision 'no-such-rev' does not exist\n");
    // The base looks like an option of git. It has to be refused as a revision: passed on as it
    // stands, --output=x would make git diff write a file x, which the next check looks for. The
    // form with = is used because the value itself starts with dashes.
    auto option = run_trelv({"--state-provider", "git", "--git-base=--output=x", ":build"}, {dir.path()});
    EXPECT_EQ(option.status, 1);
    EXPECT_FALSE(dir.exists("x"));

    RunOptions no_git{dir.path()};
    // With nothing to be found on PATH, git cannot be started. That gets its own message, distinct
    // from "not a git repository".
    no_git.env["PATH"] = "/nonexistent";
    auto without = run_trelv({"--state-provider", "git", ":build"}, no_git);
    EXPECT_EQ(without.status, 1);
    EXPECT_EQ(without.err,
              "Error: State error: the git command was not found; install git or use the naive provider\n");

    // A shallow clone holding two branch tips but not their common history.
    sh(dir, std::string("git checkout -qb feature && echo f >> lib/src/a.c && ") + GIT +
                " commit -qam f && git checkout -q - && echo m >> other/src/o.c && " + GIT +
                " commit -qam m");
    TempDir shallow;
    sh(shallow, "git clone -q --depth 1 --no-single-branch 'file://" + dir.path() + "' repo");
    // Both revisions exist in the clone, so this is not the missing-revision error above. What
    // cannot be found is their common ancestor, and the message has to tell the user how to get
    // it.
    auto cut =
        run_trelv({"--state-provider", "git", "--git-base", "origin/feature", "--git-head", "HEAD", ":build"},
                  {shallow / "repo"});
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("shallow clone; fetch more history"), std::string::npos) << cut.err;
}

}  // namespace
}  // namespace trelvanic::testing

namespace trelvanic::testing {
namespace {

// --affected finds its base as a CI job or a laptop has it: the variables, then the
// remote's default branch, main and master; where none is there it says what it tried.
TEST(Affected, FindsItsBaseOrSaysWhatItTried) {
    TempDir dir;
    make_repo(dir,
              {{"lib", R"({"name":"lib","tasks":[{"name":"build","script":"true"}]})"},
               {"app", R"({"name":"app","tasks":[{"name":"build","script":"true","deps":["lib:build"]}]})"}});
    sh(dir, std::string("git init -q -b master && git add -A && ") + GIT + " commit -qm one");
    dir.write("app/x.txt", "x");
    const std::map<std::string, std::optional<std::string>> clean = {{"TRELV_BASE", std::nullopt},
                                                                     {"GITHUB_BASE_REF", std::nullopt}};
    auto affected = [&](const TempDir& at, std::map<std::string, std::optional<std::string>> env) {
        for (const auto& [k, v] : clean) env.emplace(k, v);
        return run_trelv({"-n", "-v", "--affected", "build"}, {at.path(), "", env});
    };
    // A repository whose branch is master.
    RunResult master = affected(dir, {});
    ASSERT_EQ(master.status, 0) << master.err;
    EXPECT_NE(master.out.find("--affected compares with master\nMatched 1 task(s)\n"), std::string::npos)
        << master.out;
    // A base that is not there: what was tried, and how to set one.
    RunResult missing = affected(dir, {{"TRELV_BASE", "develop"}});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(
        missing.err,
        "Error: Configuration error in --affected: no base to compare with: TRELV_BASE 'develop' names no "
        "commit here\nHint: set TRELV_BASE to the branch or commit to compare with "
        "(TRELV_BASE=origin/develop trelv --affected ...)\n");
    sh(dir, "git branch -q -m trunk");
    RunResult none = affected(dir, {{"GITHUB_BASE_REF", "release"}});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no base to compare with: 'release', 'origin/release', 'origin/HEAD', 'main' and "
                            "'master' name no commit here\n"),
              std::string::npos)
        << none.err;
    RunResult pull_request = affected(dir, {{"GITHUB_BASE_REF", "trunk"}});
    EXPECT_NE(pull_request.out.find("--affected compares with trunk\n"), std::string::npos)
        << pull_request.out;
    // A shallow clone says so.
    TempDir clones;
    sh(clones, "git clone -q --depth 1 --branch trunk 'file://" + dir.path() + "' shallow");
    RunResult shallow =
        run_trelv({"-n", "--affected", "build"},
                  {clones / "shallow", "", {{"TRELV_BASE", "v0"}, {"GITHUB_BASE_REF", std::nullopt}}});
    EXPECT_EQ(shallow.status, 1);
    EXPECT_NE(shallow.err.find("Hint: this is a shallow clone"), std::string::npos) << shallow.err;
    // Outside git.
    TempDir plain;
    make_repo(plain, {{"lib", R"({"name":"lib","tasks":[{"name":"build","script":"true"}]})"}});
    RunResult outside = affected(plain, {});
    EXPECT_EQ(outside.status, 1);
    EXPECT_NE(outside.err.find("is not in a git work tree"), std::string::npos) << outside.err;
}

}  // namespace
}  // namespace trelvanic::testing
