#pragma once
// Runs one child program with captured output and no console window. process_posix.cpp spawns
// with pipes and no shell; process_windows.cpp uses CreateProcessW with CREATE_NO_WINDOW and
// the command-line quoting of command_line.h. Both streams are read to their end concurrently,
// so a child that fills one pipe never blocks. Safe to call from any thread.

#include <stdexcept>
#include <string>
#include <vector>

namespace vorn {

struct ProcessOutput {
    int exit_code = -1;
    std::string out;  // raw bytes of standard output
    std::string err;  // raw bytes of standard error
};

// The child could not be started at all (not found, no rights, no pipes).
class ProcessStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `program` is named without a folder and found through the system's executable search.
// Waits for the child to exit, however long it takes.
ProcessOutput run_process(const std::string& program, const std::vector<std::string>& args);

}  // namespace vorn
