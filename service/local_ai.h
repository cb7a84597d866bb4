#pragma once
// Local model servers: found by process name and force-stopped. Every PowerShell run uses the
// raising form, so PowerShellError reaches the caller. Thread-safe.

#include <string>
#include <utility>
#include <vector>

namespace vorn::local_ai {

// Sorted by code point, as the scripts list them.
extern const std::vector<std::string> LOCAL_AI_PROCESSES;

struct DiscoveryReport {
    bool ok = false;
    std::vector<std::string> processes;  // as the system reports them, in their own case
    std::string error;
};

struct LocalAiReport {
    bool ok = false;
    std::vector<std::string> stopped;
    std::vector<std::pair<std::string, std::string>> errors;  // (process, error)
};

DiscoveryReport discover_local_ai();

// Stops every process of each name, in the given order; ok when no stop failed.
LocalAiReport stop_processes(const std::vector<std::string>& names);

// Discovers and stops. A failed discovery gives ok false with empty lists.
LocalAiReport stop_local_ai();

LocalAiReport enforce_local_ai_block();

}  // namespace vorn::local_ai
