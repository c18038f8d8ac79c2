#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cache/digest_index.hpp"

// A task's cache key: SHA-256 over a versioned, length-prefixed encoding of
// everything its result depends on, so that two runs agree on the key exactly when
// they would run the same script on the same inputs.
namespace trelvanic::cache {

// Bumped whenever the encoding or what goes into it changes.
inline constexpr std::uint64_t KEY_FORMAT_VERSION = 2;

struct KeyInput {
    std::string path;  // relative to the package ("/" first: to the repository root)
    FileDigest digest;
};

struct KeyParts {
    std::string package_path;  // the package's directory below the root
    std::string task;
    std::string script;
    // Its output globs: an entry stored for other outputs (fewer files) is no entry of it.
    std::vector<std::string> outputs;  // any order: sorted when encoded
    std::vector<KeyInput> inputs;      // any order: sorted by path when encoded
    // Declared variables and their values (nullopt: unset, which differs from empty).
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::vector<KeyInput> global_inputs;
    std::vector<std::pair<std::string, std::optional<std::string>>> global_env;
    std::string platform;               // "linux-x86_64"
    std::vector<std::string> dep_keys;  // the keys of the tasks it depends on, in any order
};

// 64 lowercase hex digits; nullopt when the digest library failed.
std::optional<std::string> task_key(const KeyParts& parts);

// This machine's OS and architecture, as keys name them ("linux-x86_64").
std::string platform_name();

}  // namespace trelvanic::cache
