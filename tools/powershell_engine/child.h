#pragma once
// Runs one child program with this process's environment plus some variables: either with this
// process's standard streams, waiting for it, or with pipes to its standard input and output.
// One file per platform (child_posix.cpp; the engine stand-in is built only where PowerShell 7
// runs the tests). The child stays in this process's group, so whoever kills the group at a
// time limit kills it too.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace vorn::sim {

// `argv[0]` is the program's path. Returns its exit code, 128 + the signal when a signal ended
// it, or -1 with `error` set when it could not be started.
int run_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
              std::string& error);

// A started child: `input` writes to its standard input, `output` reads its standard output;
// its standard error is this process's.
struct PipedChild {
    long pid = 0;
    std::FILE* input = nullptr;
    std::FILE* output = nullptr;
};

// Nothing, with `error` set, when it could not be started.
std::optional<PipedChild> start_piped_child(const std::vector<std::string>& argv,
                                            const std::vector<std::string>& extra_env, std::string& error);

}  // namespace vorn::sim
