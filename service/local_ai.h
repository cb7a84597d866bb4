#pragma once
// Local model servers: found by process name and force-stopped. Every PowerShell run uses the
// raising form, so PowerShellError reaches the caller. Thread-safe.
//
// The isolated software chooses how many model-server processes run and how their names are
// spelt, so a sweep costs the same whatever it does: all the names go to one PowerShell run,
// names that differ only in case are one name (Stop-Process -Name ignores case), and the whole
// sweep, discovery and stop, has a time budget of seconds instead of the limit of a run.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace vorn::local_ai {

// Sorted by code point, as the scripts list them.
extern const std::vector<std::string> LOCAL_AI_PROCESSES;

// A cold Windows PowerShell start takes up to a few seconds on a loaded machine, and the
// discovery and the stop are one run each: ten seconds covers both, and a hung run then holds a
// block (and the operator's recovery behind it) for no longer than that. Tests shorten it with
// VORN_SWEEP_BUDGET_SECONDS; only a shorter budget is taken.
inline constexpr std::chrono::seconds SWEEP_BUDGET{10};
std::chrono::milliseconds sweep_budget();
// What is left of `budget` begun at `start`, and at least a moment: a run is never given
// nothing, so a name the budget left no time for still gets the run's error text.
std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point start, std::chrono::milliseconds budget);

struct DiscoveryReport {
    bool ok = false;
    std::vector<std::string> processes;  // as the system reports them, in their own case
    std::string error;
    std::vector<std::string> unreadable;  // names that cannot be read back, as written (script_values.h)
};

struct LocalAiReport {
    bool ok = false;
    std::vector<std::string> stopped;
    std::vector<std::pair<std::string, std::string>> errors;  // (process, error)
};

// Within `limit`.
DiscoveryReport discover_local_ai(std::chrono::milliseconds limit);

// The names with those that differ from an earlier one only in ASCII case left out.
std::vector<std::string> distinct_ignoring_case(const std::vector<std::string>& names);

// Stops every process of each distinct name, in the given order, in one PowerShell run within
// `limit`; ok when no stop failed. A name the run did not get to (it ran out of time) is an
// error with the run's error text.
LocalAiReport stop_processes(const std::vector<std::string>& names, std::chrono::milliseconds limit);

// Discovers and stops within one sweep budget. A failed discovery gives ok false with empty
// lists; a name that cannot be read back is an error of its own.
LocalAiReport stop_local_ai();

LocalAiReport enforce_local_ai_block();

}  // namespace vorn::local_ai
