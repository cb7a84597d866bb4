#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "file_security.h"

namespace vorn {
namespace {

constexpr mode_t DATA_DIRECTORY_MODE = 0700;
constexpr mode_t PARENT_MODE = 0755;

[[noreturn]] void refuse(const std::filesystem::path& path, const std::string& why) {
    throw std::runtime_error("refusing " + path.string() + ": " + why);
}

[[noreturn]] void throw_errno(std::string_view operation, const std::filesystem::path& path,
                              int code = errno) {
    throw std::runtime_error(std::string(operation) + " " + path.string() + ": " +
                             std::generic_category().message(code));
}

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Root stands for the administrators.
void check_owner(const struct stat& info, const std::filesystem::path& path) {
    const uid_t self = ::geteuid();
    if (info.st_uid != self && info.st_uid != 0) {
        refuse(path, "owned by uid " + std::to_string(info.st_uid) + ", not by this account (uid " +
                         std::to_string(self) + ") or root");
    }
}

// Missing parents get a mode of their own, not one the umask chose: a folder above the data
// directory that others may write would let them swap the data directory for their own.
void create_parents(const std::filesystem::path& folder) {
    std::filesystem::path prefix;
    for (const auto& part : folder) {
        prefix /= part;
        if (prefix == prefix.root_path()) continue;
        if (::mkdir(prefix.c_str(), PARENT_MODE) == 0) {
            if (::chmod(prefix.c_str(), PARENT_MODE) != 0) throw_errno("chmod", prefix);
        } else if (errno != EEXIST) {
            throw_errno("create", prefix);
        }
    }
}

}  // namespace

void secure_data_directory(const std::filesystem::path& folder) {
    if (folder.has_parent_path()) create_parents(folder.parent_path());
    const bool created = ::mkdir(folder.c_str(), DATA_DIRECTORY_MODE) == 0;
    if (!created && errno != EEXIST) throw_errno("create", folder);

    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        struct stat link {};
        if (::lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) refuse(folder, "a symbolic link");
        if (code == ENOTDIR) refuse(folder, "not a folder");
        throw_errno("open", folder, code);
    }
    struct stat info {};
    int code = ::fstat(fd, &info) == 0 ? 0 : errno;
    // The umask can only take bits away; the folder gets exactly owner-only access.
    if (code == 0 && created && ::fchmod(fd, DATA_DIRECTORY_MODE) != 0) code = errno;
    ::close(fd);
    if (code != 0) throw_errno("secure", folder, code);
    check_owner(info, folder);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        refuse(folder, "group or others may write it (mode " + octal(info.st_mode) + ")");
    }
}

bool private_file_present(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return false;
        throw_errno("stat", path);
    }
    if (S_ISLNK(info.st_mode)) refuse(path, "a symbolic link");
    if (!S_ISREG(info.st_mode)) refuse(path, "not a plain file");
    check_owner(info, path);
    // As ssh refuses a private key that others may read: such a key is no longer secret.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        refuse(path, "group or others may read or write it (mode " + octal(info.st_mode) + ")");
    }
    return true;
}

}  // namespace vorn
