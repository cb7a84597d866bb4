#pragma once
// One resident Windows PowerShell process that runs the service's scripts one after another:
// started with the fixed bootstrap of powershell_host_protocol.h, spoken to in frames over its
// standard input and output. A host that cannot be trusted any more (it died, wrote a bad frame,
// never said hello, runs in a restricted language mode) reports a fault and is not used again.
//
// Threading: run() and ping() are called by one thread at a time (the host's lessee); the
// reader thread only hands frames over. The destructor kills the process and everything it
// started.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "powershell_host_protocol.h"
#include "process.h"

namespace vorn {

// The host could not be started or did not come up as a host.
class HostStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PowerShellHost {
public:
    using Clock = std::chrono::steady_clock;

    // Starts `program` with the bootstrap and waits up to `hello_limit` for its hello, which
    // must report FullLanguage: the bootstrap needs .NET types that ConstrainedLanguage forbids.
    // Throws HostStartError with the reason.
    PowerShellHost(const std::string& program, std::chrono::milliseconds hello_limit);
    PowerShellHost(const PowerShellHost&) = delete;
    PowerShellHost& operator=(const PowerShellHost&) = delete;
    ~PowerShellHost();

    struct Run {
        enum class Outcome { done, timed_out, fault } outcome = Outcome::fault;
        int exit_code = -1;
        std::string out;    // raw UTF-8 bytes as the host sent them
        std::string err;
        std::string fault;  // why the host cannot be trusted (Outcome::fault)
    };
    // Runs one script. At `limit` the process is killed (timed_out) and the host is spent.
    Run run(const std::string& script, std::chrono::milliseconds limit);
    // An empty round trip; false (with `fault` set) when no answer came within `limit`.
    bool ping(std::chrono::milliseconds limit, std::string& fault);

    const std::string& hello() const { return hello_; }
    long pid() const { return process_->pid(); }
    std::uint64_t scripts_run() const { return scripts_run_; }
    Clock::time_point started() const { return started_; }
    // Dead, killed or out of step: only a new host can serve.
    bool spent() const;

private:
    // Sends one request and waits for its answer until `deadline`.
    Run exchange(const host_protocol::Request& request, Clock::time_point deadline);
    void read_frames();

    Clock::time_point started_;
    std::unique_ptr<ResidentProcess> process_;
    std::string hello_;
    std::uint32_t next_id_ = 1;
    std::uint64_t scripts_run_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::optional<host_protocol::Response> response_;  // guarded by mutex_
    std::optional<std::string> broken_;                // guarded by mutex_: why no more frames come
    bool killed_ = false;                              // guarded by mutex_
    std::thread reader_;  // last: started once everything it uses exists
};

}  // namespace vorn
