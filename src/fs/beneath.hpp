#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "fs/io.hpp"

// Files written below one directory and never outside it, all or nothing. Every path
// is resolved from the directory's descriptor without following a symbolic link on the
// way (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it, an
// O_NOFOLLOW walk one segment at a time otherwise), so a link planted in the tree
// cannot send a write elsewhere.
namespace trelvanic::fs {

// Whether `path` names something below a directory: relative, "/"-separated, without
// empty, "." or ".." segments or NUL bytes.
bool is_plain_relative_path(std::string_view path);

class StagedWrites {
  public:
    // Opens `dir` (which must itself be a directory, not a link to one).
    static IoResult<StagedWrites> open(const std::string& dir);

    StagedWrites(StagedWrites&& other) noexcept;
    StagedWrites& operator=(StagedWrites&&) = delete;
    StagedWrites(const StagedWrites&) = delete;
    StagedWrites& operator=(const StagedWrites&) = delete;
    // Removes every staged file not committed, and the directories staging created.
    ~StagedWrites();

    // Writes `bytes` with permission bits `mode` to a temporary file beside `rel` (a
    // plain relative path), creating the directories that are missing. A symbolic link,
    // or anything but a directory, where a directory must be fails; so does a directory
    // or a link where the file goes.
    IoResult<void> stage(std::string_view rel, std::string_view bytes, mode_t mode);

    // Renames every staged file into place (each replaces what stood there). Called once
    // every file is staged; after an error here, the files renamed so far stay.
    IoResult<void> commit();

  private:
    explicit StagedWrites(int dir_fd) : dir_fd_(dir_fd) {}
    // A new descriptor of the directory `rel` below the root one, created when `create`.
    IoResult<int> open_directory(std::string_view rel, bool create);
    // The descriptor of `parent`, kept open until another directory is asked for (the
    // files of an entry come sorted, so one directory's files come together).
    IoResult<int> directory(const std::string& parent, bool create);

    struct Staged {
        std::string parent;
        std::string temporary;  // empty once renamed into place
        std::string name;
    };
    int dir_fd_ = -1;
    std::string last_parent_;
    int last_fd_ = -1;
    std::vector<Staged> staged_;
    std::vector<std::string> created_;  // directories made while staging, in order
    bool committed_ = false;
};

}  // namespace trelvanic::fs
