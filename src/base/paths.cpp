#include "base/paths.hpp"

namespace trelvanic::paths {

bool path_contains(std::string_view dir, std::string_view file) {
    if (dir.empty()) return true;
    // The "/" test keeps "a/bc" out of "a/b".
    return file == dir || (file.size() > dir.size() && file.starts_with(dir) && file[dir.size()] == '/');
}

bool counts_for_package(std::string_view dir, std::string_view file) {
    return counts_as_package_file(file.substr(file.find_last_of('/') + 1)) && path_contains(dir, file);
}

}  // namespace trelvanic::paths
