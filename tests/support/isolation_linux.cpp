#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "isolation.h"

namespace vorn::test {
namespace {

constexpr std::string_view DEFAULT_HOSTS = "127.0.0.1 localhost\n::1 localhost\n";

// The folder of the private copies, removed when the process ends; the bind mounts die with
// the process's mount namespace.
struct PrivateFiles {
    std::filesystem::path folder;
    ~PrivateFiles() {
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
};

PrivateFiles& private_files() {
    static PrivateFiles files;
    return files;
}

std::filesystem::path private_hosts_path() {
    return private_files().folder.empty() ? std::filesystem::path() : private_files().folder / "hosts";
}

void write_text(const std::filesystem::path& path, std::string_view content) {
    // Rewritten in place: the bind mount refers to this file's inode.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

void bind_private_copy(const std::filesystem::path& target, std::string_view content,
                       const std::filesystem::path& folder) {
    const std::filesystem::path source = folder / target.filename();
    write_text(source, content);
    if (!std::filesystem::exists(target)) return;
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        throw std::runtime_error("bind mount over " + target.string() + ": " + std::strerror(errno));
    }
}

void bring_loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket for lo");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP | IFF_RUNNING, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    ::close(fd);
    if (!ok) throw std::runtime_error(std::string("bring lo up: ") + std::strerror(errno));
}

void hold_machine_lock() {
    // Kept open for the life of the process; the kernel drops the lock when it ends.
    const int fd = ::open("/tmp/vorn-port-8765.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
        throw std::runtime_error("cannot take /tmp/vorn-port-8765.lock");
    }
}

// Gives the process a /dev of its own: a tmpfs holding the machine's entries, bound one by one,
// except /dev/log, so that no syslog write of a test or of the service it starts reaches the
// machine's log daemon. Built on a folder of its own and moved over /dev when whole; on failure
// the folder is detached, never removed with what is bound into it.
void make_private_dev() {
    char folder_template[] = "/tmp/vorn-dev-XXXXXX";
    if (!::mkdtemp(folder_template)) throw std::runtime_error("mkdtemp for a private /dev");
    const std::filesystem::path folder = folder_template;
    const auto fail = [&](const std::string& step) {
        const int error = errno;
        ::umount2(folder.c_str(), MNT_DETACH);
        ::rmdir(folder.c_str());
        throw std::runtime_error("private /dev: " + step + ": " + std::strerror(error));
    };
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID, "mode=755") != 0) fail("tmpfs");
    for (const auto& entry : std::filesystem::directory_iterator("/dev")) {
        const std::filesystem::path name = entry.path().filename();
        const std::filesystem::path target = folder / name;
        if (name == "log") continue;
        if (entry.is_symlink()) {
            std::filesystem::create_symlink(std::filesystem::read_symlink(entry.path()), target);
            continue;
        }
        if (entry.is_directory()) {
            std::filesystem::create_directory(target);
        } else {
            const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) fail("create " + target.string());
            ::close(fd);
        }
        if (::mount(entry.path().c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            fail("bind " + entry.path().string());
        }
    }
    if (::mount(folder.c_str(), "/dev", nullptr, MS_MOVE, nullptr) != 0) fail("move over /dev");
    ::rmdir(folder.c_str());
}

bool isolate_once() {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        std::fprintf(stderr, "test isolation: namespaces unavailable (%s); serialising instead\n",
                     std::strerror(errno));
        hold_machine_lock();
        return false;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        throw std::runtime_error(std::string("make mounts private: ") + std::strerror(errno));
    }
    bring_loopback_up();

    char folder_template[] = "/tmp/vorn-isolation-XXXXXX";
    if (!::mkdtemp(folder_template)) throw std::runtime_error("mkdtemp for isolation files");
    const std::filesystem::path folder = folder_template;
    private_files().folder = folder;
    bind_private_copy("/etc/hosts", DEFAULT_HOSTS, folder);
    bind_private_copy("/etc/nsswitch.conf", "hosts: files dns\n", folder);
    bind_private_copy("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n", folder);
    make_private_dev();
    return true;
}

}  // namespace

bool isolate_process() {
    static const bool isolated = isolate_once();
    return isolated;
}

int capture_system_log() {
    if (private_hosts_path().empty()) throw std::logic_error("capture_system_log needs an isolated process");
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, "/dev/log", sizeof address.sun_path - 1);
    ::unlink(address.sun_path);  // the private /dev's socket of an earlier test of this process
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error(std::string("bind /dev/log: ") + std::strerror(errno));
    }
    return fd;
}

std::vector<std::string> system_log_messages(int fd) {
    std::vector<std::string> messages;
    std::vector<char> buffer(64 * 1024);
    for (ssize_t n; (n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0;) {
        const std::string datagram(buffer.data(), static_cast<std::size_t>(n));
        const std::size_t text = datagram.find("]: ");
        messages.push_back(text == std::string::npos ? datagram : datagram.substr(text + 3));
    }
    return messages;
}

void set_hosts(std::string_view content) {
    if (private_hosts_path().empty()) throw std::logic_error("set_hosts needs an isolated process");
    write_text(private_hosts_path(), content);
}

}  // namespace vorn::test
