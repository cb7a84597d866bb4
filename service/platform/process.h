#pragma once
// Runs one child program with captured output and no console window. process_posix.cpp spawns
// with pipes and no shell; process_windows.cpp uses CreateProcessW with CREATE_NO_WINDOW and
// the command-line quoting of command_line.h. Both streams are read to their end concurrently,
// so a child that fills one pipe never blocks. Safe to call from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

struct ProcessOutput {
    int exit_code = -1;
    bool timed_out = false;  // killed at the time limit; exit_code is then not the child's own
    std::string out;         // raw bytes of standard output
    std::string err;         // raw bytes of standard error
};

// The child could not be started at all (not found, no rights, no pipes).
class ProcessStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `program` is an absolute path, or a name found through the system's executable search. The
// child gets only its three standard handles: nothing else of this process, sockets included,
// reaches it. Waits until the child has exited and both streams are at their end; when `limit`
// passes first, the child and every process it started are killed (POSIX: its own process
// group; Windows: its job object) and timed_out is set. Without a limit it waits however long
// it takes. On Windows the job also kills them should this process end first.
ProcessOutput run_process(const std::string& program, const std::vector<std::string>& args,
                          std::optional<std::chrono::milliseconds> limit = std::nullopt);

// The text of what a child of run_process wrote, for a reader of UTF-8. A console program on
// Windows writes a redirected stream in its console's output code page, and the console that
// CREATE_NO_WINDOW gives the child starts in the system's OEM code page (GetOEMCP: 437, 850,
// 932...), so that is the page these bytes are read in; Windows PowerShell 5.1 keeps writing in it
// even after a script sets [Console]::OutputEncoding, through the writer its host made before
// the script ran. POSIX programs write UTF-8, passed on unchanged. Bytes that are no character of
// the page may become U+FFFD; invalid UTF-8 is the caller's to replace.
std::string console_output_text(std::string_view bytes);

// How many runs of run_process have ended in this program so far (killed ones included). The
// service host reads it as the progress of the start sequence.
std::uint64_t processes_ended();

// A child that stays: its standard input and output are pipes to this process, its standard
// error is read and dropped (a full pipe would stall it), and only those three handles reach
// it. Like run_process's children it has a group (POSIX) or job object (Windows) of its own, so
// kill() ends it with everything it started; on Windows the job also does when this process
// ends. write() and read() may be called from two threads at once, kill() from any.
class ResidentProcess {
public:
    // Throws ProcessStartError when the child cannot be started.
    ResidentProcess(const std::string& program, const std::vector<std::string>& args);
    ResidentProcess(const ResidentProcess&) = delete;
    ResidentProcess& operator=(const ResidentProcess&) = delete;
    // Kills the child and waits for it.
    ~ResidentProcess();

    // All of `bytes` to its standard input; false once that pipe is closed or broken.
    bool write(std::string_view bytes);
    // Up to `size` bytes of its standard output, waiting for at least one; 0 at the end of
    // the stream (the child and all it started have exited or were killed) or on an error.
    std::size_t read(char* buffer, std::size_t size);
    void kill();
    long pid() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Keeps a descriptor (POSIX) or handle (Windows) of this process out of every child process,
// including children that other code starts: close-on-exec, or not inheritable.
void keep_from_children(std::intptr_t native_handle);

}  // namespace vorn
