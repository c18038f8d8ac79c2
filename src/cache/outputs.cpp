#include "cache/outputs.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "fs/file.hpp"
#include "fs/walker.hpp"

namespace trelvanic::cache {

std::vector<std::string> matching_files(const std::string& package_dir, const GlobSet& outputs) {
    std::vector<std::string> found;
    fs::walk(
        package_dir,
        [&](const fs::Entry& entry) {
            if (entry.depth == 0) return true;
            std::string_view rel = entry.path.substr(package_dir.size() + 1);
            if (entry.type == fs::EntryType::Directory) return entry.name != ".git";
            if (entry.type == fs::EntryType::File && outputs.matches(rel)) found.emplace_back(rel);
            return true;
        },
        [](std::string_view, std::string_view) {});
    std::sort(found.begin(), found.end());
    return found;
}

Result<ActionResult> store_outputs(LocalStore& store, const std::string& package_dir,
                                   const std::vector<std::string>& files, std::string_view out,
                                   std::string_view err) {
    ActionResult result;
    for (const auto& rel : files) {
        std::string path = fs::join(package_dir, rel);
        auto bytes = fs::read_file(path);
        if (!bytes) return std::unexpected(RunnerError::io(bytes.error()));
        struct stat st {};
        bool executable = stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
        TRY_ASSIGN(digest, store.put_blob(*bytes));
        result.output_files.push_back(OutputFile{rel, std::move(digest), executable});
    }
    TRY_ASSIGN(out_digest, store.put_blob(out));
    result.stdout_digest = std::move(out_digest);
    if (!err.empty()) {
        TRY_ASSIGN(err_digest, store.put_blob(err));
        result.stderr_digest = std::move(err_digest);
    }
    return result;
}

bool is_safe_output_path(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        std::string_view segment =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment.empty() || segment == "." || segment == ".." ||
            segment.find('\0') != std::string_view::npos)
            return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

Result<Restored> restore_outputs(LocalStore& store, const std::string& package_dir,
                                 const ActionResult& result) {
    auto miss = [](std::string why) { return std::unexpected(RunnerError::state(std::move(why))); };
    // Everything is read and checked before anything is written.
    std::vector<std::string> contents;
    for (const auto& file : result.output_files) {
        if (!is_safe_output_path(file.path))
            return miss(fmt::format("'{}' is not a path below the package", file.path));
        auto blob = store.get_blob(file.digest);
        if (!blob.value) {
            return miss(blob.damage.empty()
                            ? fmt::format("blob {} of {} is missing", file.digest.hash, file.path)
                            : blob.damage);
        }
        contents.push_back(std::move(*blob.value));
    }
    Restored restored;
    for (auto [digest, text] : {std::pair{&result.stdout_digest, &restored.captured},
                                std::pair{&result.stderr_digest, &restored.captured_stderr}}) {
        if (!*digest) continue;
        auto output = store.get_blob(**digest);
        if (!output.value) {
            return miss(output.damage.empty()
                            ? fmt::format("blob {} of the output is missing", (*digest)->hash)
                            : output.damage);
        }
        *text = std::move(*output.value);
    }
    for (std::size_t i = 0; i < result.output_files.size(); ++i) {
        const auto& file = result.output_files[i];
        std::string path = fs::join(package_dir, file.path);
        if (auto made = fs::create_directories(fs::parent_path(path)); !made)
            return std::unexpected(RunnerError::io(made.error()));
        if (auto written = fs::write_file_atomic(path, contents[i], fs::Durability::Unsynced); !written)
            return std::unexpected(RunnerError::io(written.error()));
        if (file.is_executable) chmod(path.c_str(), 0755);
        ++restored.files;
    }
    return restored;
}

}  // namespace trelvanic::cache
