// End-to-end tests of the remote cache against a real server (Debian's nginx with
// WebDAV PUT) and against listeners that misbehave on purpose.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "cache/action_result.hpp"
#include "support/fixture.hpp"
#include "support/servers.hpp"

namespace trelvanic::testing {
namespace {

namespace stdfs = std::filesystem;

const std::string TOKEN = "s3cr3t-t0ken";

const std::map<std::string, std::string> SPECS = {
    {"a", R"({"name":"a","tasks":[{"name":"build","outputs":["out/**"],
        "script":"mkdir -p out && echo made a > out/a.txt && echo built a"}]})"},
    {"b", R"({"name":"b","tasks":[{"name":"build","outputs":["out/**"],"deps":["a:build"],
        "script":"mkdir -p out && cat ../a/out/a.txt > out/b.txt && echo built b"}]})"},
};

// A repository whose marker names the remote cache (short timeouts, so that a server
// that hangs is given up quickly).
void repo_with_remote(const TempDir& dir, const std::string& url, bool read_only = false) {
    make_repo(dir, SPECS,
              R"({"name":"demo","remote_cache":{"url":")" + url + R"(","read_only":)" +
                  (read_only ? "true" : "false") + R"(,"connect_timeout_ms":500,"timeout_ms":500}})");
}

RunOptions in(const std::string& cwd, const TempDir& cache) {
    return RunOptions{cwd, "", {{"TRELV_CACHE_DIR", cache.path()}, {"TRELV_REMOTE_CACHE_TOKEN", TOKEN}}};
}

std::size_t files_below(const std::string& dir) {
    std::size_t n = 0;
    if (!stdfs::exists(dir)) return 0;
    for (const auto& e : stdfs::recursive_directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
    return n;
}

std::size_t count(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(piece, at)) != std::string::npos; at += piece.size()) ++n;
    return n;
}

// A builds and uploads; B (empty local cache) restores everything from the remote and
// fills its local store; a read-only C that builds something new uploads nothing.
TEST(RemoteCache, AHitFillsTheLocalStoreAndReadOnlyWritesNothing) {
    WebDavServer server;
    SKIP_UNLESS_PRESENT(server.running(), "nginx (nginx-light)");
    TempDir a, b, c, cache_a, cache_b, cache_c;
    std::string url = server.url() + "/team";
    repo_with_remote(a, url);
    RunResult built = run_trelv({":build"}, in(a.path(), cache_a));
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_EQ(files_below(server.root() + "/team/ac"), 2u);

    repo_with_remote(b, url);
    RunResult restored = run_trelv({":build", "-v", "--explain"}, in(b.path(), cache_b));
    ASSERT_EQ(restored.status, 0) << restored.err;
    for (const char* line :
         {"a:build (remote cache, ", "b:build (remote cache, ", "Cached: 2", "built a\n",
          "a:build: cache hit (remote): ", "Remote cache: " /* the URL, never the token */})
        EXPECT_NE(restored.out.find(line), std::string::npos) << line << "\n" << restored.out;
    EXPECT_EQ(b.read("b/out/b.txt"), "made a\n");
    EXPECT_EQ(files_below(cache_b / "ac"), 2u);
    EXPECT_EQ(restored.out.find(TOKEN), std::string::npos);
    EXPECT_EQ(restored.err.find(TOKEN), std::string::npos);

    repo_with_remote(c, url, true);
    c.write("a/src/new.txt", "new\n");
    std::size_t before = files_below(server.root());
    RunResult reader = run_trelv({":build"}, in(c.path(), cache_c));
    ASSERT_EQ(reader.status, 0) << reader.err;
    EXPECT_NE(reader.out.find("built a\n"), std::string::npos) << reader.out;
    EXPECT_EQ(files_below(server.root()), before);
}

// A server that is down, answers 500, hangs or cuts a body short: one warning for the
// run, which goes on locally with the status it would have had without a remote.
TEST(RemoteCache, AFailingServerGivesOneWarningAndALocalRun) {
    BadListener hang(BadListener::Mode::Hang), cut(BadListener::Mode::CutShort),
        error(BadListener::Mode::Error);
    const std::pair<const char*, std::string> servers[] = {
        {"refused", "http://127.0.0.1:" + std::to_string(free_port())},
        {"500", error.url()},
        {"hangs", hang.url()},
        {"cut short", cut.url()},
    };
    for (const auto& [what, url] : servers) {
        SCOPED_TRACE(what);
        TempDir dir, cache;
        repo_with_remote(dir, url);
        RunResult r = run_trelv({":build", "-v"}, in(dir.path(), cache));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count(r.err, "Warning: remote cache unreachable: "), 1u) << r.err;
        EXPECT_NE(r.err.find("; running locally"), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("built b\n"), std::string::npos) << r.out;
        EXPECT_EQ(dir.read("b/out/b.txt"), "made a\n");
        EXPECT_EQ((r.out + r.err).find(TOKEN), std::string::npos);
        // A failing task fails as it would without a remote.
        dir.write("a/trelv.json",
                  R"({"name":"a","tasks":[{"name":"build","outputs":[],"script":"exit 4"}]})");
        EXPECT_EQ(run_trelv({":build"}, in(dir.path(), cache)).status, 1);
    }
}

