#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "model/error.hpp"

// The task graph (or the package graph) as a picture: Graphviz DOT, a JSON document of
// nodes and edges, or SVG and PNG laid out by the Graphviz library.
namespace trelvanic::graph {

struct Node {
    std::string id;       // "package:task", or the package's name
    std::string package;  // whose it is
    bool would_run = false;
    bool always_run = false;
};

struct Graph {
    bool of_packages = false;  // packages and their dependencies instead of tasks
    bool marked = false;       // change detection said which would run
    std::vector<Node> nodes;
    // (from, to): `from` needs `to`.
    std::vector<std::pair<std::size_t, std::size_t>> edges;
    // How many edges `reduce` left out (each one implied by a path through others).
    std::size_t implied_edges = 0;
    bool reduced = false;
};

// The transitive reduction: drops every edge from a node to one it also reaches
// through another of its edges, so that what is left carries the order and nothing
// else. A graph with a cycle, or of more than 16,384 nodes, is left as it is.
void reduce(Graph& graph);

// DOT: boxes named by id, filled when they would run, outlined when up to date, with a
// double border when they always run, and a legend saying so (and, for a reduced
// graph, that arrows implied by others are left out).
std::string to_dot(const Graph& graph);

// {"edges": [{"from", "to"}], "nodes": [{"always_run", "id", "package", "would_run"}],
//  "of": "tasks" | "packages"}
nlohmann::json to_json(const Graph& graph);

// Where the picture goes: "-" (standard output, DOT) or a file whose name ends in
// .dot, .json, .svg or .png; the error names the accepted endings.
enum class Format { Dot, Json, Svg, Png };
Result<Format> format_of(const std::string& path);

// Writes the graph to `path` in its format (SVG and PNG through the Graphviz library,
// loaded when first needed).
Result<void> write(const Graph& graph, const std::string& path);

}  // namespace trelvanic::graph
