#include "other_account.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "harness.h"

extern char** environ;

namespace vorn::test {
namespace {

// The order matters: once setuid has given up root, setgroups and setgid would be refused. The uid
// number serves as the gid too.
bool drop_to(uid_t account) {
    return ::setgroups(0, nullptr) == 0 && ::setgid(account) == 0 && ::setuid(account) == 0;
}

// A write may take only part of the data, so the loop moves on by what was taken. Other errors end
// it silently, and the reader then finds fewer bytes.
void write_all(int fd, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n <= 0 && errno != EINTR) return;
        if (n > 0) bytes += n, size -= static_cast<std::size_t>(n);
    }
}

// The child's side: only system calls between fork and _exit, so a forked copy of a process
// with threads cannot deadlock.
[[noreturn]] void run_client(int out, uid_t account, std::string_view bytes, bool close_at_once) {
    // An exit before the port is written leaves the pipe empty, which exchange_as reports as not
    // connected.
    if (!drop_to(account)) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8765);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        ::_exit(3);
    sockaddr_in mine{};
    socklen_t length = sizeof mine;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &length);
    const std::uint16_t port = ntohs(mine.sin_port);
    // The port goes first, as two raw bytes in host order, so the parent can split the stream at a
    // fixed offset: 5 bytes are a port and a 3-byte reply.
    write_all(out, &port, sizeof port);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (close_at_once) {
        ::close(fd);
        ::_exit(0);
    }
    // After 20 s of silence recv fails and the child exits, so the parent's read loop ends too.
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[4096];
    // Up to the reply's line end; then this side closes first, as a client should.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        write_all(out, buffer, static_cast<std::size_t>(n));
        if (std::memchr(buffer, '\n', static_cast<std::size_t>(n))) break;
    }
    ::_exit(0);
}

int connect_loopback_8765() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8765);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// Set by the signal handler and polled by the loop. The handler is installed only in the child,
// whose copy is separate from the parent's.
volatile sig_atomic_t flood_stopped = 0;

// The flood's side: system calls only, as in run_client. Ends at SIGUSR1, after the reply under
// way.
[[noreturn]] void run_flood(int out, uid_t account, std::string_view line) {
    if (!drop_to(account)) ::_exit(2);
    std::uint64_t answered = 0;
    constexpr std::string_view OK = "{\"ok\": true";
    while (!flood_stopped) {
        const int fd = connect_loopback_8765();
        // A refused connection is tried again at once, but through the loop's test, so SIGUSR1
        // ends the flood even when nothing listens.
        if (fd < 0) continue;
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        timeval limit{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buffer[512];
        ssize_t n;
        // A socket with a receive time-out is not restarted after a signal (signal(7)).
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) < 0 && errno == EINTR) {
        }
        // The length is tested first so that the view stays within the bytes received. A time-out
        // gives -1 and counts as no answer.
        if (n >= static_cast<ssize_t>(OK.size()) && std::string_view(buffer, OK.size()) == OK) ++answered;
        ::close(fd);
    }
    write_all(out, &answered, sizeof answered);
    ::_exit(0);
}

}  // namespace

FloodAs::FloodAs(uid_t account, std::string line) {
    int count_fds[2];
    if (::pipe(count_fds) != 0) throw std::runtime_error("pipe");
    // SIGUSR1 is held until the child's handler is in place, so an early stop is not lost.
    sigset_t usr1, before;
    // The child inherits the blocked mask. Without it, an early SIGUSR1 would take its default
    // action and kill the child before it could write a count.
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &before);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::close(count_fds[0]);
        flood_stopped = 0;
        struct sigaction stop {};
        stop.sa_handler = [](int) { flood_stopped = 1; };
        stop.sa_flags = SA_RESTART;
        ::sigaction(SIGUSR1, &stop, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        run_flood(count_fds[1], account, line);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(count_fds[1]);
    // This process has closed its write end, so a child that dies without a count gives stop() end
    // of file instead of an endless wait.
    count_fd_ = count_fds[0];
}

