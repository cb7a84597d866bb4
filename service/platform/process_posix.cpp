#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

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

// Reads both pipes until each reports end of file. poll() lets a child fill either stream
// without waiting for us to drain the other one first.
void _drain(int out_fd, int err_fd, std::string& out, std::string& err) {
    std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&out, &err};
    std::array<char, 65536> buffer{};
    int open_count = 2;
    while (open_count > 0) {
        int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;  // cannot happen with valid descriptors; the child is still reaped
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
}

int _wait_exit_code(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);  // like a shell: never 0
    return -1;
}

}  // namespace

ProcessOutput run_process(const std::string& program, const std::vector<std::string>& args) {
    Pipe out_pipe;
    Pipe err_pipe;
    _open_pipe(out_pipe, "stdout pipe");
    _open_pipe(err_pipe, "stderr pipe");

    FileActions file_actions;
    posix_spawn_file_actions_addopen(&file_actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&file_actions.actions, out_pipe.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&file_actions.actions, err_pipe.write.get(), STDERR_FILENO);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    // glibc's posix_spawnp reports a failed exec (program not on PATH, not executable) as its
    // return value, so no error pipe is needed.
    pid_t pid = 0;
    int rc =
        ::posix_spawnp(&pid, program.c_str(), &file_actions.actions, nullptr, argv.data(), environ);
    if (rc != 0) throw ProcessStartError(_posix_error("cannot start " + program, rc));

    // Our copies of the write ends must go, or the reads below would never see end of file.
    out_pipe.write.reset();
    err_pipe.write.reset();

    ProcessOutput result;
    _drain(out_pipe.read.get(), err_pipe.read.get(), result.out, result.err);
    // Closed before the wait: should reading ever stop early, a child still writing gets EPIPE
    // instead of blocking on a full pipe while we wait for it.
    out_pipe.read.reset();
    err_pipe.read.reset();
    result.exit_code = _wait_exit_code(pid);
    return result;
}

}  // namespace vorn
