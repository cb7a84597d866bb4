#pragma once
// Reads a process's thread count and resident memory from /proc/PID/status.

#include <sys/types.h>

#include <fstream>
#include <string>

namespace vorn::test {

// The number after "Field:" in /proc/PID/status, or -1.
inline long proc_status_field(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

inline long thread_count(pid_t pid) { return proc_status_field(pid, "Threads"); }
inline long resident_kib(pid_t pid) { return proc_status_field(pid, "VmRSS"); }

}  // namespace vorn::test
