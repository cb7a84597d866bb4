#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "file_ops.h"

namespace vorn {
namespace {

[[noreturn]] void fail(const char* operation, const std::filesystem::path& path, int error) {
    throw std::runtime_error(std::string(operation) + " " + path.string() + ": " + std::strerror(error));
}

// Closes the descriptor on every path out of the caller.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

void write_all(int fd, std::string_view bytes, const char* operation, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            fail(operation, path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void close_checked(Descriptor& descriptor, const char* operation, const std::filesystem::path& path) {
    if (::close(descriptor.release()) != 0) fail(operation, path, errno);
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) fail("open", path, errno);
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail("read", path, errno);
        }
        if (got == 0) return content;
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

void replace_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    std::string temp_name = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    Descriptor fd(::mkstemp(temp_name.data()));
    if (fd.get() < 0) fail("create temporary file for", path, errno);
    const std::filesystem::path temp = temp_name;
    try {
        // mkstemp creates 0600; the record is not secret, so it gets the usual mode.
        if (::fchmod(fd.get(), 0644) != 0) fail("chmod", temp, errno);
        write_all(fd.get(), bytes, "write", temp);
        if (::fsync(fd.get()) != 0) fail("fsync", temp, errno);
        close_checked(fd, "close", temp);
        if (::rename(temp.c_str(), path.c_str()) != 0) fail("rename over", path, errno);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    // The rename is durable only once the folder entry is on disk.
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
}

void create_private_file(const std::filesystem::path& path, std::string_view bytes) {
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail("create", path, errno);
    // The umask may only remove bits, but make the mode explicit whatever it is.
    if (::fchmod(fd.get(), 0600) != 0) fail("chmod", path, errno);
    write_all(fd.get(), bytes, "write", path);
    if (::fsync(fd.get()) != 0) fail("fsync", path, errno);
    close_checked(fd, "close", path);
}

void append_to_file(const std::filesystem::path& path, std::string_view bytes) {
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) fail("open for appending", path, errno);
    // One write call on an O_APPEND descriptor lands as one piece for regular files.
    const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
    if (written < 0) fail("append to", path, errno);
    if (static_cast<std::size_t>(written) != bytes.size()) {
        write_all(fd.get(), bytes.substr(static_cast<std::size_t>(written)), "append to", path);
    }
    close_checked(fd, "close", path);
}

}  // namespace vorn
