#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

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
    return true;
}

}  // namespace

bool isolate_process() {
    static const bool isolated = isolate_once();
    return isolated;
}

void set_hosts(std::string_view content) {
    if (private_hosts_path().empty()) throw std::logic_error("set_hosts needs an isolated process");
    write_text(private_hosts_path(), content);
}

}  // namespace vorn::test
