// End-to-end tests of --graph: DOT, JSON, SVG through the Graphviz library, and the
// README's picture of the examples kept current.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "support/fixture.hpp"

namespace trelvanic::testing {
namespace {

using nlohmann::json;

// Graphviz keeps font caches to the end: not leaks of ours.
RunOptions in(const TempDir& dir) {
    // The variable is read by the leak checker's runtime, so it has no effect on a program built
    // without one.
    return {
        dir.path(),
        "",
        {{"LSAN_OPTIONS", std::string("suppressions=") + TRELV_SOURCE_DIR + "/tests/lsan-graphviz.supp"}}};
}

bool graphviz_present() {
    // Looks at the same fixed path that the DOT test runs, so a dot installed elsewhere counts as
    // absent.
    return std::filesystem::exists("/usr/bin/dot");
}

class Graph : public ::testing::Test {
  protected:
    void SetUp() override {
        make_repo(dir_, {{"core", R"({"name":"core","tasks":[{"name":"build","script":"true"}]})"},
                         {"web", R"({"name":"web","tasks":[
                             {"name":"build","script":"true","deps":["core:build"]},
                             {"name":"lint","script":"true","always_run":true},
                             {"name":"test","script":"true","deps":["web:build","web:lint"]}]})"}});
        // Builds core alone, so the graphs have an up-to-date task beside those of web that have
        // never run. A fatal failure in SetUp keeps the test body from running.
        ASSERT_EQ(run_trelv({"core:build"}, {dir_.path()}).status, 0);
    }
    TempDir dir_;
};

TEST_F(Graph, DotMarksWhatWouldRunAndParsesWithGraphviz) {
    auto r = run_trelv({"--graph", "web:test"}, in(dir_));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string& dot = r.out;
    EXPECT_NE(dot.find(R"("core:build" [style="rounded"];)"), std::string::npos) << dot;  // up to date
    // A fill marks a task that would run, and peripheries=2 adds the second outline of an
    // always_run task. core:build has neither, since SetUp built it.
    EXPECT_NE(dot.find(R"("web:build" [style="rounded,filled", fillcolor="#fcd34d"];)"), std::string::npos);
    EXPECT_NE(dot.find(R"("web:lint" [style="rounded,filled", fillcolor="#fcd34d", peripheries=2];)"),
              std::string::npos);
    // Arrows point from a task to what it depends on, not in the order of execution.
    for (const char* edge : {R"("web:test" -> "web:build";)", R"("web:test" -> "web:lint";)",
                             R"("web:build" -> "core:build";)"}) {
        EXPECT_NE(dot.find(edge), std::string::npos) << edge;
    }
    EXPECT_NE(dot.find("cluster_legend"), std::string::npos);
    // The text checks above need no Graphviz and have already run by now; only feeding the file to
    // dot can be skipped.
    SKIP_UNLESS_PRESENT(graphviz_present(), "Graphviz's dot");
    dir_.write("g.dot", dot);
    EXPECT_EQ(std::system(("/usr/bin/dot -Tplain '" + (dir_ / "g.dot") + "' > /dev/null").c_str()), 0);
}

TEST_F(Graph, JsonPackagesAndRefusals) {
    // The file name is taken relative to the working directory. Its ending chooses the format,
    // which is why the .txt name further down is refused.
    ASSERT_EQ(run_trelv({"--graph=g.json", ":test"}, in(dir_)).status, 0);
    json g = json::parse(dir_.read("g.json"));
    EXPECT_EQ(g["of"], "tasks");
    std::set<std::string> ids;
    for (const auto& n : g["nodes"]) ids.insert(n["id"]);
    // Only the test task was asked for; the other three are in the graph because it depends on
    // them, core:build by way of web:build.
    EXPECT_EQ(ids, (std::set<std::string>{"core:build", "web:build", "web:lint", "web:test"}));
    EXPECT_EQ(g["edges"].size(), 3u);

    auto packages = run_trelv({"--graph", "--inspect"}, in(dir_));
    EXPECT_EQ(packages.status, 0);
    // With --inspect the nodes are packages. The edge web -> core follows from web:build depending
    // on core:build.
    EXPECT_NE(packages.out.find(R"("web" -> "core";)"), std::string::npos) << packages.out;
    EXPECT_NE(packages.out.find(R"("core" [style="rounded"];)"), std::string::npos);

    auto bad = run_trelv({"--graph=g.txt", "web:test"}, in(dir_));
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("ending in .dot, .json, .svg or .png"), std::string::npos) << bad.err;
    // An unsupported file ending fails with 1 once the command is under way, while two modes that
    // exclude each other are a usage error, 2.
    EXPECT_EQ(run_trelv({"--graph", "--list"}, in(dir_)).status, 2);
    EXPECT_FALSE(dir_.exists(".trelvanic/runs"));
}

TEST_F(Graph, SvgShowsEveryTaskByName) {
    SKIP_UNLESS_PRESENT(graphviz_present(), "Graphviz");
    auto r = run_trelv({"--graph=g.svg", ":test"}, in(dir_));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string svg = dir_.read("g.svg");
    std::set<std::string> texts;
    // Matches text elements without nested markup and captures their content, so labels are found
    // wherever the layout puts them.
    std::regex text(R"(<text[^>]*>([^<]*)</text>)");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), text); it != std::sregex_iterator(); ++it)
        texts.insert((*it)[1]);
    // The last two names are no tasks but labels of the legend.
    for (const char* name : {"core:build", "web:build", "web:lint", "web:test", "up to date", "always runs"})
        EXPECT_TRUE(texts.contains(name)) << name;
}

TEST(GraphPicture, TheReadmePictureOfTheExamplesIsCurrent) {
    SKIP_UNLESS_PRESENT(graphviz_present(), "Graphviz");
    TempDir dir;
    std::filesystem::copy(std::string(TRELV_SOURCE_DIR) + "/examples", dir.path(),
                          std::filesystem::copy_options::recursive);
    // Records left in examples by earlier runs would be copied along and change which tasks are
    // drawn as up to date, so the picture is made from a state in which nothing has been built.
    std::filesystem::remove_all(dir / ".trelvanic");
    auto r = run_trelv({"--graph=graph.svg", ":build", ":test"}, in(dir));
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream kept(std::string(TRELV_SOURCE_DIR) + "/docs/examples-graph.svg");
    // The extra parentheses around the first argument keep the line from being parsed as a
    // function declaration. A file that cannot be opened reads as empty text and so fails the
    // comparison.
    std::string expected((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_EQ(dir.read("graph.svg"), expected) << "docs/examples-graph.svg is stale: make it again with "
                                                  "`trelv --graph=../docs/examples-graph.svg :build "
                                                  ":test` in a fresh copy of examples/";
}

}  // namespace
}  // namespace trelvanic::testing

namespace trelvanic::testing {
namespace {

TEST(GraphEdges, ImpliedEdgesAreLeftOutUnlessAllAreAskedFor) {
    TempDir dir;
    // top needs mid and base, mid needs base: top -> base is implied by top -> mid -> base.
    make_repo(dir, {{"p", R"({"name":"p","tasks":[{"name":"base","script":"true"},
                        {"name":"mid","script":"true","deps":["base"]},
                        {"name":"side","script":"true","deps":["base"]},
                        {"name":"top","script":"true","deps":["mid","base","side"]}]})"}});
    auto reduced = run_trelv({"--graph", "p:top"}, in(dir));
    ASSERT_EQ(reduced.status, 0) << reduced.err;
    EXPECT_EQ(reduced.out.find(R"("p:top" -> "p:base";)"), std::string::npos) << reduced.out;
    for (const char* edge : {R"("p:top" -> "p:mid";)", R"("p:top" -> "p:side";)", R"("p:mid" -> "p:base";)",
                             R"("p:side" -> "p:base";)"})
        EXPECT_NE(reduced.out.find(edge), std::string::npos) << edge;
    EXPECT_NE(reduced.out.find("1 arrow(s) implied by others left out (--graph-edges all draws them)"),
              std::string::npos);
    auto all = run_trelv({"--graph", "--graph-edges", "all", "p:top"}, in(dir));
    EXPECT_NE(all.out.find(R"("p:top" -> "p:base";)"), std::string::npos) << all.out;
    EXPECT_EQ(all.out.find("implied by others"), std::string::npos);
    ASSERT_EQ(run_trelv({"--graph=g.json", "p:top"}, in(dir)).status, 0);
    json g = json::parse(dir.read("g.json"));
    EXPECT_EQ(g["edges"].size(), 4u);
    EXPECT_EQ(g["implied_edges_left_out"], 1);
    EXPECT_EQ(run_trelv({"--graph-edges", "all", "p:top"}, in(dir)).status, 2);
}

}  // namespace
}  // namespace trelvanic::testing
