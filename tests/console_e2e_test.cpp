// End-to-end tests of what the console says beyond the run itself: the status line
// on a terminal, hints after mistakes and warnings for what is ignored.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/fixture.hpp"

namespace trelvanic::testing {
namespace {

constexpr std::string_view ERASE = "\r\x1b[K";

// 40 packages whose builds take 50 to 200 ms.
std::map<std::string, std::string> forty_builds() {
    std::map<std::string, std::string> specs;
    for (int p = 0; p < 40; ++p) {
        std::string name = "p" + std::to_string(p);
        specs[name] = R"({"name":")" + name + R"(","tasks":[{"name":"build","script":"sleep 0.)" +
                      std::to_string(p % 4 * 5 + 5) + R"(; echo built )" + name + R"("}]})";
    }
    return specs;
}

// The status lines drawn in `out`: what follows each erase up to the next one, when it
// holds no line feed.
std::vector<std::string> status_frames(const std::string& out) {
    std::vector<std::string> frames;
    for (std::size_t at = out.find(ERASE); at != std::string::npos;) {
        std::size_t from = at + ERASE.size();
        std::size_t next = out.find(ERASE, from);
        std::string piece = out.substr(from, next == std::string::npos ? std::string::npos : next - from);
        if (!piece.empty() && piece.find('\n') == std::string::npos) frames.push_back(piece);
        at = next;
    }
    return frames;
}

TEST(StatusLine, ShownOnATerminalDuringTheRunAndGoneAtTheEnd) {
    TempDir dir;
    make_repo(dir, forty_builds());
    RunResult r =
        run_trelv_on_terminal({"--force", "-j", "4", ":build"}, {dir.path(), "", {{"NO_COLOR", ""}}}, 60);
    ASSERT_EQ(r.status, 0) << r.out;
    auto frames = status_frames(r.out);
    ASSERT_GE(frames.size(), 40u) << r.out;
    const std::regex shape(
        R"(\[(\d+)/40\]( p\d+:build \((\d+ms|\d+\.\ds)\)(, p\d+:build \((\d+ms|\d+\.\ds)\))*)?.*)");
    std::size_t most_running = 0;
    for (const auto& f : frames) {
        EXPECT_LE(f.size(), 59u) << f;  // cut one column short of the width
        EXPECT_TRUE(std::regex_match(f, shape)) << f;
        std::size_t running = 0;
        for (std::size_t at = f.find(":build"); at != std::string::npos; at = f.find(":build", at + 1))
            ++running;
        most_running = std::max(most_running, running);
    }
    EXPECT_GE(most_running, 2u) << "tasks side by side";
    // The last frame counts every task, and it is erased before the summary.
    EXPECT_EQ(frames.back().substr(0, 7), "[40/40]");
    std::size_t summary = r.out.find("Summary");
    ASSERT_NE(summary, std::string::npos);
    EXPECT_EQ(r.out.rfind(ERASE), r.out.rfind(ERASE, summary));
    EXPECT_EQ(r.out.find("\x1b[K", r.out.rfind(ERASE) + ERASE.size()), std::string::npos);
    // Every task line is whole: the line is erased before it, never leaving a fragment.
    for (int p = 0; p < 40; ++p) {
        std::string label = "p" + std::to_string(p) + ":build";
        std::size_t at =
            r.out.find(label + std::string(10 - label.size(), ' ') + "| built p" + std::to_string(p) + "\n");
        ASSERT_NE(at, std::string::npos) << label;
        EXPECT_TRUE(r.out[at - 1] == '\n' || r.out.substr(at - ERASE.size(), ERASE.size()) == ERASE) << label;
    }
}

