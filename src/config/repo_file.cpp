#include "config/repo_file.hpp"

#include <algorithm>

#include "base/logging.hpp"
#include "base/text.hpp"
#include "fs/file.hpp"
#include "json/reader.hpp"

namespace trelvanic::config {

Result<nlohmann::json> read_json_file(const std::string& path) {
    TRY_ASSIGN(text, from_io(fs::read_text_file(path)));
    auto value = json::parse(text);
    if (!value) return std::unexpected(RunnerError::json(path, value.error().message()));
    return std::move(*value);
}

void warn_unknown_keys(const nlohmann::json& object, std::initializer_list<std::string_view> known,
                       const std::string& path) {
    // nlohmann::json objects iterate in ascending key order.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (std::find(known.begin(), known.end(), it.key()) == known.end()) {
            logging::log(logging::Target::Config, logging::Level::Warn, "Unknown field '{}' in {}", it.key(),
                         text::decode_lossy(path));
        }
    }
}

Result<Repo> load_repo_file(const std::string& path) {
    TRY_ASSIGN(value, read_json_file(path));
    const auto& v = value;
    auto fail = [&](const char* text) { return std::unexpected(RunnerError::config(path, text)); };
    if (!v.is_object()) return fail("root must be an object");
    auto name = v.find("name");
    if (name == v.end()) return fail("missing required field 'name'");
    if (!name->is_string()) return fail("field 'name' must be a string");
    if (auto p = v.find("path"); p != v.end() && !p->is_string())
        return fail("field 'path' must be a string");
    warn_unknown_keys(v, {"$schema", "name", "path"}, path);
    auto repo = repo_from_json(v);
    if (!repo) return std::unexpected(RunnerError::json(path, repo.error()));
    return std::move(*repo);
}

}  // namespace trelvanic::config