FloodAs::~FloodAs() { stop(); }

std::uint64_t FloodAs::stop() {
    // Makes a second call harmless, as when the destructor follows an explicit stop(); it returns
    // 0, not the earlier count.
    if (pid_ <= 0) return 0;
    ::kill(pid_, SIGUSR1);
    std::uint64_t answered = 0;
    // Blocks until the reply under way is done, which can take as long as the child's 20 s receive
    // limit.
    const bool told = ::read(count_fd_, &answered, sizeof answered) == sizeof answered;
    ::close(count_fd_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return told ? answered : 0;
}

ChildExchange exchange_as(uid_t account, std::string_view bytes, bool close_at_once) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::close(pipe_fds[0]);
        run_client(pipe_fds[1], account, bytes, close_at_once);
    }
    ::close(pipe_fds[1]);
    std::string received;
    char buffer[4096];
    // Drains the pipe before waitpid: a reply larger than the pipe's capacity would otherwise
    // leave the child stuck in write and the parent stuck waiting for it.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ChildExchange result;
    // Less than a whole port means the child never connected, so the defaults go back. With
    // close_at_once the port arrives alone, giving connected with an empty reply.
    if (received.size() < sizeof result.port) return result;
    result.connected = true;
    std::memcpy(&result.port, received.data(), sizeof result.port);
    result.reply = received.substr(sizeof result.port);
    return result;
}

ServiceAs::ServiceAs(uid_t account, const std::filesystem::path& programdata,
                     const std::map<std::string, std::string>& environment) {
    const std::filesystem::path programs = programdata / "programs";
    std::filesystem::create_directories(programs);
    const auto copy = std::filesystem::copy_options::overwrite_existing;
    std::filesystem::copy_file(VORN_SERVICE_BINARY, programs / "vorn-service", copy);
    std::filesystem::copy_file(std::filesystem::path(VORN_SIM_BIN_DIR) / "powershell.exe",
                               programs / "powershell.exe", copy);
    // Comes after the copying, so that the new files change owner as well. Only programs is handed
    // over here, not programdata itself.
    give_to(programs, account);

    std::map<std::string, std::string> all;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::size_t equals = text.find('=');
        // Splits at the first equals sign: A=b=c gives A and b=c. An entry without one becomes a
        // name with an empty value.
        all[text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
    }
    // Later assignments win: the caller's values replace inherited ones, and PROGRAMDATA and PATH
    // below replace both.
    for (const auto& [name, value] : environment) all[name] = value;
    all["PROGRAMDATA"] = programdata.string();
    all["PATH"] = programs.string() + ":/usr/bin:/bin";
    std::vector<std::string> entries;
    for (const auto& [name, value] : all) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    // The pointers lead into the strings of entries, so entries must be complete before this loop
    // and stay unchanged until execve.
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = (programs / "vorn-service").string();
    char* argv[] = {program.data(), nullptr};

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        if (!drop_to(account)) ::_exit(126);
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
}

ServiceAs::~ServiceAs() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

bool ServiceAs::wait_listening(std::chrono::milliseconds timeout) {
    const bool up = wait_for(
        [&] {
            // Reaps a service that has already ended. Setting pid_ to -1 ends the wait early,
            // makes the result false and keeps the destructor from signalling a pid that may since
            // belong to another process.
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
            // An open port is not enough, since another process could hold it; accepted_by must
            // also agree for this pid.
            return pid_ <= 0 || (port_open() && accepted_by(pid_));
        },
        timeout);
    return up && pid_ > 0;
}

void give_to(const std::filesystem::path& folder, uid_t account) {
    if (::chown(folder.c_str(), account, account) != 0)
        throw std::runtime_error("chown " + folder.string());
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        // lchown changes a symbolic link itself, not its target, so files outside the folder keep
        // their owner. A failure throws and leaves the entries already visited changed.
        if (::lchown(entry.path().c_str(), account, account) != 0) {
            throw std::runtime_error("chown " + entry.path().string());
        }
    }
}

}  // namespace vorn::test
