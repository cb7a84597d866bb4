#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "process.h"

extern char** environ;

namespace vorn {
namespace {

std::string _posix_error(const std::string& context, int error) {
    return context + ": " + std::strerror(error);
}

// A file descriptor closed when it goes out of scope.
class Fd {
  public:
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

// Both ends close on exec, so a child spawned at the same moment by another thread never
// inherits them; only the dup2 onto fd 1 or 2 in our own child survives its exec.
void _open_pipe(Pipe& pipe, const char* which) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessStartError(_posix_error(which, errno));
    pipe.read.reset(fds[0]);
    pipe.write.reset(fds[1]);
}

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() { posix_spawnattr_init(&attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

using Clock = std::chrono::steady_clock;

// Milliseconds until the deadline for poll(), -1 for none, never below 0.
int _poll_timeout(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

// Reads both pipes until each reports end of file, or until the deadline; false when the
// deadline came first. poll() lets a child fill either stream without waiting for us to drain
// the other one first.
bool _drain(int out_fd, int err_fd, std::string& out, std::string& err,
            const std::optional<Clock::time_point>& deadline) {
    std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&out, &err};
    std::array<char, 65536> buffer{};
    int open_count = 2;
    while (open_count > 0) {
        if (deadline && Clock::now() >= *deadline) return false;
        int ready = ::poll(fds.data(), fds.size(), _poll_timeout(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return true;  // cannot happen with valid descriptors; the child is still reaped
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;  // poll() ignores negative descriptors
                --open_count;
            }
        }
    }
    return true;
}

int _exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);  // like a shell: never 0
    return -1;
}

int _wait_exit_code(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return _exit_code(status);
}

// The exit code once the child has exited, or nothing when the deadline comes first. A child
// that closed both streams usually exits at once, so the first looks come quickly.
std::optional<int> _wait_exit_code_until(pid_t pid, const Clock::time_point& deadline) {
    auto pause = std::chrono::milliseconds(1);
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return _exit_code(status);
        if (done < 0 && errno != EINTR) return -1;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

// Counted by run_process, read by processes_ended.
std::atomic<std::uint64_t> ended_runs{0};

}  // namespace

ProcessOutput run_process(const std::string& program, const std::vector<std::string>& args,
                          std::optional<std::chrono::milliseconds> limit) {
    std::optional<Clock::time_point> deadline;
    if (limit) deadline = Clock::now() + *limit;
    Pipe out_pipe;
    Pipe err_pipe;
    _open_pipe(out_pipe, "stdout pipe");
    _open_pipe(err_pipe, "stderr pipe");

    FileActions file_actions;
    posix_spawn_file_actions_addopen(&file_actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&file_actions.actions, out_pipe.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&file_actions.actions, err_pipe.write.get(), STDERR_FILENO);
    // Descriptors that other code opened without close-on-exec (a library's socket, say) stay
    // out of the child too; a child holding the service's listening socket would keep the port
    // bound after the service ended.
    posix_spawn_file_actions_addclosefrom_np(&file_actions.actions, STDERR_FILENO + 1);

    // A group of its own, so the time limit ends whatever the child started as well.
    SpawnAttributes attributes;
    posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes.attributes, 0);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // glibc's posix_spawnp reports a failed exec (program not on PATH, not executable) as its
    // return value, so no error pipe is needed.
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program.c_str(), &file_actions.actions, &attributes.attributes,
                            argv.data(), environ);
    if (rc != 0) throw ProcessStartError(_posix_error("cannot start " + program, rc));

    // Our copies of the write ends must go, or the reads below would never see end of file.
    out_pipe.write.reset();
    err_pipe.write.reset();

    ProcessOutput result;
    const bool drained =
        _drain(out_pipe.read.get(), err_pipe.read.get(), result.out, result.err, deadline);
    // Closed before the wait: should reading ever stop early, a child still writing gets EPIPE
    // instead of blocking on a full pipe while we wait for it.
    out_pipe.read.reset();
    err_pipe.read.reset();
    std::optional<int> exit_code;
    if (!deadline) {
        exit_code = _wait_exit_code(pid);
    } else if (drained) {
        exit_code = _wait_exit_code_until(pid, *deadline);
    }
    if (!exit_code) {
        // Not reaped yet, so the child's pid still names its group and cannot be reused.
        ::kill(-pid, SIGKILL);
        result.timed_out = true;
        exit_code = _wait_exit_code(pid);
    }
    result.exit_code = *exit_code;
    ++ended_runs;
    return result;
}

std::string console_output_text(std::string_view bytes) { return std::string(bytes); }

std::uint64_t processes_ended() { return ended_runs.load(); }

struct ResidentProcess::Impl {
    pid_t pid = -1;
    Fd input;   // our end of its standard input
    Fd output;  // our end of its standard output
    std::jthread error_drain;
    std::mutex reap_mutex;
    bool reaped = false;  // guarded by reap_mutex; the pid names the group until then
};

ResidentProcess::ResidentProcess(const std::string& program, const std::vector<std::string>& args)
    : impl_(std::make_unique<Impl>()) {
    // A write to a host that just died must fail with EPIPE, not end the service.
    static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)sigpipe_ignored;
    Pipe in_pipe;
    Pipe out_pipe;
    Pipe err_pipe;
    _open_pipe(in_pipe, "stdin pipe");
    _open_pipe(out_pipe, "stdout pipe");
    _open_pipe(err_pipe, "stderr pipe");
    FileActions file_actions;
    posix_spawn_file_actions_adddup2(&file_actions.actions, in_pipe.read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&file_actions.actions, out_pipe.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&file_actions.actions, err_pipe.write.get(), STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&file_actions.actions, STDERR_FILENO + 1);
    SpawnAttributes attributes;
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes.attributes, &default_signals);
    posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes.attributes, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&impl_->pid, program.c_str(), &file_actions.actions,
                                  &attributes.attributes, argv.data(), environ);
    if (rc != 0) throw ProcessStartError(_posix_error("cannot start " + program, rc));
    in_pipe.read.reset();
    out_pipe.write.reset();
    err_pipe.write.reset();
    impl_->input.reset(in_pipe.write.get());
    in_pipe.write.release();
    impl_->output.reset(out_pipe.read.get());
    out_pipe.read.release();
    const int err_fd = err_pipe.read.release();
    impl_->error_drain = std::jthread([err_fd] {
        char buffer[4096];
        while (true) {
            const ssize_t n = ::read(err_fd, buffer, sizeof buffer);
            if (n > 0 || (n < 0 && errno == EINTR)) continue;
            break;
        }
        ::close(err_fd);
    });
}

ResidentProcess::~ResidentProcess() {
    kill();
    std::lock_guard lock(impl_->reap_mutex);
    if (!impl_->reaped) {
        _wait_exit_code(impl_->pid);
        impl_->reaped = true;
    }
}

bool ResidentProcess::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(impl_->input.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::size_t ResidentProcess::read(char* buffer, std::size_t size) {
    while (true) {
        const ssize_t n = ::read(impl_->output.get(), buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

void ResidentProcess::kill() {
    std::lock_guard lock(impl_->reap_mutex);
    if (!impl_->reaped) ::kill(-impl_->pid, SIGKILL);
}

long ResidentProcess::pid() const { return impl_->pid; }

void keep_from_children(std::intptr_t native_handle) {
    const int fd = static_cast<int>(native_handle);
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace vorn
