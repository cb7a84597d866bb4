#pragma once
// Which resident PowerShell hosts a thread's runs use: the urgent lane (block, recovery, reset,
// the sweeps that stop model servers; the default) or the background lane (the refresh, the
// verification of rules, late starters), so an emergency never queues behind background work.
// A thread-local value; for_each_bounded hands it to its helper threads.

namespace vorn {

enum class PowerShellLane { urgent, background };

inline thread_local PowerShellLane current_powershell_lane = PowerShellLane::urgent;

// Sets the calling thread's lane for its lifetime and restores the one before.
class PowerShellLaneScope {
public:
    explicit PowerShellLaneScope(PowerShellLane lane) : before_(current_powershell_lane) {
        current_powershell_lane = lane;
    }
    PowerShellLaneScope(const PowerShellLaneScope&) = delete;
    PowerShellLaneScope& operator=(const PowerShellLaneScope&) = delete;
    ~PowerShellLaneScope() { current_powershell_lane = before_; }

private:
    PowerShellLane before_;
};

}  // namespace vorn
