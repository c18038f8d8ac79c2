#include "app/graph.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "fs/file.hpp"
#include "json/writer.hpp"

namespace trelvanic::graph {

namespace {

constexpr const char* RUN_FILL = "#fcd34d";
constexpr const char* FONT = "Helvetica";

// A DOT double-quoted string.
std::string dot_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Quotes and backslashes get a backslash in front, so a"b becomes "a\"b" and cannot end
        // the string early. A newline becomes the two characters \n, and the continue keeps the
        // raw one out.
        if (c == '"' || c == '\\') out.push_back('\\');
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out.push_back(c);
    }
    return out + "\"";
}

// Without change detection each box is filled grey; with it, only boxes that would run are filled,
// in RUN_FILL. A marked node that would run and always runs gives [style="rounded,filled",
// fillcolor="#fcd34d", peripheries=2]. The values are quoted because a bare DOT word may hold
// neither a comma nor a #.
std::string node_attributes(const Graph& graph, const Node& node) {
    std::string style = "rounded";
    std::string extra;
    if (!graph.marked || node.would_run) {
        style += ",filled";
        extra += fmt::format(", fillcolor={}", dot_string(graph.marked ? RUN_FILL : "#e5e7eb"));
    }
    if (node.always_run) extra += ", peripheries=2";
    return fmt::format("[style={}{}]", dot_string(style), extra);
}

// The Graphviz library's entry points, loaded once.
struct GraphvizLibrary {
    // Graphviz's own structures pass through as void*, so its headers are not needed to build. The
    // signatures must match the C functions by hand, as the cast from dlsym checks nothing.
    void* (*context)() = nullptr;
    void* (*read)(const char*) = nullptr;
    int (*layout)(void*, void*, const char*) = nullptr;
    int (*render)(void*, void*, const char*, const char*) = nullptr;
    int (*free_layout)(void*, void*) = nullptr;
    int (*close)(void*) = nullptr;
    int (*free_context)(void*) = nullptr;
    // Non-empty when loading failed; the pointers above may then be null and must not be called.
    std::string error;
};

// The static's initialiser runs once, even with several threads calling. A failed load is kept
// too, so later calls return the same error without trying again. The libraries are never closed,
// which keeps the pointers valid.
const GraphvizLibrary& graphviz() {
    static const GraphvizLibrary library = [] {
        GraphvizLibrary lib;
        // If this first load fails, the second is skipped, so dlerror below still tells of the
        // first failure. RTLD_NOW makes unresolved symbols fail here and not in the middle of a
        // render.
        void* cgraph = dlopen("libcgraph.so.6", RTLD_NOW | RTLD_GLOBAL);
        void* gvc = cgraph != nullptr ? dlopen("libgvc.so.6", RTLD_NOW | RTLD_GLOBAL) : nullptr;
        if (gvc == nullptr) {
            // Reading dlerror also clears it, hence one call whose result is kept; null leaves the
            // message without a suffix.
            const char* why = dlerror();
            lib.error = fmt::format(
                "drawing SVG or PNG needs the Graphviz library: install Debian's package libgvc6 "
                "(libgraphviz-dev brings it too){}{}",
                why != nullptr ? ": " : "", why != nullptr ? why : "");
            return lib;
        }
        // The pointer type is deduced from the field passed in. Only the first missing symbol is
        // reported, though the remaining lookups still run.
        auto symbol = [&](void* handle, const char* name, auto& target) {
            target = reinterpret_cast<std::remove_reference_t<decltype(target)>>(dlsym(handle, name));
            if (target == nullptr && lib.error.empty())
                lib.error = fmt::format("the Graphviz library has no {}: is libgvc6 damaged?", name);
        };
        symbol(gvc, "gvContext", lib.context);
        symbol(cgraph, "agmemread", lib.read);
        symbol(gvc, "gvLayout", lib.layout);
        symbol(gvc, "gvRenderFilename", lib.render);
        symbol(gvc, "gvFreeLayout", lib.free_layout);
        symbol(cgraph, "agclose", lib.close);
        symbol(gvc, "gvFreeContext", lib.free_context);
        return lib;
    }();
    return library;
}

