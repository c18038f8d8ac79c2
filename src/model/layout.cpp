/*
 * Answers both questions by comparing strings, without looking at the disk.
 */
#include "model/layout.hpp"

#include <algorithm>

namespace trelvanic::layout {

bool is_skip_dir(std::string_view name) {
    return std::find(SKIP_DIRS.begin(), SKIP_DIRS.end(), name) != SKIP_DIRS.end();
}

bool in_state_dir(std::string_view rel) {
    // The slash test lets ".trelvanic/x" match but not ".trelvanic2".
    return rel.starts_with(STATE_DIR) && (rel.size() == STATE_DIR.size() || rel[STATE_DIR.size()] == '/');
}

}  // namespace trelvanic::layout
