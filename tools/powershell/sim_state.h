#pragma once
// The state of the simulated Windows machine behind the stand-in powershell.exe: its firewall
// rules, its process table, the faults it is told to inject, and the log of every invocation.
// The state lives in plain JSON files in one folder (see tools/powershell/README.md), shared by
// the stand-in, the vorn-sim tool and the tests.
//
// Threading: every StateFolder call takes the folder's lock for its own duration, so any number
// of processes and threads may use one folder at once; files are replaced atomically.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn::sim {

// A state folder that cannot be read or written, or holds a damaged file.
class SimError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Rule {
    std::string display_name;
    std::string direction = "Outbound";
    std::string action = "Block";
    std::string profile = "Any";
    bool enabled = true;
    std::optional<std::string> program;         // program rules
    std::vector<std::string> remote_addresses;  // address rules
    // The rule's unique Name: the one given with -Name, or a GUID in braces as Windows makes
    // when none is given. Display names may repeat; names never do.
    std::string name = {};

    bool operator==(const Rule&) const = default;
};

struct Process {
    long pid = 0;
    std::string name;                 // image name as Windows lists it, e.g. "claude.exe"
    std::optional<std::string> path;  // nothing: the path cannot be read (another user's process)

    // Get-Process's ProcessName: the image name without a final ".exe".
    std::string process_name() const;
};

// A script whose text contains `contains` fails: nothing changes, `out` and `err` are printed
// and the exit code is `exit_code`. An empty `contains` matches every script.
struct ScriptFault {
    std::string contains;
    int exit_code = 1;
    std::string out;
    std::string err;
};

// A script whose text contains `contains` runs normally but first prints `err` on stderr.
struct Warning {
    std::string contains;
    std::string err;
};

// Faults of the stand-in as a resident host. A script whose text contains `hang` never ends;
// `die` ends the host with half an answer written; `bad_frame` answers with bytes that are no
// frame. Nothing set: no script is affected; an empty text: every script.
struct HostFaults {
    std::optional<std::string> hang;
    std::optional<std::string> die;
    std::optional<std::string> bad_frame;
    bool refuse_hello = false;               // the host exits before its hello
    // The machine's language mode: a host's hello reports it, and a one-shot run in
    // ConstrainedLanguage refuses what that mode refuses.
    std::string language = "FullLanguage";
};

struct Faults {
    long delay_ms = 0;                        // start-up cost of every invocation (host: once)
    std::vector<ScriptFault> fail;            // the first match wins
    std::vector<Warning> warn;                // every match is printed
    std::vector<std::string> vanish_on_stop;  // Stop-Process finds these names already gone
    std::vector<std::string> hang;            // runs whose command line contains one never end
    HostFaults host;
};

// A firewall profile as the active store gives it, Group Policy included. The values are the
// cmdlet's texts: Enabled "True" or "False", AllowLocalFirewallRules "True", "False" or
// "NotConfigured" (the default, which applies local rules).
struct FirewallProfile {
    std::string name;
    std::string enabled = "True";
    std::string allow_local_firewall_rules = "NotConfigured";

    bool operator==(const FirewallProfile&) const = default;
};

// The active firewall policy: what a machine without a policy has unless changed.
struct Policy {
    std::vector<FirewallProfile> profiles = {{"Domain"}, {"Private"}, {"Public"}};
    // False: the active store lists none of the rules of the local store, as under a policy
    // that does not merge local rules.
    bool local_rules_in_active_store = true;

    bool operator==(const Policy&) const = default;
};

struct Machine {
    std::vector<Rule> rules;
    std::vector<Process> processes;
    Faults faults;
    Policy policy;
};

// One run of the stand-in, written when it ends.
struct Invocation {
    long pid = 0;
    std::int64_t start_us = 0;  // microseconds since the Unix epoch
    std::int64_t end_us = 0;
    std::vector<std::string> args;      // every argument after the program name
    std::optional<std::string> script;  // the -Command text when the arguments were accepted
    int exit_code = 0;
    // Run by a resident host (pid is the host's): no process start of its own. The start of a
    // host is an invocation of its own, with the bootstrap as its script.
    bool in_host = false;
};

// The largest number of invocations whose [start_us, end_us] spans overlap at one instant.
int max_concurrent(const std::vector<Invocation>& invocations);

// Current time in microseconds since the Unix epoch.
std::int64_t now_us();

class StateFolder {
  public:
    explicit StateFolder(std::filesystem::path dir);

    const std::filesystem::path& dir() const { return dir_; }

    // Creates the folder and empty state files, discarding any earlier state and log.
    void init() const;

    Machine machine() const;

    // Loads the machine, applies `change` and saves the result, all under one lock.
    void update(const std::function<void(Machine&)>& change) const;

    // Adds a process with the next free pid and returns that pid.
    long add_process(const std::string& name, std::optional<std::string> path) const;

    std::vector<Invocation> invocations() const;
    void append_invocation(const Invocation& invocation) const;

    // Only the faults, for a look before the lock is taken for the run itself.
    Faults faults() const;

  private:
    std::filesystem::path dir_;
};

}  // namespace vorn::sim