// Context, graph and layout are acquired in that order and released in reverse. The two status
// codes are kept until everything is freed, and only then turned into errors. Graphviz opens and
// writes the output path itself.
Result<void> render(const std::string& dot, const char* format, const std::string& path) {
    const GraphvizLibrary& gv = graphviz();
    if (!gv.error.empty()) return std::unexpected(RunnerError::io(gv.error));
    void* context = gv.context();
    if (context == nullptr) return std::unexpected(RunnerError::io("the Graphviz library did not start"));
    void* g = gv.read(dot.c_str());
    if (g == nullptr) {
        gv.free_context(context);
        return std::unexpected(RunnerError::io("the Graphviz library could not read the graph"));
    }
    int laid = gv.layout(context, g, "dot");
    // The -1 only marks that nothing was rendered; the layout error is tested first, so it never
    // shows up as a write error.
    int rendered = laid == 0 ? gv.render(context, g, format, path.c_str()) : -1;
    // Freeing the layout needs both the graph and the context, so it comes before either is
    // released.
    if (laid == 0) gv.free_layout(context, g);
    gv.close(g);
    gv.free_context(context);
    if (laid != 0)
        return std::unexpected(RunnerError::io("the Graphviz library could not lay out the graph"));
    if (rendered != 0)
        return std::unexpected(RunnerError::io(
            fmt::format("the Graphviz library could not write {} as {} (is its {} plugin installed?)", path,
                        format, format)));
    return {};
}

}  // namespace

void reduce(Graph& graph) {
    std::size_t n = graph.nodes.size();
    // The reach sets take n * n bits: past this many nodes (32 MiB of them, and far more
    // than a picture can show) the graph is drawn whole.
    constexpr std::size_t MOST_NODES = 16384;
    if (n > MOST_NODES) return;
    std::vector<std::vector<std::size_t>> out(n);
    for (const auto& [from, to] : graph.edges) out[from].push_back(to);
    // Depth-first finishing order: every node after all it needs.
    std::vector<std::size_t> order;
    std::vector<char> mark(n, 0);  // 0 new, 1 on the path, 2 finished
    for (std::size_t start = 0; start < n; ++start) {
        if (mark[start] != 0) continue;
        std::vector<std::pair<std::size_t, std::size_t>> stack{{start, 0}};
        mark[start] = 1;
        while (!stack.empty()) {
            auto& [u, next] = stack.back();
            if (next < out[u].size()) {
                std::size_t v = out[u][next++];
                if (mark[v] == 1) return;  // a cycle: nothing is implied
                if (mark[v] == 0) {
                    mark[v] = 1;
                    stack.emplace_back(v, 0);
                }
                continue;
            }
            mark[u] = 2;
            order.push_back(u);
            stack.pop_back();
        }
    }
    // What each node reaches, as bit sets, filled in finishing order.
    std::size_t words = (n + 63) / 64;
    std::vector<std::uint64_t> reach(n * words, 0);
    auto bits = [&](std::size_t u) { return reach.data() + u * words; };
    auto has = [&](std::size_t u, std::size_t v) { return (bits(u)[v / 64] >> (v % 64) & 1) != 0; };
    for (std::size_t u : order) {
        for (std::size_t v : out[u]) {
            bits(u)[v / 64] |= std::uint64_t{1} << (v % 64);
            for (std::size_t w = 0; w < words; ++w) bits(u)[w] |= bits(v)[w];
        }
    }
    std::vector<std::pair<std::size_t, std::size_t>> kept;
    for (const auto& [from, to] : graph.edges) {
        bool implied = std::any_of(out[from].begin(), out[from].end(),
                                   [&](std::size_t other) { return other != to && has(other, to); });
        if (implied) {
            ++graph.implied_edges;
        } else {
            kept.emplace_back(from, to);
        }
    }
    graph.edges = std::move(kept);
    graph.reduced = true;
}

