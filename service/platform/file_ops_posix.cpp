#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "file_ops.h"

namespace vorn {
namespace {

// "operation path: system text", the form of every file error of the platform layer.
[[noreturn]] void throw_errno(std::string_view operation, const std::filesystem::path& path,
                              int code = errno) {
    throw std::runtime_error(std::string(operation) + " " + path.string() + ": " +
                             std::generic_category().message(code));
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    // Closing reports errors: on some file systems a failed write only shows here.
    int reset() {
        int result = 0;
        if (fd_ >= 0) result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

Fd open_file(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_errno("open", path);
    return Fd(fd);
}

void write_all(int fd, const std::filesystem::path& path, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw_errno("write", path);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Writes, flushes and closes; removes the file again when any step fails.
void fill_new_file(Fd& file, const std::filesystem::path& path, std::string_view bytes) {
    try {
        write_all(file.get(), path, bytes);
        if (::fsync(file.get()) != 0) throw_errno("flush", path);
        if (file.reset() != 0) throw_errno("close", path);
    } catch (...) {
        file.reset();
        ::unlink(path.c_str());
        throw;
    }
}

std::filesystem::path temporary_beside(const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path temp = path;
    temp += "." + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".tmp";
    return temp;
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
    Fd file = open_file(path, O_RDONLY);
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_errno("read", path);
        }
        if (got == 0) return out;
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

void replace_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
    const std::filesystem::path temp = temporary_beside(path);
    Fd file = open_file(temp, O_WRONLY | O_CREAT | O_EXCL, 0644);
    fill_new_file(file, temp, bytes);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        throw_errno("replace", path, code);
    }
    // The rename itself reaches the disk only with its folder.
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    Fd directory = open_file(folder, O_RDONLY | O_DIRECTORY);
    if (::fsync(directory.get()) != 0) throw_errno("flush", folder);
}

void create_private_file(const std::filesystem::path& path, std::string_view bytes) {
    Fd file = open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    // The umask can only take bits away; make the mode exactly owner read and write.
    if (::fchmod(file.get(), 0600) != 0) {
        const int code = errno;
        file.reset();
        ::unlink(path.c_str());
        throw_errno("chmod", path, code);
    }
    fill_new_file(file, path, bytes);
}

void append_to_file(const std::filesystem::path& path, std::string_view bytes) {
    Fd file = open_file(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    // One write to a file opened with O_APPEND: lines from other threads never interleave.
    // A retry of the rest would break that, so a short write is a failure.
    ssize_t written;
    do {
        written = ::write(file.get(), bytes.data(), bytes.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) throw_errno("append", path);
    if (static_cast<std::size_t>(written) != bytes.size()) {
        throw std::runtime_error("append " + path.string() + ": short write");
    }
    if (file.reset() != 0) throw_errno("close", path);
}

}  // namespace vorn
