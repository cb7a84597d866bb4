#pragma once
// Runs one child program with this process's standard streams and environment plus some
// variables, and waits for it. One file per platform (child_posix.cpp; the engine stand-in is
// built only where PowerShell 7 runs the tests).

#include <string>
#include <vector>

namespace vorn::sim {

// `argv[0]` is the program's path. Returns its exit code, 128 + the signal when a signal ended
// it, or -1 with `error` set when it could not be started.
int run_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
              std::string& error);

}  // namespace vorn::sim
