/*
 * Keeps run summaries as one file per run in a directory below the state directory. Names start
 * with the UTC start time in fixed-width fields, so sorting names sorts runs by time, and neither
 * pruning nor finding the newest opens a file. Each write also removes the oldest summaries beyond
 * KEPT_SUMMARIES.
 */
#include "state/run_summaries.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <random>
#include <vector>

#include "discovery/discover.hpp"
#include "fs/file.hpp"
#include "model/layout.hpp"

namespace trelvanic::state {

namespace {

// "20261214T145000.123Z-0a1b2c.json"
bool is_summary_name(std::string_view name) {
    // 'd' stands for a decimal digit and 'x' for a lowercase hex digit; other characters match
    // themselves. The name built in write_run_summary must keep this shape, or it is neither found
    // nor pruned.
    constexpr std::string_view SHAPE = "ddddddddTdddddd.dddZ-xxxxxx.json";
    if (name.size() != SHAPE.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        switch (SHAPE[i]) {
            case 'd':
                if (c < '0' || c > '9') return false;
                break;
            case 'x':
                if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
                break;
            default:
                if (c != SHAPE[i]) return false;
        }
    }
    return true;
}

// The summaries in the directory, oldest first.
std::vector<std::string> summary_names(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    // A directory that cannot be opened, such as before the first run, counts as empty.
    if (d == nullptr) return names;
    while (dirent* entry = readdir(d)) {
        if (is_summary_name(entry->d_name)) names.emplace_back(entry->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::string runs_directory(const std::string& root) {
    return fs::join(fs::join(root, std::string(layout::STATE_DIR)), RUNS_DIR);
}

Result<std::string> write_run_summary(const std::string& root, std::uint64_t started_ms,
                                      const std::string& document) {
    std::string dir = runs_directory(root);
    if (auto made = fs::create_directories(dir); !made) return std::unexpected(RunnerError::io(made.error()));
    std::time_t seconds = static_cast<std::time_t>(started_ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    std::random_device random;
    // A start of 1500 ms gives "19700101T000001.500Z-" and the suffix. The mask limits the random
    // part to six hex digits and separates runs started in the same millisecond.
    std::string name =
        fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z-{:06x}.json", utc.tm_year + 1900, utc.tm_mon + 1,
                    utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, started_ms % 1000, random() & 0xffffff);
    std::string path = fs::join(dir, name);
    if (auto written = fs::write_file_atomic(path, document, fs::Durability::Unsynced); !written)
        return std::unexpected(RunnerError::io(written.error()));
    // Pruning follows the write, so a failed write removes nothing.
    auto names = summary_names(dir);
    // Adding on the left avoids unsigned wraparound when there are few names. With a limit of 3
    // and 5 names, indexes 0 and 1 go.
    for (std::size_t i = 0; i + KEPT_SUMMARIES < names.size(); ++i) unlink(fs::join(dir, names[i]).c_str());
    return path;
}

std::optional<std::string> newest_run_summary(const std::string& root) {
    std::string dir = runs_directory(root);
    auto names = summary_names(dir);
    if (names.empty()) return std::nullopt;
    return fs::join(dir, names.back());
}

}  // namespace trelvanic::state
