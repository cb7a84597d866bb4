#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config_file.h"

namespace vorn {
namespace {

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return ::fsync(fd) == 0;
}

std::string octal_mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Rewrites the existing file in place: owner and mode stay, and a crash part-way leaves it
// incomplete (which both programs read as the empty configuration).
bool rewrite_in_place(const std::filesystem::path& file, const std::string& bytes, int& error) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        error = errno;
        return false;
    }
    const bool written = write_all(fd, bytes);
    error = errno;
    ::close(fd);
    return written;
}

}  // namespace

std::optional<std::string> replace_keeping_owner(const std::filesystem::path& file, const std::string& bytes) {
    struct stat old {};
    const bool exists = ::lstat(file.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    const std::filesystem::path folder = file.parent_path();
    std::string temp = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    int folder_error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        bool ok = write_all(fd, bytes);
        bool owner_kept = true;
        if (ok && exists) {
            ok = ::fchmod(fd, old.st_mode & 07777) == 0;
            if (ok && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
                owner_kept = ::fchown(fd, old.st_uid, old.st_gid) == 0;
            }
        } else if (ok) {
            ok = ::fchmod(fd, 0644) == 0;
        }
        ::close(fd);
        if (ok && owner_kept) {
            if (::rename(temp.c_str(), file.c_str()) == 0) return std::nullopt;
            const int rename_error = errno;
            ::unlink(temp.c_str());
            return "Cannot replace " + file.string() + ": " + std::strerror(rename_error) + ".";
        }
        // The owner cannot be given to a new file (or it could not be written): rewriting the
        // old one keeps owner and mode.
        ::unlink(temp.c_str());
    }
    int error = 0;
    if (exists && ::access(file.c_str(), W_OK) == 0 && rewrite_in_place(file, bytes, error)) return std::nullopt;
    std::ostringstream why;
    why << "Cannot save " << file.string() << ": ";
    if (exists) {
        why << "this account (uid " << ::geteuid() << ") may not write the file (owner uid " << old.st_uid << ", mode "
            << octal_mode(old.st_mode) << ")";
        if (error != 0) why << " (" << std::strerror(error) << ")";
        if (fd < 0) why << " nor create a file in " << folder.string() << " (" << std::strerror(folder_error) << ")";
    } else {
        why << "this account (uid " << ::geteuid() << ") may not create a file in " << folder.string() << " ("
            << std::strerror(folder_error) << ")";
    }
    why << ". Run the console as an administrator, or have one give this account write access to the file.";
    return why.str();
}

std::optional<std::filesystem::path> keep_aside(const std::filesystem::path& file, std::string& error) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in) {
        error = "Cannot read " + file.string() + ": " + std::strerror(errno) + ".";
        return std::nullopt;
    }
    const std::string bytes = content.str();
    for (int n = 0; n < 100; ++n) {
        std::filesystem::path copy = file;
        copy += n == 0 ? std::string(".damaged") : ".damaged-" + std::to_string(n + 1);
        const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) break;
        const bool written = write_all(fd, bytes);
        ::close(fd);
        if (written) return copy;
        break;
    }
    error = "Cannot keep a copy of " + file.string() + " beside it: " + std::strerror(errno) + ".";
    return std::nullopt;
}

}  // namespace vorn
