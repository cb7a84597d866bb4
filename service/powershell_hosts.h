#pragma once
// The resident PowerShell hosts of the service, in two lanes (powershell_lane.h): URGENT_HOSTS
// for the urgent lane and one for the background lane, so at most three processes stay
// resident. They are started together and kept warm; each run takes a free host of its lane,
// or waits for one. A host killed at a run's time limit, or one due for recycling (after
// RECYCLE_SCRIPTS scripts or RECYCLE_AGE), is replaced in the background. Any fault of a host
// (it died, wrote a bad frame, failed its hello, runs in ConstrainedLanguage, missed a ping)
// ends the resident hosts for good: that run and every later one go to the one-process
// runner, and the fault is told once to the fault listener.
//
// Threading: every member is safe from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "powershell_host.h"
#include "powershell_lane.h"

namespace vorn {

struct HostSettings {
    std::string program;  // powershell.exe
    std::size_t urgent_hosts = 2;
    std::size_t background_hosts = 1;
    // The bootstrap's first run can take as long as a cold start of Windows PowerShell on a
    // machine whose .NET images are missing (6-8 s) under load.
    std::chrono::milliseconds hello_limit{30000};
    std::uint64_t recycle_scripts = 1000;
    std::chrono::milliseconds recycle_age{std::chrono::hours(6)};
    std::chrono::milliseconds ping_period{30000};
    std::chrono::milliseconds ping_limit{5000};
};

// What a host gave for a run, before the runner decodes it.
struct HostRun {
    int exit_code = -1;
    bool timed_out = false;
    std::string out;  // raw bytes
    std::string err;
};

class PowerShellHosts {
public:
    explicit PowerShellHosts(HostSettings settings);
    PowerShellHosts(const PowerShellHosts&) = delete;
    PowerShellHosts& operator=(const PowerShellHosts&) = delete;
    ~PowerShellHosts();

    // The run through a host of `lane`; nothing when the hosts have fallen back, and then the
    // caller runs the script itself.
    std::optional<HostRun> run(const std::string& script, std::chrono::milliseconds limit, PowerShellLane lane);

    // Called once, with the reason, when the hosts fall back; at once when that happened
    // before. Null removes the listener.
    void set_fault_listener(std::function<void(const std::string&)> listener);

    bool fallen_back() const;
    // How many host processes have been started so far.
    std::uint64_t hosts_started() const;
    // Process ids of the hosts now up.
    std::vector<long> host_pids() const;

private:
    struct Slot {
        PowerShellLane lane;
        std::unique_ptr<PowerShellHost> host;  // null while starting or after a fault
        bool busy = false;
        bool starting = false;
    };
    // Starts a host for `slot` on a thread of its own.
    void start_slot(std::size_t slot);
    void fall_back(const std::string& reason);
    void keep_alive(std::stop_token stop);

    const HostSettings settings_;
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<Slot> slots_;                       // guarded by mutex_
    std::optional<std::string> fault_;              // guarded by mutex_
    bool fault_told_ = false;                       // guarded by mutex_
    std::function<void(const std::string&)> listener_;  // guarded by mutex_
    std::uint64_t started_ = 0;                     // guarded by mutex_
    std::size_t starters_running_ = 0;              // guarded by mutex_
    bool closing_ = false;                          // guarded by mutex_
    std::jthread keeper_;
};

}  // namespace vorn
