#include "cache/outputs.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "fs/beneath.hpp"
#include "fs/file.hpp"
#include "fs/walker.hpp"

namespace trelvanic::cache {

std::vector<std::string> matching_files(const std::string& package_dir, const globs::GlobSet& outputs,
                                        std::vector<std::string>* errors) {
    std::vector<std::string> found;
    fs::walk(
        package_dir,
        [&](const fs::Entry& entry) {
            if (entry.depth == 0) return true;
            std::string_view rel = entry.path.substr(package_dir.size() + 1);
            if (entry.type == fs::EntryType::Directory) return entry.name != ".git";
            // trelv's own temporaries (a restore that was killed) are nobody's output.
            if (entry.type == fs::EntryType::File && !fs::is_temporary_name(entry.name) &&
                outputs.matches(rel))
                found.emplace_back(rel);
            return true;
        },
        [&](std::string_view, std::string_view message) {
            if (errors != nullptr) errors->emplace_back(message);
        });
    std::sort(found.begin(), found.end());
    return found;
}

namespace {

// The stamp of `path` (a link itself, never its target); one that no file has when it
// cannot be stat'ed.
FileStamp stamp_now(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return FileStamp{~std::uint64_t{0}, -1, -1, 0};
    return FileStamp::of(st);
}

}  // namespace

std::vector<FileStamp> stamps_of(const std::string& package_dir, const std::vector<std::string>& files) {
    std::vector<FileStamp> stamps;
    stamps.reserve(files.size());
    for (const auto& rel : files) stamps.push_back(stamp_now(fs::join(package_dir, rel)));
    return stamps;
}

Result<ActionResult> store_outputs(LocalStore& store, const std::string& package_dir,
                                   const std::vector<std::string>& files, std::string_view out,
                                   std::string_view err, const std::vector<FileStamp>& at_end) {
    ActionResult result;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& rel = files[i];
        std::string path = fs::join(package_dir, rel);
        // What is stored must be what the task wrote: a file that changed after the task
        // ended or while it is read (another run of the task in this checkout rewriting
        // it) is torn, never stored.
        FileStamp before = i < at_end.size() ? at_end[i] : stamp_now(path);
        auto bytes = fs::read_file(path);
        if (!bytes) return std::unexpected(RunnerError::io(fmt::format("{}: {}", rel, bytes.error().text)));
        struct stat st {};
        bool known = lstat(path.c_str(), &st) == 0;
        if (!known || FileStamp::of(st) != before || static_cast<off_t>(bytes->size()) != st.st_size)
            return std::unexpected(RunnerError::io(fmt::format("{} changed while it was stored", rel)));
        TRY_ASSIGN(digest, store.put_blob(*bytes));
        result.output_files.push_back(
            OutputFile{rel, std::move(digest), known && (st.st_mode & S_IXUSR) != 0,
                       known ? std::optional<std::uint32_t>(st.st_mode & 07777) : std::nullopt});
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
    return fs::is_plain_relative_path(path);
}

std::string unrestorable(std::string_view path, const globs::GlobSet& outputs) {
    if (!is_safe_output_path(path)) return fmt::format("'{}' is not a path below the package", path);
    // Slashes at both ends let one search find a whole segment anywhere: "a/.git" becomes
    // "/a/.git/" and is caught, "a/.gitignore" becomes "/a/.gitignore/" and is not.
    std::string segments = "/" + std::string(path) + "/";
    for (std::string_view dir : {"/.git/", "/.trelvanic/"}) {
        if (segments.find(dir) != std::string::npos)
            return fmt::format("'{}' lies inside {}, which a restore never writes", path,
                               dir.substr(1, dir.size() - 2));
    }
    std::string_view name = path.substr(path.rfind('/') + 1);  // npos + 1 is 0
    if (name == "trelv.json" || name == "trelvanic.json")
        return fmt::format("'{}' is a repository file, which a restore never writes", path);
    // Comes last, so the refusals above hold even when the globs match everything.
    if (!outputs.matches(path)) return fmt::format("'{}' is not among the task's outputs", path);
    return {};
}

Result<Restored> restore_outputs(LocalStore& store, const std::string& package_dir,
                                 const ActionResult& result, const globs::GlobSet& outputs) {
    auto miss = [](std::string why) { return std::unexpected(RunnerError::state(std::move(why))); };
    // Everything is read and checked before anything is written.
    std::vector<std::string> contents;
    // An entry adds exactly one blob or ends the restore, so contents[i] belongs to
    // output_files[i] in the staging loop below.
    for (const auto& file : result.output_files) {
        if (auto why = unrestorable(file.path, outputs); !why.empty()) return miss(std::move(why));
        auto blob = store.get_blob(file.digest);
        if (!blob.value) {
            return miss(blob.damage.empty()
                            ? fmt::format("blob {} of {} is missing", file.digest.hash, file.path)
                            : blob.damage);
        }
        contents.push_back(std::move(*blob.value));
    }
    Restored restored;
    // Treats both streams alike: a pair holds the address of an optional digest and of the string
    // to fill. Without a digest the string stays empty; a digest without a usable blob fails the
    // restore before anything is staged.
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
    auto staging = fs::StagedWrites::open(package_dir);
    if (!staging) return std::unexpected(RunnerError::io(staging.error()));
    for (std::size_t i = 0; i < result.output_files.size(); ++i) {
        // The mask for a stored mode turns 0666 into 0644, keeps 0640, and drops set-user-ID,
        // set-group-ID and sticky bits; the executable flag can add the owner's bit alone.
        const auto& file = result.output_files[i];
        // Group and others never get the write bit back; without a stored mode, the
        // executable bit decides.
        mode_t mode = file.unix_mode ? (*file.unix_mode & 0755) | (file.is_executable ? S_IXUSR : 0)
                                     : (file.is_executable ? 0755 : 0644);
        if (auto staged = staging->stage(file.path, contents[i], mode); !staged)
            return miss(fmt::format("'{}' cannot be written: {}", file.path, staged.error().text));
    }
    if (auto done = staging->commit(); !done)
        return miss(fmt::format("the outputs cannot be put in place: {}", done.error().text));
    restored.files = result.output_files.size();
    return restored;
}

}  // namespace trelvanic::cache
