#include "fs/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "text.hpp"

namespace trelvanic::fs {

Result<std::string> read_text_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(RunnerError::io(os_error_text(errno)));
    std::string data;
    char buf[65536];
    while (true) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            close(fd);
            return std::unexpected(RunnerError::io(os_error_text(err)));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    if (!text::is_valid_utf8(data)) {
        return std::unexpected(RunnerError::io("stream did not contain valid UTF-8"));
    }
    return data;
}

Result<void> write_file_atomic(const std::string& path, std::string_view bytes) {
    std::string dir = parent_path(path);
    std::random_device rd;
    std::string tmp = fmt::format("{}/.{}.tmp-{}-{:08x}", dir.empty() ? "." : dir,
                                  path.substr(path.find_last_of('/') + 1), getpid(), rd());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(RunnerError::io(os_error_text(errno)));
    auto fail = [&](int err) -> Result<void> {
        close(fd);
        unlink(tmp.c_str());
        return std::unexpected(RunnerError::io(os_error_text(err)));
    };
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    if (fsync(fd) != 0) return fail(errno);
    if (close(fd) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        return std::unexpected(RunnerError::io(os_error_text(err)));
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        return std::unexpected(RunnerError::io(os_error_text(err)));
    }
    return {};
}

Result<void> create_directories(const std::string& path) {
    if (path.empty()) return {};
    struct stat st{};
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(RunnerError::io(os_error_text(EEXIST)));
    }
    if (auto parent = parent_path(path); !parent.empty() && parent != path) {
        if (auto r = create_directories(parent); !r) return r;
    }
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        return std::unexpected(RunnerError::io(os_error_text(errno)));
    }
    return {};
}

std::string parent_path(const std::string& path) {
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    std::size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string join(const std::string& base, const std::string& rel) {
    if (rel.empty()) return base;
    if (rel.front() == '/') return rel;
    if (base.empty()) return rel;
    if (base.back() == '/') return base + rel;
    return base + "/" + rel;
}

}  // namespace trelvanic::fs
