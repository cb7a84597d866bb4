#pragma once
// Runs the real vorn-audit-verify program and captures what it printed. Use from the test's
// main thread.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace vorn::test {

struct Verdict {
    int exit_code = -1;
    std::string out;  // stdout and stderr
};

// `arguments` is appended to the command line as written (quote paths with single quotes).
inline Verdict run_verifier(const std::string& arguments, const std::string& environment = "") {
    const std::string command = environment + " '" VORN_AUDIT_VERIFY "' " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    Verdict verdict;
    std::array<char, 4096> buffer{};
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
        verdict.out.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    verdict.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return verdict;
}

inline std::string quoted(const std::string& path) { return "'" + path + "'"; }

}  // namespace vorn::test