// A blob altered on the server does not match its digest: never restored, the task runs.
// So it is with the copy an entry inlines for a small file.
TEST(RemoteCache, AnAlteredBlobIsRejectedAndTheTaskRuns) {
    WebDavServer server;
    SKIP_UNLESS_PRESENT(server.running(), "nginx (nginx-light)");
    TempDir a, b, cache_a, cache_b;
    repo_with_remote(a, server.url());
    ASSERT_EQ(run_trelv({"a:build"}, in(a.path(), cache_a)).status, 0);
    for (const auto& e : stdfs::recursive_directory_iterator(server.root() + "/cas")) {
        if (e.is_regular_file() && e.file_size() == 7)  // "made a\n"
            std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << "evil a\n";
    }
    std::size_t inlined = 0;
    for (const auto& e : stdfs::recursive_directory_iterator(server.root() + "/ac")) {
        if (!e.is_regular_file()) continue;
        std::ifstream in_file(e.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in_file)), std::istreambuf_iterator<char>());
        in_file.close();
        for (std::size_t at; (at = bytes.find("made a\n")) != std::string::npos; ++inlined)
            bytes.replace(at, 7, "evil a\n");
        std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << bytes;
    }
    EXPECT_EQ(inlined, 1u);
    repo_with_remote(b, server.url());
    RunResult r = run_trelv({"a:build"}, in(b.path(), cache_b));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Warning: a:build: remote cache entry unusable"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("built a\n"), std::string::npos) << r.out;
    EXPECT_EQ(b.read("a/out/a.txt"), "made a\n");
}