TEST(StatusLine, AbsentInAPipeWithStatusNeverGroupedOrADumbTerminal) {
    TempDir dir;
    make_repo(dir, forty_builds());
    RunResult piped = run_trelv({"--force", "-j", "4", ":build"}, {dir.path()});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out.find('\r'), std::string::npos);
    EXPECT_EQ(piped.err.find('\r'), std::string::npos);
    const std::pair<std::vector<std::string>, std::map<std::string, std::optional<std::string>>> cases[] = {
        {{"--status", "never"}, {}},
        {{"--output", "grouped"}, {}},
        {{}, {{"TERM", "dumb"}}},
    };
    for (const auto& [extra, env] : cases) {
        std::vector<std::string> args = {"--force", "-j", "4", ":build"};
        args.insert(args.begin(), extra.begin(), extra.end());
        SCOPED_TRACE(args[0]);
        RunResult r = run_trelv_on_terminal(args, {dir.path(), "", env});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find("\x1b[K"), std::string::npos) << r.out;
    }
    RunResult bad = run_trelv({"--status", "sometimes", ":build"}, {dir.path()});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("invalid status mode: sometimes"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace trelvanic::testing

namespace trelvanic::testing {
namespace {

// Each mistake with the lines it must bring on standard error, in order, and its status.
struct Mistake {
    std::vector<std::string> args;
    std::vector<std::string> said;
    int status;
};

void expect_lines_in_order(const std::string& err, const std::vector<std::string>& lines) {
    std::size_t at = 0;
    for (const auto& line : lines) {
        std::size_t found = err.find(line + "\n", at);
        ASSERT_NE(found, std::string::npos) << "missing: " << line << "\nin:\n" << err;
        EXPECT_TRUE(found == 0 || err[found - 1] == '\n') << line;
        at = found + line.size();
    }
}

TEST(Hints, MistakesGetTheCloseNamesOfTheRepository) {
    TempDir dir;
    make_repo(
        dir,
        {{"util",
          R"({"name":"util","tasks":[{"name":"build","script":"true"},{"name":"test","script":"true"}]})"},
         {"apps/web", R"({"name":"web","tasks":[{"name":"build","script":"true","deps":["utill:build"]}]})"},
         {"apps/api", R"({"name":"api","tasks":[{"name":"build","script":"true","deps":["biuld"]}]})"},
         {"apps/app",
          R"({"name":"app","tasks":[{"name":"build","script":"echo RAN","deps":["util:biuld"]}]})"}});
    const Mistake cases[] = {
        {{":biuld"},
         {"Error: No runnable tasks matched the given criteria", "Hint: did you mean ':build'?"},
         1},
        {{"TEST"}, {"Error: No runnable tasks matched the given criteria", "Hint: did you mean 'test'?"}, 1},
        {{":deploy"}, {"Error: No runnable tasks matched the given criteria"}, 1},
        {{"nosuch:build"}, {"Error: Task 'build' not found in package 'nosuch'"}, 1},
        {{"utill:build"},
         {"Error: Task 'build' not found in package 'utill'",
          "Hint: no package is named 'utill' (did you mean 'util'?)"},
         1},
        {{"util:tset"},
         {"Error: Task 'tset' not found in package 'util'", "Hint: did you mean 'util:test'?"},
         1},
        {{"util:deploy"}, {"Error: Task 'deploy' not found in package 'util'"}, 1},
        {{"web:build"},
         {"Error: Package 'utill' not found",
          "Hint: 'web:build' in apps/web/trelv.json depends on 'utill:build': no package is named 'utill' "
          "(did you mean "
          "'util'?)"},
         1},
        {{"api:build"},
         {"Error: Task 'biuld' not found in package 'api'",
          "Hint: 'api:build' in apps/api/trelv.json depends on 'biuld': no package has a task 'biuld' (did "
          "you mean "
          "'build'?)"},
         1},
        {{"app:build"},
         {"Error: Task 'biuld' not found in package 'util'",
          "Hint: 'app:build' in apps/app/trelv.json depends on 'util:biuld': package 'util' has no task "
          "'biuld' "
          "(did you mean 'build'?)"},
         1},
        {{"--color", "yes", ":build"},
         {"--color: invalid color mode: yes (expected auto, never or always)"},
         2},
        {{"--output", "groupd", ":build"},
         {"--output: invalid output mode: groupd (expected prefixed or grouped)",
          "Hint: did you mean 'grouped'?"},
         2},
        {{"--output", "grupd", ":build"},
         {"--output: invalid output mode: grupd (expected prefixed or grouped)",
          "Hint: did you mean 'grouped'?"},
         2},
        {{"--state-provider", "gti", ":build"},
         {"--state-provider: invalid state provider: gti (expected naive or git)",
          "Hint: did you mean 'git'?"},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        RunResult r = run_trelv(c.args, {dir.path()});
        EXPECT_EQ(r.status, c.status) << r.err;
        expect_lines_in_order(r.err, c.said);
        if (c.said.size() == 1) {
            EXPECT_EQ(r.err.find("Hint:"), std::string::npos) << r.err;
        }
    }
}

}  // namespace
}  // namespace trelvanic::testing

namespace trelvanic::testing {
namespace {

TEST(Warnings, IgnoredMembersAreNamedWithTheirPathAndLookAlike) {
    TempDir dir;
    make_repo(
        dir,
        {{"util",
          R"({"name":"util","tasks":[{"name":"build","script":"true"},)"
          R"({"name":"test","script":"true","alwaysRun":true,"dependencies":["build"],"output":["a"],"colour":1}]})"},
         {"web", R"({"name":"web","tasks":[{"name":"build","command":"true"}]})"}},
        R"({"name":"demo","remote_cache":{"url":"http://127.0.0.1:9","timeout":5},"tasks":{"build":{"output":["dist/**"]}}})");
    std::string util = dir / "util/trelv.json", marker = dir / "trelvanic.json";
    RunResult r = run_trelv({"--no-cache", "util:build"}, {dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_lines_in_order(
        r.err,
        {
            "Warning: Unknown field 'remote_cache.timeout' in " + marker + " (did you mean 'timeout_ms'?)",
            "Warning: Unknown field 'tasks.build.output' in " + marker + " (did you mean 'outputs'?)",
        });
    for (const std::string& line : {
             "Warning: Unknown field 'tasks[1].alwaysRun' in " + util + " (did you mean 'always_run'?)",
             "Warning: Unknown field 'tasks[1].colour' in " + util,
             "Warning: Unknown field 'tasks[1].dependencies' in " + util + " (did you mean 'deps'?)",
             "Warning: Unknown field 'tasks[1].output' in " + util + " (did you mean 'outputs'?)",
             "Warning: Failed to load package spec at " + (dir / "web/trelv.json") +
                 ": Configuration error in " + (dir / "web/trelv.json") +
                 ": tasks[0] missing required field 'script' (it has 'command': did you "
                 "mean 'script'?)",
             std::string(
                 "Warning: 1 package(s) were left out because their trelv.json files are broken: see the "
                 "warnings above"),
         }) {
        EXPECT_NE(r.err.find(line + "\n"), std::string::npos) << line << "\nin:\n" << r.err;
    }
    // The count is the run's last line before its summary.
    std::size_t left_out = r.err.find("left out");
    EXPECT_EQ(r.err.find("Warning:", left_out), std::string::npos) << r.err;

    // A follow-up error points at the warnings.
    RunResult follow = run_trelv({"--no-cache", "web:build"}, {dir.path()});
    EXPECT_EQ(follow.status, 1);
    expect_lines_in_order(follow.err, {"Error: Task 'build' not found in package 'web'",
                                       "Hint: 1 package(s) were left out because their trelv.json files are "
                                       "broken: see the warnings above"});

    // --strict and "strict": true make the warnings an error before anything runs.
    RunResult strict = run_trelv({"--strict", "--no-cache", "util:build"}, {dir.path()});
    EXPECT_EQ(strict.status, 1);
    EXPECT_EQ(strict.out.find("Running tasks"), std::string::npos) << strict.out;
    EXPECT_NE(strict.err.find("Error: Configuration error in " + marker +
                              ": 7 warning(s) above, which --strict makes errors\n"),
              std::string::npos)
        << strict.err;
    dir.write("trelvanic.json", R"({"name":"demo","strict":true})");
    RunResult file_strict = run_trelv({"--list"}, {dir.path()});
    EXPECT_EQ(file_strict.status, 1);
    EXPECT_NE(file_strict.err.find("which \"strict\": true makes errors\n"), std::string::npos)
        << file_strict.err;
    dir.write("web/trelv.json", R"({"name":"web","tasks":[{"name":"build","script":"true"}]})");
    dir.write("util/trelv.json", R"({"name":"util","tasks":[{"name":"build","script":"true"}]})");
    RunResult clean = run_trelv({"--no-cache", "util:build"}, {dir.path()});
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.err, "");
}

}  // namespace
}  // namespace trelvanic::testing

namespace trelvanic::testing {
namespace {

// Names are data on a terminal too: control sequences in package, task and key names
// (the clipboard's OSC 52, clear-screen) come out escaped in every line trelv prints,
// and JSON output keeps them as JSON does.
TEST(Escapes, ControlSequencesFromTheRepositoryNeverReachTheTerminal) {
    TempDir dir;
    const std::string osc = "\x1b]52;c;cHdu\x07", clear = "\x1b[2J";
    nlohmann::json spec = {{"name", "p" + osc},
                           {"tasks", {{{"name", "build" + clear}, {"script", "true"}, {"x" + clear, 1}}}}};
    make_repo(dir, {{"p", spec.dump()}});
    std::vector<std::vector<std::string>> calls = {{"--list"},
                                                   {"--inspect"},
                                                   {":build" + clear},
                                                   {"p" + osc + ":nope"},
                                                   {"-n", "--explain", ":build" + clear}};
    for (const auto& args : calls) {
        SCOPED_TRACE(args.back());
        RunResult r = run_trelv(args, {dir.path(), "", {{"NO_COLOR", "1"}}});
        EXPECT_EQ((r.out + r.err).find('\x1b'), std::string::npos) << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find('\x07'), std::string::npos) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find("\\x1b"), std::string::npos) << r.out << r.err;
    }
    RunResult json = run_trelv({"--list", "--json"}, {dir.path()});
    EXPECT_NE(json.out.find("\\u001b]52"), std::string::npos) << json.out;
}

}  // namespace
}  // namespace trelvanic::testing
