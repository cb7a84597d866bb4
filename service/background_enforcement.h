#pragma once
// The enforcement no request waits for, on threads of its own while the mode is BLOCKED: the
// refresh that keeps the address rules on the endpoints' current addresses, the sweeps that
// stop local model servers (every LOCAL_AI_PERIOD, and soon after each status query), and
// program rules for AI applications started after the block.
//
// Threading: sweep_soon() is safe from any thread. Both threads start in the constructor and
// are stopped, after their current pass, by the destructor. They take the owner's transition
// lock before they touch rules, so a reset is never undone by a late pass.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json_text.h"
#include "local_ai.h"
#include "shared_sweep.h"

namespace vorn {

class Core;

// The LOCAL_AI_STOP record of a stop: {"stopped", "errors": [{"process", "error"}]}.
Json local_ai_stop_detail(const local_ai::LocalAiReport& report);

class BackgroundEnforcement {
public:
    explicit BackgroundEnforcement(Core& core);
    BackgroundEnforcement(const BackgroundEnforcement&) = delete;
    BackgroundEnforcement& operator=(const BackgroundEnforcement&) = delete;
    ~BackgroundEnforcement();

    // Asks for a sweep without waiting for it: one begins soon unless one is under way, which
    // then counts for this request too.
    void sweep_soon();

private:
    void network_worker(std::stop_token stop);
    void refresh_pass();
    void local_worker(std::stop_token stop);
    bool sweep_is_due();
    // One sweep, shared through sweeps_: stops the local model servers and audits LOCAL_AI_STOP
    // when it stopped or failed to stop any. When the discovery of running AI applications is
    // due it comes in the same PowerShell run, and its paths are left in discovered_paths_.
    local_ai::LocalAiReport sweep();
    // Creates the missing program rules for running applications and configured paths, up to
    // MAX_PROGRAM_RULES, in batches at a bounded rate, and audits each batch's additions.
    void block_late_starters(const std::vector<std::string>& running, std::stop_token stop);

    Core& core_;
    SharedSweep sweeps_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    bool sweep_asked_ = false;  // guarded by mutex_
    bool sweeping_ = false;     // guarded by mutex_
    std::chrono::steady_clock::time_point next_app_discovery_{};  // guarded by mutex_
    std::optional<std::vector<std::string>> discovered_paths_;     // guarded by mutex_

    // When the network thread checks the firewall policy next; the start has just checked it.
    std::chrono::steady_clock::time_point next_policy_check_;  // network thread only
    std::mutex sleep_mutex_;
    std::condition_variable_any sleep_;
    // Last members: started when everything else exists.
    std::jthread network_thread_;
    std::jthread local_thread_;
};

}  // namespace vorn