// Entries that a server, or whoever can write to it, poisoned: never restored, each a
// miss with a warning (the task runs), and nothing outside the task's outputs touched.
TEST(RemoteCache, APoisonedEntryIsNeverRestored) {
    WebDavServer server;
    SKIP_UNLESS_PRESENT(server.running(), "nginx (nginx-light)");
    TempDir a, cache_a;
    repo_with_remote(a, server.url());
    a.write("a/src/a.txt", "source\n");
    ASSERT_EQ(run_trelv({"a:build"}, in(a.path(), cache_a)).status, 0);
    std::string entry;
    for (const auto& e : stdfs::recursive_directory_iterator(server.root() + "/ac"))
        if (e.is_regular_file()) entry = e.path();
    std::ifstream in_entry(entry, std::ios::binary);
    std::string honest((std::istreambuf_iterator<char>(in_entry)), {});
    auto action = cache::decode_action_result(honest);
    ASSERT_TRUE(action && action->output_files.size() == 1);
    const cache::Digest blob = action->output_files[0].digest;  // "made a\n"
    auto with = [&](std::function<void(cache::ActionResult&)> change) {
        cache::ActionResult poisoned = *action;
        change(poisoned);
        return cache::encode(poisoned);
    };

    struct Case {
        const char* what;
        std::string bytes;
        std::string warning;
        std::function<void(const TempDir&)> prepare = {};
    };
    const Case cases[] = {
        {"the package's own file", with([&](auto& r) {
             r.output_files.insert(r.output_files.begin(), {"trelv.json", blob});
         }),
         "'trelv.json' is a repository file, which a restore never writes"},
        {"a source file", with([&](auto& r) {
             r.output_files.push_back({"src/a.txt", blob});
         }),
         "'src/a.txt' is not among the task's outputs"},
        {"through a link to another package", with([&](auto& r) {
             r.output_files.push_back({"out/ui/index.js", blob});
         }),
         "a symbolic link stands at 'out/ui'",
         [](const TempDir& b) {
             b.write("ui/index.js", "mine\n");
             b.mkdir("a/out");
             ASSERT_EQ(symlink("../../ui", (b / "a/out/ui").c_str()), 0);
         }},
        {"a failed run", with([](auto& r) { r.exit_code = 1; }), "it records exit code 1"},
        {"no file", with([](auto& r) { r.output_files.clear(); }),
         "it holds no output file, while the task declares outputs"},
        {"directories", honest + std::string("\x1a\x00", 2), "it names directories or symbolic links"},
        {"an empty body", "", "it is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir b, cache_b;
        repo_with_remote(b, server.url());
        b.write("a/src/a.txt", "source\n");
        if (c.prepare) c.prepare(b);
        std::string spec = b.read("a/trelv.json");
        std::ofstream(entry, std::ios::binary | std::ios::trunc) << c.bytes;
        RunResult r = run_trelv({"a:build"}, in(b.path(), cache_b));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Warning: a:build: "), std::string::npos) << r.err << r.out;
        EXPECT_NE(r.err.find("cache entry unusable ("), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("built a\n"), std::string::npos) << r.out;
        EXPECT_EQ(b.read("a/trelv.json"), spec);
        EXPECT_EQ(b.read("a/src/a.txt"), "source\n");
        if (b.exists("ui/index.js")) {
            EXPECT_EQ(b.read("ui/index.js"), "mine\n");
        }
    }
}

// Five independent cacheable packages, whose marker names `url` with `extra` settings.
void five_packages(const TempDir& dir, const std::string& url, const std::string& extra) {
    std::map<std::string, std::string> specs;
    for (char p = 'a'; p <= 'e'; ++p) {
        std::string name(1, p);
        specs[name] = R"({"name":")" + name + R"(","tasks":[{"name":"build","outputs":["out/**"],
            "script":"mkdir -p out && echo made > out/)" +
                      name + R"(.txt && echo built )" + name + R"("}]})";
    }
    make_repo(dir, specs, R"({"name":"demo","remote_cache":{"url":")" + url + R"(")" + extra + "}}");
}

// Servers that send too much or too slowly: what they send is bounded before and while
// it arrives, the time a run waits on them is bounded in all, and every fault counts
// toward switching them off. The run goes on locally each time.
TEST(RemoteCache, AServerIsBoundedInSizeAndTime) {
    cache::ActionResult giant;
    giant.output_files.push_back({"out/a.txt", {std::string(64, 'a'), std::int64_t{1} << 40}});
    BadListener huge(BadListener::Mode::Huge), endless(BadListener::Mode::Endless),
        trickle(BadListener::Mode::Trickle, cache::encode(giant)), slow(BadListener::Mode::Slow),
        html(BadListener::Mode::Html);
    struct Case {
        const char* what;
        std::string url;
        std::string extra;  // settings
        std::string said;   // in the one warning
    };
    const Case cases[] = {
        {"a 1 GiB action result", huge.url(), "", "larger than the 4194304 bytes allowed"},
        {"an endless action result", endless.url(), "", "larger than the 4194304 bytes allowed"},
        {"a blob declared 2^40 bytes, sent a byte a second", trickle.url(), "",
         "declares 1099511627776 bytes, more than the 1073741824 allowed"},
        {"answers after 5 s, past the budget", slow.url(), R"(,"timeout_ms":60000,"budget_ms":1500)",
         "remote cache: this run has waited on it for 1500 ms, its budget (remote_cache.budget_ms)"},
        {"a web page", html.url(), "", "with a web page"},
    };
    // Memory against a run whose server refuses every connection (a sanitizer build
    // alone takes over 100 MiB; the peak a process reports includes what its spawner held).
    TempDir quiet, quiet_cache;
    five_packages(quiet, "http://127.0.0.1:" + std::to_string(free_port()), "");
    long baseline = run_trelv({":build", "-j", "1"}, in(quiet.path(), quiet_cache)).peak_rss_kib;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir, cache;
        five_packages(dir, c.url, c.extra);
        auto started = std::chrono::steady_clock::now();
        RunResult r = run_trelv({":build", "-j", "1"}, in(dir.path(), cache));
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(count(r.err, "Warning: remote cache"), 1u) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(count(r.out, "built "), 5u) << r.out;
        // The five lookups go at once, each bounded by 4 MiB (a sanitizer's shadow
        // memory multiplies that several times).
        EXPECT_LT(r.peak_rss_kib, baseline + 160 * 1024);
        // Without the bounds: minutes (the slow server alone cost 5 s a request).
        EXPECT_LT(took, std::chrono::seconds(20));
    }
}

// An interrupt is never held up by a transfer: not by a lookup from a server that
// never answers, nor by the wait for uploads at the end (time-outs of a minute). The
// run ends at once with 130 and records nothing.
TEST(RemoteCache, AnInterruptEndsTheTransfersUnderWay) {
    BadListener hang(BadListener::Mode::Hang), uploads(BadListener::Mode::UploadsHang);
    const std::pair<const char*, const BadListener*> servers[] = {{"a lookup", &hang},
                                                                  {"the uploads", &uploads}};
    for (const auto& [what, server] : servers) {
        SCOPED_TRACE(what);
        TempDir dir, cache;
        make_repo(dir, SPECS,
                  R"({"name":"demo","remote_cache":{"url":")" + server->url() +
                      R"(","connect_timeout_ms":60000,"timeout_ms":60000,"budget_ms":60000}})");
        TrelvProcess run({"a:build"}, in(dir.path(), cache));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // waiting for an answer
        auto started = std::chrono::steady_clock::now();
        kill(-run.pid(), SIGINT);
        RunResult r = run.finish();
        EXPECT_EQ(r.status, 130) << r.out << r.err;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_FALSE(stdfs::exists(dir / ".trelvanic/task-keys"));
    }
}

// A cancelled MCP call does not wait for its uploads either: the server is free for
// the next request at once.
TEST(RemoteCache, ACancelledCallDoesNotWaitForItsUploads) {
    BadListener uploads(BadListener::Mode::UploadsHang);
    TempDir dir, cache;
    make_repo(dir, SPECS,
              R"({"name":"demo","remote_cache":{"url":")" + uploads.url() +
                  R"(","connect_timeout_ms":60000,"timeout_ms":60000,"budget_ms":60000}})");
    TrelvProcess server({"--mcp"}, in(dir.path(), cache));
    server.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_task",)"
                R"("arguments":{"task":"a:build","with_dependencies":true}}})"
                "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // built, uploading
    server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
                "\n");
    auto started = std::chrono::steady_clock::now();
    server.send(
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_packages","arguments":{}}})"
        "\n");
    std::optional<std::string> line;
    while ((line = server.read_line_within(20000)) && line->find(R"("id":2)") == std::string::npos) {
    }
    EXPECT_TRUE(line) << "no answer to the next request";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    server.finish();
}

// MCP run_task says where a cacheable task's result came from.
TEST(RemoteCache, RunTaskSaysWhetherTheTaskRanOrCameFromTheLocalOrRemoteCache) {
    WebDavServer server;
    SKIP_UNLESS_PRESENT(server.running(), "nginx (nginx-light)");
    TempDir dir, first, second;
    repo_with_remote(dir, server.url());
    auto source = [&](const TempDir& cache) {
        RunOptions options = in(dir.path(), cache);
        options.input =
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_task","arguments":{"task":"a:build"}}})"
            "\n";
        RunResult r = run_trelv({"--mcp"}, options);
        auto answer = nlohmann::json::parse(r.out.substr(0, r.out.find('\n')));
        auto doc = nlohmann::json::parse(answer["result"]["content"][0]["text"].get<std::string>());
        EXPECT_EQ(doc["stdout"], "built a\n");
        EXPECT_EQ(doc["success"], true);
        return doc["cache"].get<std::string>();
    };
    EXPECT_EQ(source(first), "ran");
    EXPECT_EQ(source(second), "remote");
    EXPECT_EQ(source(second), "local");
}

TEST(RemoteCache, CredentialsAreReadFromTheEnvironmentOnly) {
    TempDir dir;
    make_repo(dir, SPECS, R"({"name":"demo","remote_cache":{"url":"https://c.example.com","token":"x"}})");
    RunResult r = run_trelv({":build"}, {dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("remote_cache.token is not read from files"), std::string::npos) << r.err;
    make_repo(dir, SPECS, R"({"name":"demo","remote_cache":{"url":"https://u:p@c.example.com"}})");
    r = run_trelv({":build"}, {dir.path()});
    EXPECT_NE(r.err.find("remote_cache.url must not hold credentials"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("u:p@"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace trelvanic::testing

namespace trelvanic::testing {
namespace {

// `n` independent cacheable packages of three output files each, whose marker names the
// remote `url` with `extra` settings.
void packages_with_outputs(const TempDir& dir, int n, const std::string& url, const std::string& extra) {
    std::map<std::string, std::string> specs;
    for (int i = 0; i < n; ++i) {
        std::string name = "p" + std::to_string(i);
        specs[name] = R"({"name":")" + name + R"(","tasks":[{"name":"build","outputs":["out/**"],
            "script":"mkdir -p out && for f in 1 2 3; do echo )" +
                      name + R"(-$f > out/$f.txt; done; echo built )" + name + R"("}]})";
    }
    make_repo(dir, specs, R"({"name":"demo","remote_cache":{"url":")" + url + R"(")" + extra + "}}");
}

// Over a slow network every entry a plan needs is fetched together: 30 restores through
// 300 ms of round-trip time take a few round trips of waiting, within a budget that the
// same transfers summed would exceed many times over (the budget measures waiting); and
// a budget that does run out is said once, in its own words, and the run goes on.
TEST(RemoteCache, TheBudgetCountsWaitingAndEveryEntryIsFetchedTogether) {
    WebDavServer server;
    SKIP_UNLESS_PRESENT(server.running(), "nginx (nginx-light)");
    DelayProxy slow(server.port(), 300);
    SKIP_UNLESS_PRESENT(slow.running(), "python3 and ../shared/tools/delay_proxy.py");
    TempDir a, cache_a;
    packages_with_outputs(a, 30, server.url(), "");
    ASSERT_EQ(run_trelv({":build", "-j", "8"}, in(a.path(), cache_a)).status, 0);

    TempDir b, cache_b;
    packages_with_outputs(b, 30, slow.url(), R"(,"budget_ms":3000)");
    RunResult r = run_trelv({":build", "-j", "4"}, in(b.path(), cache_b));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(count(r.out, "(remote cache, "), 30u) << r.out << r.err;
    EXPECT_EQ(count(r.err, "Warning: remote cache"), 0u) << r.err;
    EXPECT_EQ(b.read("p7/out/2.txt"), "p7-2\n");

    TempDir c, cache_c;
    packages_with_outputs(c, 30, slow.url(), R"(,"budget_ms":200)");
    RunResult short_budget = run_trelv({":build", "-j", "4"}, in(c.path(), cache_c));
    EXPECT_EQ(short_budget.status, 0) << short_budget.err;
    EXPECT_EQ(count(short_budget.err, "Warning: remote cache"), 1u) << short_budget.err;
    EXPECT_NE(short_budget.err.find("this run has waited on it for 200 ms, its budget"), std::string::npos)
        << short_budget.err;
    EXPECT_EQ(count(short_budget.out, "(remote cache, "), 0u) << short_budget.out;
    EXPECT_EQ(c.read("p7/out/2.txt"), "p7-2\n");
}

// HTTP/2 over TLS, as a team's cache server speaks it: the client trusts the server's
// certificate through ca_file, never by turning verification off; without it, nothing is
// restored and the run goes on locally with one warning.
TEST(RemoteCache, HttpsWithHttp2TrustsTheCertificateNamed) {
    WebDavServer server(true);
    SKIP_UNLESS_PRESENT(server.running(), "nginx (nginx-light) and openssl");
    std::string trusted = R"(,"ca_file":")" + server.cert() + R"(")";
    TempDir a, cache_a;
    packages_with_outputs(a, 12, server.url(), trusted);
    RunResult filled = run_trelv({":build", "-j", "4"}, in(a.path(), cache_a));
    ASSERT_EQ(filled.status, 0) << filled.err;
    EXPECT_EQ(count(filled.err, "Warning:"), 0u) << filled.err;

    TempDir b, cache_b;
    packages_with_outputs(b, 12, server.url(), trusted);
    RunResult restored = run_trelv({":build", "-j", "4"}, in(b.path(), cache_b));
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(count(restored.out, "(remote cache, "), 12u) << restored.out << restored.err;
    EXPECT_EQ(b.read("p3/out/3.txt"), "p3-3\n");

    TempDir c, cache_c;
    packages_with_outputs(c, 12, server.url(), "");
    RunResult untrusted = run_trelv({":build", "-j", "4"}, in(c.path(), cache_c));
    EXPECT_EQ(untrusted.status, 0) << untrusted.err;
    EXPECT_EQ(count(untrusted.out, "(remote cache, "), 0u) << untrusted.out;
    EXPECT_EQ(count(untrusted.err, "Warning: remote cache unreachable: "), 1u) << untrusted.err;
}

}  // namespace
}  // namespace trelvanic::testing
