#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "child.h"

extern char** environ;

namespace vorn::sim {

int run_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
              std::string& error) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // The given variables replace any of the same name.
    std::vector<char*> env;
    for (const auto& variable : extra_env) env.push_back(const_cast<char*>(variable.c_str()));
    for (char** entry = environ; *entry; ++entry) {
        std::string_view current(*entry);
        bool replaced = false;
        for (const auto& variable : extra_env) {
            std::string_view name = std::string_view(variable).substr(0, variable.find('=') + 1);
            if (current.substr(0, name.size()) == name) replaced = true;
        }
        if (!replaced) env.push_back(*entry);
    }
    env.push_back(nullptr);

    // The child stays in this process's group, so whoever kills the group at a time limit kills
    // PowerShell too.
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), env.data());
    if (spawned != 0) {
        error = "cannot start " + argv[0] + ": " + std::strerror(spawned);
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            error = std::string("cannot wait for PowerShell: ") + std::strerror(errno);
            return -1;
        }
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace vorn::sim
