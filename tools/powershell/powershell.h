#pragma once
// The stand-in powershell.exe as a function: checks the arguments, reads the script, acts on
// the simulated machine in the state folder and answers as Windows PowerShell would, with CR LF
// line ends. main() only hands over the arguments and writes the outcome.
//
// Threading: safe to call from many processes at once on one state folder (see StateFolder).

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "sim_state.h"

namespace vorn::sim {

struct Outcome {
    int exit_code = 0;
    std::string out;
    std::string err;
};

// The exact arguments the stand-in accepts before the script.
extern const std::vector<std::string> EXPECTED_ARGS;

// Runs one script against `machine` (faults included) and changes it as the script would.
Outcome execute(const std::string& script, Machine& machine);

// True when `args` start a resident host: the expected arguments with the bootstrap.
bool is_host_start(const std::vector<std::string>& args);

// A resident host over the given streams: applies the start delay once, says hello, then
// answers request frames until its input ends, logging every script as an in-host invocation.
// Returns the exit code.
int serve_host(const std::vector<std::string>& args, const std::optional<std::string>& sim_dir,
               std::FILE* input, std::FILE* output);

// One whole invocation: `args` after the program name, `sim_dir` the value of VORN_SIM_DIR.
// Logs the invocation in the state folder when there is one.
Outcome run_powershell(const std::vector<std::string>& args,
                       const std::optional<std::string>& sim_dir);

}  // namespace vorn::sim