std::string to_dot(const Graph& graph) {
    std::string out =
        fmt::format("digraph trelv {{\n  rankdir=LR;\n  node [shape=box, fontname={}];\n", dot_string(FONT));
    for (const auto& node : graph.nodes) {
        out += fmt::format("  {} {};\n", dot_string(node.id), node_attributes(graph, node));
    }
    for (const auto& [from, to] : graph.edges) {
        out += fmt::format("  {} -> {};\n", dot_string(graph.nodes[from].id), dot_string(graph.nodes[to].id));
    }
    // The legend: what filled, outlined and doubled boxes mean.
    std::string what = graph.of_packages ? "package" : "task";
    out += "  subgraph cluster_legend {\n    label=\"Legend\";\n    style=dashed;\n";
    out += fmt::format("    fontname={};\n", dot_string(FONT));
    if (graph.marked) {
        out += fmt::format("    \"legend: runs\" [label={}, style=\"rounded,filled\", fillcolor={}];\n",
                           dot_string(fmt::format("{} that would run", what)), dot_string(RUN_FILL));
        out +=
            fmt::format("    \"legend: fresh\" [label={}, style=\"rounded\"];\n", dot_string("up to date"));
    }
    if (!graph.of_packages)
        out += "    \"legend: always\" [label=\"always runs\", style=\"rounded\", peripheries=2];\n";
    out += fmt::format("    \"legend: edge from\" [label={}, shape=plaintext];\n",
                       dot_string(fmt::format("{} -> what it needs", what)));
    if (graph.reduced && graph.implied_edges > 0) {
        out += fmt::format("    \"legend: implied\" [label={}, shape=plaintext];\n",
                           dot_string(fmt::format("{} arrow(s) implied by others left out (--graph-edges all "
                                                  "draws them)",
                                                  graph.implied_edges)));
    }
    out += "  }\n}\n";
    return out;
}

nlohmann::json to_json(const Graph& graph) {
    nlohmann::json nodes = nlohmann::json::array();
    for (const auto& n : graph.nodes) {
        nlohmann::json node{{"id", n.id}, {"package", n.package}, {"always_run", n.always_run}};
        if (graph.marked) node["would_run"] = n.would_run;
        nodes.push_back(std::move(node));
    }
    nlohmann::json edges = nlohmann::json::array();
    for (const auto& [from, to] : graph.edges) {
        edges.push_back({{"from", graph.nodes[from].id}, {"to", graph.nodes[to].id}});
    }
    nlohmann::json doc{{"of", graph.of_packages ? "packages" : "tasks"},
                       {"nodes", std::move(nodes)},
                       {"edges", std::move(edges)}};
    if (graph.reduced) doc["implied_edges_left_out"] = graph.implied_edges;
    return doc;
}

Result<Format> format_of(const std::string& path) {
    // std::pair turns the literals into plain pointers, giving all four entries one type despite
    // their different lengths. The match is case-sensitive, and the path must be longer than the
    // ending: a.svg passes, .svg alone does not.
    for (auto [ending, format] : {std::pair{".dot", Format::Dot}, std::pair{".json", Format::Json},
                                  std::pair{".svg", Format::Svg}, std::pair{".png", Format::Png}}) {
        if (path.size() > std::string_view(ending).size() && path.ends_with(ending)) return format;
    }
    return std::unexpected(RunnerError::io(fmt::format(
        "cannot tell the picture's format from '{}': name a file ending in .dot, .json, .svg or .png",
        path)));
}

Result<void> write(const Graph& graph, const std::string& path) {
    TRY_ASSIGN(format, format_of(path));
    std::string text;
    switch (format) {
        case Format::Dot:
            text = to_dot(graph);
            break;
        case Format::Json:
            text = json::to_pretty(to_json(graph)) + "\n";
            break;
        case Format::Svg:
            return render(to_dot(graph), "svg", path);
        case Format::Png:
            return render(to_dot(graph), "png", path);
    }
    if (auto written = fs::write_named_file(path, text); !written)
        return std::unexpected(RunnerError::io(written.error()));
    return {};
}

}  // namespace trelvanic::graph
