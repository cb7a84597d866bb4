#pragma once
// The one way the service acts on the machine: a short Windows PowerShell script, and the rule
// by which values are quoted into scripts. Once start_powershell_hosts() has run, scripts go to
// the resident hosts of the calling thread's lane (powershell_hosts.h), with the same results
// a process of their own would give; otherwise, and for good once a host fails, each script is
// a child process of its own. Safe to call from any thread; at most MAX_POWERSHELL_PROCESSES
// such processes run at once in this program, and further runs wait for a free slot in the
// order they asked for one.

#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// Each Windows PowerShell process takes tens of megabytes and most of a second of CPU to start.
// This many at once keep a 50-target block within the console's 15 s even when the resolver
// times out, about as many as an operator machine has cores; more would add memory, not speed.
inline constexpr std::size_t MAX_POWERSHELL_PROCESSES = 8;

// A run that has not ended by then is killed, with every process it started, and reported as a
// failed run: a hung PowerShell would otherwise hold a slot, and the transition lock of the
// block or refresh that waits for it, for good, so recovery and reset could never run. Our
// scripts take well under a second once PowerShell is up; its start takes up to a few seconds,
// and a firewall listing on a machine with thousands of rules or a cold start on a loaded
// machine right after boot a few tens. A minute leaves room for all of that, and a hang then
// costs the operator at most a minute per run in the way.
inline constexpr std::chrono::seconds POWERSHELL_TIME_LIMIT{60};

struct CommandResult {
    bool ok = false;   // exit code 0
    std::string out;   // standard output, line ends normalised, trimmed
    std::string err;   // standard error, likewise
};

// Raised by the raising form when powershell.exe cannot be run at all.
class PowerShellError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raising form: a process that cannot be started throws PowerShellError. `script` is one of the
// service's scripts, run as it is: a PowerShell process's output is read in the code page its
// console writes (console_output_text in process.h), and what the service parses back comes as
// escapes that survive any code page (script_values.h). Nothing is put before the script:
// [Console]::OutputEncoding would not change the writer Windows PowerShell 5.1 already holds, and
// Constrained Language Mode refuses to set it at all.
CommandResult _powershell(const std::string& script);

// The raising form with another time limit than POWERSHELL_TIME_LIMIT.
CommandResult _powershell_within(const std::string& script, std::chrono::milliseconds limit);

// Reporting form: a process that cannot be started gives ok false, empty out, err = the failure.
CommandResult _powershell_reporting(const std::string& script);

// A script in a PowerShell process of its own whatever the hosts do, in the raising form's
// manner otherwise (the self-test measures a start of PowerShell with it).
CommandResult _powershell_process(const std::string& script, std::chrono::milliseconds limit);

// True while the resident hosts run the scripts: started, and not fallen back.
bool powershell_hosts_serving();

// Starts the resident hosts, once, at the service's start; later calls do nothing.
void start_powershell_hosts();

// Told once, with the reason, when the resident hosts fall back to a process per script (at
// once if they already have); null removes the listener. Nothing happens without the hosts.
void set_powershell_host_fault_listener(std::function<void(const std::string&)> listener);

// A PowerShell single-quoted string, enclosing apostrophes included: Users' Tools becomes
// 'Users'' Tools'. The apostrophe and U+2018..U+201B are doubled; nothing else is escaped.
std::string ps_quote(std::string_view value);

// @('a','b'), or @() when empty.
std::string ps_list(const std::vector<std::string>& values);

}  // namespace vorn
