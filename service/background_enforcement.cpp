#include "background_enforcement.h"

#include <algorithm>
#include <set>

#include "core.h"
#include "powershell_lane.h"
#include "runner.h"
#include "script_values.h"
#include "text.h"
#include "thread_name.h"

namespace vorn {
namespace {

constexpr auto REFRESH_PAUSE = std::chrono::seconds(2);
// Without a console asking for status, a model server that comes back runs at most this long.
constexpr auto LOCAL_AI_PERIOD = std::chrono::seconds(5);
// An AI application started after the block goes at most about this long without its rule.
constexpr auto APP_DISCOVERY_PERIOD = std::chrono::seconds(10);
// While a console polls, its sweeps do the due application discovery within about a second;
// the local enforcement thread runs its own only when none has come this much later.
constexpr auto APP_DISCOVERY_GRACE = std::chrono::seconds(2);
// Late starters get their rules this many at a time (two rounds of MAX_POWERSHELL_PROCESSES
// creations), a batch at most this often: about a second of the transition lock per batch on
// Windows, and at most 32 rules a second whatever the isolated software starts.
constexpr std::size_t LATE_STARTER_BATCH = 16;
constexpr auto LATE_STARTER_PAUSE = std::chrono::milliseconds(500);
// How soon the local enforcement thread notices a change of mode.
constexpr auto LOCAL_TICK = std::chrono::seconds(1);

// The application discovery and the local-AI discovery in one PowerShell run: "path|" lines
// for applications, "local|" lines for model servers, each value escaped
// (read_running_ai_software).
std::string running_ai_software(const std::vector<std::string>& names) {
    return "$names=" + ps_list(names) + "; $local=" + ps_list(local_ai::LOCAL_AI_PROCESSES) +
           "; Get-Process -ErrorAction SilentlyContinue | ForEach-Object { $name = "
           "$_.ProcessName.ToLower(); if ($local -contains $name) { 'local|' + " +
           ps_escaped("$_.ProcessName") + " }; if ($names -contains $name) { try { if ($_.Path) { 'path|' + " +
           ps_escaped("$_.Path") + " } } catch {} } }";
}

struct RunningAiSoftware {
    std::vector<std::string> paths;        // as the application discovery gives them
    std::vector<std::string> local_names;  // distinct, first seen first, as the system writes them
    // Values that cannot be read back, as written: neither ruled nor stopped, but recorded.
    std::vector<std::string> unreadable_paths;
    std::vector<std::string> unreadable_names;
};


RunningAiSoftware read_running_ai_software(std::string_view output) {
    RunningAiSoftware found;
    std::vector<std::string> paths;
    for (const std::string_view line : nonblank_lines(output)) {
        const bool is_path = line.starts_with("path|");
        if (is_path || line.starts_with("local|")) {
            const std::string_view escaped = line.substr(is_path ? 5 : 6);
            std::optional<std::string> value = read_escaped(escaped);
            if (!value) {
                (is_path ? found.unreadable_paths : found.unreadable_names).emplace_back(escaped);
            } else if (is_path) {
                paths.push_back(std::move(*value));
            } else {
                const std::string name(trim(*value));
                const auto& names = found.local_names;
                if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
                    found.local_names.push_back(name);
            }
        }
    }
    add_exe_paths(paths, found.paths);
    return found;
}

}  // namespace

Json local_ai_stop_detail(const local_ai::LocalAiReport& report) {
    Json errors = Json::array();
    for (const auto& [process, error] : report.errors) errors.push_back(Json{{"process", process}, {"error", error}});
    return Json{{"stopped", report.stopped}, {"errors", errors}};
}

BackgroundEnforcement::BackgroundEnforcement(Core& core)
    : core_(core),
      next_policy_check_(std::chrono::steady_clock::now() + core.verify_period_),
      network_thread_([this](std::stop_token stop) { network_worker(stop); }),
      local_thread_([this](std::stop_token stop) { local_worker(stop); }) {}

BackgroundEnforcement::~BackgroundEnforcement() {
    network_thread_.request_stop();
    local_thread_.request_stop();
    sleep_.notify_all();
}

void BackgroundEnforcement::sweep_soon() {
    {
        std::lock_guard lock(mutex_);
        if (sweeping_) return;
        sweep_asked_ = true;
    }
    wake_.notify_all();
}

void BackgroundEnforcement::network_worker(std::stop_token stop) {
    set_current_thread_name("VORN-Network-Enforcement");
    const PowerShellLaneScope lane(PowerShellLane::background);
    while (!stop.stop_requested()) {
        if (core_.mode_is("BLOCKED")) refresh_pass();
        std::unique_lock lock(sleep_mutex_);
        sleep_.wait_for(lock, stop, REFRESH_PAUSE, [] { return false; });
    }
}

void BackgroundEnforcement::refresh_pass() {
    const auto audit_failure = [this](const char* failure) {
        try {
            core_.audit("NETWORK_ENFORCEMENT_ERROR", Json{{"error", failure}});
        } catch (const std::exception&) {
            // Nothing more can be recorded; the next pass tries again.
        }
    };
    // A record that cannot be written must not cost the pass its rules, and without names the
    // pass still checks the rules and repairs them to the last addresses.
    RecordLater later;
    std::optional<ResolvedEndpoints> resolved;
    try {
        resolved = network::resolve_endpoints(core_.data_dir_ / "ai_endpoints.json");
        const std::vector<std::string> endpoints = core_.enterprise_endpoints();
        if (!endpoints.empty()) {
            later.run([&] { core_.resolve_enterprise_endpoints(endpoints, *resolved, "NETWORK_REFRESH_ENTERPRISE_ERROR"); });
        }
    } catch (const std::exception& error) {
        resolved.reset();
        audit_failure(error.what());
    }
    try {
        network_control::RefreshOutcome outcome;
        {
            // Names took seconds to resolve: touch the rules only if no reset or recovery came
            // meanwhile.
            std::lock_guard transition(core_.transition_mutex_);
            if (!core_.mode_is("BLOCKED")) return;
            outcome = core_.address_rules_.refresh_blocked_addresses(resolved ? &*resolved : nullptr);
            // As often as the address rules are listed: a policy that comes to ignore the rules
            // later (a Group Policy refresh, a profile switched off) is found within that time.
            if (std::chrono::steady_clock::now() >= next_policy_check_) {
                core_.check_firewall_policy();
                next_policy_check_ = std::chrono::steady_clock::now() + core_.verify_period_;
            }
        }
        later.raise();
        if (!outcome.repair.is_null()) core_.audit("NETWORK_RULES_REPAIRED", outcome.repair);
        if (!outcome.report.ok) core_.audit("NETWORK_REFRESH_ERROR", Json{{"errors", outcome.report.errors}});
    } catch (const std::exception& error) {
        audit_failure(error.what());
    }
}

local_ai::LocalAiReport BackgroundEnforcement::sweep() {
    const auto now = std::chrono::steady_clock::now();
    bool with_apps = false;
    {
        std::lock_guard lock(mutex_);
        if (now >= next_app_discovery_) {
            with_apps = true;
            next_app_discovery_ = now + APP_DISCOVERY_PERIOD;
        }
    }
    local_ai::LocalAiReport report;
    if (with_apps) {
        const auto budget = local_ai::sweep_budget();
        const CommandResult found =
            _powershell_within(running_ai_software(core_.app_process_names(nullptr)), budget);
        if (!found.ok) return report;  // as a failed discovery: nothing found, nothing stopped
        RunningAiSoftware running = read_running_ai_software(found.out);
        {
            std::lock_guard lock(mutex_);
            discovered_paths_ = std::move(running.paths);
        }
        wake_.notify_all();
        report = local_ai::stop_processes(running.local_names, local_ai::time_left(now, budget));
        for (const std::string& name : running.unreadable_names) {
            report.errors.emplace_back(name, UNREADABLE_NAME);
            report.ok = false;
        }
        if (!running.unreadable_paths.empty()) {
            // A path that cannot be read can have no rule; each one is recorded, once a discovery.
            Json errors = Json::array();
            for (const std::string& path : running.unreadable_paths) errors.push_back(Json{{"path", path}, {"error", UNREADABLE_PATH}});
            try {
                core_.audit("AI_FIREWALL_BLOCK_SET", Json{{"blocked", Json::array()}, {"errors", errors}});
            } catch (const std::exception&) {
                // As below: the sweep's own work stands.
            }
        }
    } else {
        report = local_ai::enforce_local_ai_block();
    }
    core_.note_stopped(report.stopped);
    if (!report.stopped.empty() || !report.errors.empty()) {
        try {
            core_.audit("LOCAL_AI_STOP", local_ai_stop_detail(report));
        } catch (const std::exception&) {
            // The stops stand; a trail that cannot take the record must not fail the status.
        }
    }
    return report;
}

bool BackgroundEnforcement::sweep_is_due() {
    const auto now = std::chrono::steady_clock::now();
    const auto last = sweeps_.last_start();
    std::lock_guard lock(mutex_);
    return sweep_asked_ || !last || now >= *last + LOCAL_AI_PERIOD ||
           now >= next_app_discovery_ + APP_DISCOVERY_GRACE;
}

void BackgroundEnforcement::local_worker(std::stop_token stop) {
    set_current_thread_name("VORN-Local-Enforcement");
    using Clock = std::chrono::steady_clock;
    while (!stop.stop_requested()) {
        auto wake = Clock::now() + LOCAL_TICK;
        if (core_.mode_is("BLOCKED")) {
            if (sweep_is_due()) {
                // A block under way stops the model servers itself and records what it stopped
                // in BLOCK; its reply asks for a sweep again, which runs once it is over.
                { std::lock_guard transition(core_.transition_mutex_); }
                if (core_.mode_is("BLOCKED") && sweep_is_due()) {
                    {
                        std::lock_guard lock(mutex_);
                        sweep_asked_ = false;
                        sweeping_ = true;
                    }
                    try {
                        sweeps_.run_after_now([this] { return sweep(); });
                    } catch (const std::exception&) {
                        // PowerShell could not run; the next tick tries again.
                    }
                    std::lock_guard lock(mutex_);
                    sweeping_ = false;
                }
            }
            std::optional<std::vector<std::string>> running;
            {
                std::lock_guard lock(mutex_);
                running.swap(discovered_paths_);
            }
            if (running) {
                try {
                    const PowerShellLaneScope lane(PowerShellLane::background);
                    block_late_starters(*running, stop);
                } catch (const std::exception&) {
                    // Likewise: the next discovery tries again.
                }
            }
            const auto next_sweep = sweeps_.last_start().value_or(Clock::now()) + LOCAL_AI_PERIOD;
            std::lock_guard lock(mutex_);
            wake = std::min({wake, next_sweep, next_app_discovery_ + APP_DISCOVERY_GRACE});
        }
        // A status query's request, and paths its sweep found, are taken at once.
        std::unique_lock lock(mutex_);
        wake_.wait_until(lock, stop, wake, [this] { return sweep_asked_ || discovered_paths_.has_value(); });
    }
}

void BackgroundEnforcement::block_late_starters(const std::vector<std::string>& running, std::stop_token stop) {
    const std::vector<std::string> configured = core_.configured_paths(nullptr);
    std::vector<std::string> targets = running;
    targets.insert(targets.end(), configured.begin(), configured.end());
    sort_unique(targets);
    std::size_t room = MAX_PROGRAM_RULES;
    {
        std::lock_guard rules(core_.program_rules_mutex_);
        if (core_.held_rules_) {
            std::set<std::string> ruled;
            for (const ProgramRule& rule : *core_.held_rules_) ruled.insert(rule.program);
            std::erase_if(targets, [&](const std::string& path) { return ruled.count(path) > 0; });
            room -= std::min(room, ruled.size());
        }
    }
    core_.note_left_out(cap_targets(targets, configured, room));
    // In batches, each under the transition lock for its own listing and creations only, with
    // a pause between them: however many copies the isolated software starts, an operator's
    // recovery waits for one batch at most.
    for (std::size_t at = 0; at < targets.size(); at += LATE_STARTER_BATCH) {
        if (at > 0) {
            std::unique_lock lock(sleep_mutex_);
            sleep_.wait_for(lock, stop, LATE_STARTER_PAUSE, [] { return false; });
            if (stop.stop_requested()) return;
        }
        const std::vector<std::string> batch(targets.begin() + static_cast<std::ptrdiff_t>(at),
                                             targets.begin() + static_cast<std::ptrdiff_t>(std::min(at + LATE_STARTER_BATCH, targets.size())));
        std::lock_guard transition(core_.transition_mutex_);
        // A recovery or reset that came meanwhile ends the isolation: no rule may follow it.
        if (!core_.mode_is("BLOCKED")) return;
        const Core::ProgramRules change = core_.add_program_rules(batch);
        if (change.blocked.empty() && change.errors.empty()) continue;
        core_.audit("AI_FIREWALL_BLOCK_SET", Json{{"blocked", change.blocked}, {"errors", change.errors}});
    }
}

}  // namespace vorn
