#include "cache/task_key.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>

#include "base/codec.hpp"
#include "base/sha256.hpp"

namespace trelvanic::cache {

namespace {

// Each part is written with its length (or count) in front, so that no two different
// key parts encode alike.
struct Encoder {
    std::string out;
    void number(std::uint64_t v) { codec::put_u64(out, v); }
    void text(std::string_view s) { codec::put_string(out, s); }
    void inputs(const std::vector<KeyInput>& list) {
        std::vector<const KeyInput*> sorted;
        sorted.reserve(list.size());
        for (const auto& input : list) sorted.push_back(&input);
        auto by_path = [](const KeyInput* a, const KeyInput* b) { return a->path < b->path; };
        if (!std::is_sorted(sorted.begin(), sorted.end(), by_path))
            std::sort(sorted.begin(), sorted.end(), by_path);
        number(list.size());
        for (const auto* input : sorted) {
            text(input->path);
            text(input->digest.hash);
            number(input->digest.size);
            number(input->digest.executable ? 1 : 0);
        }
    }
    void env(std::vector<std::pair<std::string, std::optional<std::string>>> list) {
        std::sort(list.begin(), list.end());
        number(list.size());
        for (const auto& [name, value] : list) {
            text(name);
            number(value ? 1 : 0);
            if (value) text(*value);
        }
    }
};

}  // namespace

std::optional<std::string> task_key(const KeyParts& parts) {
    Encoder e;
    e.text("trelv-task-key");
    e.number(KEY_FORMAT_VERSION);
    e.text(parts.package_path);
    e.text(parts.task);
    e.text(parts.script);
    std::vector<std::string> outputs = parts.outputs;
    std::sort(outputs.begin(), outputs.end());
    e.number(outputs.size());
    for (const auto& glob : outputs) e.text(glob);
    e.inputs(parts.inputs);
    e.env(parts.env);
    e.inputs(parts.global_inputs);
    e.env(parts.global_env);
    e.text(parts.platform);
    std::vector<std::string> deps = parts.dep_keys;
    std::sort(deps.begin(), deps.end());
    e.number(deps.size());
    for (const auto& key : deps) e.text(key);
    return sha256::hex_of(e.out);
}

std::string platform_name() {
    struct utsname u {};
    if (uname(&u) != 0) return "unknown";
    std::string os = u.sysname;
    std::transform(os.begin(), os.end(), os.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return os + "-" + u.machine;
}

}  // namespace trelvanic::cache
