/*
 * Starts child processes through posix_spawnp and waits for their exit status, collects their
 * stdout through a pipe or leaves them running for the caller; it also turns Linux paths into the
 * form wine programs take.
 */
#include "wine_run.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace vorn::test {
namespace {

// Starts a program found on PATH with the given environment and, when `actions` is given, those
// file actions; the pid, or -1.
pid_t spawn(std::vector<std::string> args, std::vector<std::string> environment,
            const posix_spawn_file_actions_t* actions = nullptr) {
    // The pointers lead into the by-value strings, which live until the spawn call has returned.
    // posix_spawnp needs both arrays to end in a null pointer, and `args` must at least hold the
    // program name.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

}  // namespace

int run(std::vector<std::string> args, const std::vector<std::string>& environment, pid_t* started) {
    const pid_t pid = spawn(std::move(args), environment);
    if (pid < 0) return -1;
    // The child is not waited for here: reaping it falls to the caller.
    if (started) {
        *started = pid;
        return 0;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and gives -1, the same as one that could not be
    // started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string output_of(std::vector<std::string> args, const std::vector<std::string>& environment) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    const pid_t pid = spawn(std::move(args), environment, &actions);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // The parent's write end had to be closed first, or the loop would never see the end of the
    // pipe.
    std::string output;
    char buffer[4096];
    for (ssize_t n; pid >= 0 && (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    // Waiting before the pipe is drained could hang: a child with much output blocks on a full
    // pipe and never exits.
    if (pid >= 0) ::waitpid(pid, nullptr, 0);
    return output;
}

std::string windows_path(const std::filesystem::path& path) {
    // "/tmp/a" becomes "Z:\tmp\a". The path must be absolute, since "Z:" without a backslash after
    // it means a path relative to the drive's current folder.
    std::string text = "Z:" + path.string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

}  // namespace vorn::test
