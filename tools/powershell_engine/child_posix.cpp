/*
 * Starts child programs with posix_spawn. Both entry points go through _spawn, which turns the
 * strings into null-terminated pointer arrays. run_child passes no file actions, so the child
 * inherits the standard streams, and then waits for it; start_piped_child returns without waiting
 * and leaves the pid and both streams to its caller.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "child.h"

extern char** environ;

namespace vorn::sim {
namespace {

// This process's environment with the given variables replacing any of the same name.
std::vector<char*> _environment(const std::vector<std::string>& extra_env) {
    // Holds pointers into extra_env and environ, so their strings must outlive the result.
    std::vector<char*> env;
    for (const auto& variable : extra_env) env.push_back(const_cast<char*>(variable.c_str()));
    for (char** entry = environ; *entry; ++entry) {
        std::string_view current(*entry);
        bool replaced = false;
        for (const auto& variable : extra_env) {
            // The name keeps its '=', so A=1 replaces A=0 but not AB=0. Each extra variable needs
            // an '=': without one the name is empty and matches every inherited entry.
            std::string_view name = std::string_view(variable).substr(0, variable.find('=') + 1);
            if (current.substr(0, name.size()) == name) replaced = true;
        }
        if (!replaced) env.push_back(*entry);
    }
    env.push_back(nullptr);
    return env;
}

std::vector<char*> _arguments(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    return args;
}

long _spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
            const posix_spawn_file_actions_t* actions, std::string& error) {
    std::vector<char*> args = _arguments(argv);
    std::vector<char*> env = _environment(extra_env);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so the message uses that and not errno.
    int spawned = ::posix_spawn(&pid, args[0], actions, nullptr, args.data(), env.data());
    if (spawned != 0) {
        error = "cannot start " + argv[0] + ": " + std::strerror(spawned);
        return -1;
    }
    return pid;
}

}  // namespace

int run_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
              std::string& error) {
    const long pid = _spawn(argv, extra_env, nullptr, error);
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0) {
        if (errno != EINTR) {
            error = std::string("cannot wait for PowerShell: ") + std::strerror(errno);
            return -1;
        }
    }
    // Signal 9 gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

std::optional<PipedChild> start_piped_child(const std::vector<std::string>& argv,
                                            const std::vector<std::string>& extra_env, std::string& error) {
    int to_child[2];
    int from_child[2];
    // Close-on-exec drops the child's copies of the pipe ends, while the dup2 copies on 0 and 1
    // stay open. Otherwise the child would hold the write end of its own input and never see end
    // of file.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
        error = std::string("cannot make pipes: ") + std::strerror(errno);
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    // The child's ends are closed here once it has them; an open from_child[1] would keep output
    // from ever reaching end of file.
    const long pid = _spawn(argv, extra_env, &actions, error);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (pid < 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        return std::nullopt;
    }
    return PipedChild{pid, ::fdopen(to_child[1], "wb"), ::fdopen(from_child[0], "rb")};
}

}  // namespace vorn::sim
