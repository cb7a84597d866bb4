#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "crypto.h"
#include "file_ops.h"

namespace vorn {
namespace {

// Files others may read but only this account may change; set explicitly, whatever the umask.
constexpr mode_t DATA_FILE_MODE = 0644;
constexpr mode_t PRIVATE_FILE_MODE = 0600;

// "operation path: system text", the form of every file error of the platform layer.
[[noreturn]] void throw_errno(std::string_view operation, const std::filesystem::path& path,
                              int code = errno) {
    throw std::runtime_error(std::string(operation) + " " + path.string() + ": " +
                             std::generic_category().message(code));
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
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

int open_raw(const std::filesystem::path& path, int flags, mode_t mode) {
    int fd;
    do {
        // O_NOFOLLOW: a symbolic link at the name fails with ELOOP instead of being followed.
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

Fd open_file(const std::filesystem::path& path, int flags) {
    const int fd = open_raw(path, flags, 0);
    if (fd < 0) throw_errno("open", path);
    return Fd(fd);
}

// Creates the file, failing when the name exists in any form, with exactly `mode`. A failure
// to create names `reported`: the file the caller is after, not its temporary name.
Fd create_file(const std::filesystem::path& path, mode_t mode, const std::filesystem::path& reported) {
    const int fd = open_raw(path, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0) throw_errno("open", reported);
    Fd file(fd);
    // The umask can only take bits away; make the mode exactly what was asked.
    if (::fchmod(file.get(), mode) != 0) {
        const int code = errno;
        file.reset();
        ::unlink(path.c_str());
        throw_errno("chmod", path, code);
    }
    return file;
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

// Writes, flushes as asked and closes; removes the file again when any step fails.
void fill_new_file(Fd& file, const std::filesystem::path& path, std::string_view bytes,
                   Flush flush = Flush::to_disk) {
    try {
        write_all(file.get(), path, bytes);
        if (flush == Flush::to_disk && ::fsync(file.get()) != 0) throw_errno("flush", path);
        if (file.reset() != 0) throw_errno("close", path);
    } catch (...) {
        file.reset();
        ::unlink(path.c_str());
        throw;
    }
}

// A name nobody can guess beforehand, so nobody can occupy it first.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string suffix = ".";
    for (const char byte : crypto::random_bytes(12)) {
        const auto value = static_cast<unsigned char>(byte);
        suffix += {HEX[value >> 4], HEX[value & 0xF]};
    }
    std::filesystem::path temp = path;
    temp += suffix + ".tmp";
    return temp;
}

// A new name or a removed one reaches the disk only with its folder.
void flush_folder_of(const std::filesystem::path& path) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    Fd directory = open_file(folder, O_RDONLY | O_DIRECTORY);
    if (::fsync(directory.get()) != 0) throw_errno("flush", folder);
}

// A private temporary file with the bytes, flushed as asked.
std::filesystem::path prepared_temporary(const std::filesystem::path& path, std::string_view bytes,
                                         mode_t mode, Flush flush = Flush::to_disk) {
    const std::filesystem::path temp = temporary_beside(path);
    Fd file = create_file(temp, mode, path);
    fill_new_file(file, temp, bytes, flush);
    return temp;
}

// Swaps the names of `temp` and the regular file at `path`, then removes the old content under
// the temporary name; false, with nothing changed, where that cannot be done. A rename over an
// existing file makes ext4 start writing the new file's data out at once (its auto_da_alloc),
// which costs a millisecond or more on each replacement of a file that is not flushed anyway;
// an exchange does not. A crash before the removal leaves the old content under its temporary
// name.
bool exchanged_with_file(const std::filesystem::path& temp, const std::filesystem::path& path) {
    struct stat info {};
    // Anything but a regular file at the name (a link, a folder) goes through rename, which
    // replaces a link and refuses a folder.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) return false;
    ::unlink(temp.c_str());
    return true;
}

}  // namespace

std::string read_file(const std::filesystem::path& path, std::size_t limit) {
    Fd file = open_file(path, O_RDONLY);
    std::string out;
    char buffer[65536];
    for (;;) {
        // One byte past the limit is enough to know the file is too long.
        const std::size_t room = limit - out.size();
        const std::size_t wanted = room >= sizeof buffer ? sizeof buffer : room + 1;
        const ssize_t got = ::read(file.get(), buffer, wanted);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_errno("read", path);
        }
        if (got == 0) return out;
        out.append(buffer, static_cast<std::size_t>(got));
        if (out.size() > limit) {
            throw std::runtime_error("read " + path.string() + ": more than " +
                                     std::to_string(limit) + " bytes");
        }
    }
}

void replace_file_atomically(const std::filesystem::path& path, std::string_view bytes, Flush flush) {
    const std::filesystem::path temp = prepared_temporary(path, bytes, DATA_FILE_MODE, flush);
    if (flush == Flush::to_system && exchanged_with_file(temp, path)) return;
    // rename replaces a link at the name itself; it never writes through it.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        throw_errno("replace", path, code);
    }
    if (flush == Flush::to_disk) flush_folder_of(path);
}

void create_private_file(const std::filesystem::path& path, std::string_view bytes) {
    const std::filesystem::path temp = prepared_temporary(path, bytes, PRIVATE_FILE_MODE);
    // link fails when the name exists in any form, a dangling link included, and so never
    // replaces a file; the whole content is on disk before the name appears.
    const int linked = ::link(temp.c_str(), path.c_str());
    const int code = errno;
    ::unlink(temp.c_str());
    if (linked != 0) throw_errno("open", path, code);
    flush_folder_of(path);
}

void append_to_file(const std::filesystem::path& path, std::string_view bytes) {
    int fd = open_raw(path, O_WRONLY | O_APPEND, 0);
    if (fd < 0 && errno == ENOENT) {
        // Created here, so its mode is set here; a creation by someone else in between is
        // simply opened.
        fd = open_raw(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, DATA_FILE_MODE);
        if (fd >= 0 && ::fchmod(fd, DATA_FILE_MODE) != 0) {
            const int code = errno;
            ::close(fd);
            throw_errno("chmod", path, code);
        }
        if (fd < 0 && errno == EEXIST) fd = open_raw(path, O_WRONLY | O_APPEND, 0);
    }
    if (fd < 0) throw_errno("open", path);
    Fd file(fd);
    // One write to a file opened with O_APPEND: lines from other threads never interleave.
    // A retry of the rest would break that, so a short write is a failure.
    ssize_t written;
    do {
        written = ::write(file.get(), bytes.data(), bytes.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) throw_errno("append", path);
    if (static_cast<std::size_t>(written) != bytes.size()) {
        // A full disk or a size limit cut the line: take the piece back, or the next line
        // would continue it and both would be lost to the trail's readers.
        const off_t end = ::lseek(file.get(), 0, SEEK_CUR);
        const bool taken_back = end >= written && ::ftruncate(file.get(), end - written) == 0;
        throw std::runtime_error("append " + path.string() +
                                 (taken_back ? ": short write" : ": short write, left in the file"));
    }
    if (file.reset() != 0) throw_errno("close", path);
}

}  // namespace vorn
