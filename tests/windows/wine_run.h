#pragma once
// Running programs (wine and its tools among them) from the Linux side of the wine tests.
// Used from the test's main thread.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vorn::test {

// Runs a program found on PATH to its end with the given environment; returns its exit status.
// With `started`, only starts it and hands back its pid.
int run(std::vector<std::string> args, const std::vector<std::string>& environment,
        pid_t* started = nullptr);

// Runs a program to its end and returns what it wrote on stdout.
std::string output_of(std::vector<std::string> args, const std::vector<std::string>& environment);

// The path a wine program sees for a Linux path, through wine's Z: drive (the Linux root).
std::string windows_path(const std::filesystem::path& path);

}  // namespace vorn::test
