#pragma once
// The few operating-system services of the simulated machine, one file per platform
// (sim_platform_posix.cpp here; sim_platform_windows.cpp for the Windows build): an exclusive
// lock on the state folder, atomic replacement of a state file, the program's arguments as
// UTF-8, and byte-exact output. Everything else of the simulation is portable.
//
// Threading: a StateLock is held by one thread; locks of separate processes (and separate
// StateLock objects in one process) exclude each other.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::sim {

// Blocks until this process holds the exclusive lock on `lock_file` (created when missing);
// releases it on destruction. Throws SimError when the file cannot be opened or locked.
class StateLock {
  public:
    explicit StateLock(const std::filesystem::path& lock_file);
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

  private:
    std::intptr_t handle_;  // a file descriptor, or a HANDLE on Windows
};

// Replaces `target` with `source` in one step, so a reader sees the old or the new file whole.
void replace_file(const std::filesystem::path& source, const std::filesystem::path& target);

// The arguments after the program name, as UTF-8 text.
std::vector<std::string> program_arguments(int argc, char** argv);

// UTF-8 text as a one-shot Windows PowerShell writes it to a pipe: in the console's OEM code
// page. The Windows build takes the system's (CP_OEMCP), as the service's reader does; elsewhere
// code page 850 stands for it (to_oem_850).
std::string to_console_code_page(std::string_view utf8);

// Writes bytes unchanged (no newline translation) and flushes.
void write_bytes(std::FILE* stream, std::string_view bytes);

// Exactly `count` bytes from `stream`, unchanged, into `bytes`; false at its end first.
bool read_bytes(std::FILE* stream, std::string& bytes, std::size_t count);

// This process's id.
long current_pid();

}  // namespace vorn::sim
