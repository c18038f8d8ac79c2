#pragma once

#include <array>
#include <string_view>

// Where trelv looks in a repository and where it keeps its own files: the directories
// its walks never enter (dependencies, build output, tool caches) and its state
// directory under the root.
namespace trelvanic::layout {

inline constexpr std::array<std::string_view, 12> SKIP_DIRS{"node_modules", "vendor",      "_build", ".git",
                                                            "_opam",        "target",      "dist",   "build",
                                                            ".cargo",       "__pycache__", ".venv",  "venv"};
inline constexpr std::string_view STATE_DIR = ".trelvanic";

// Whether a directory of this name is never searched for packages or counted.
bool is_skip_dir(std::string_view name);

// Whether a root-relative path is the state directory or lies below it.
bool in_state_dir(std::string_view rel);

}  // namespace trelvanic::layout
