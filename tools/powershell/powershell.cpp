/*
 * Answers a fixed set of PowerShell scripts from a simulated machine instead of running them. The
 * core, execute, applies injected faults, has the text matched to a script kind, and passes the
 * parsed values to a handler that reads or changes the Machine. Two entries lead there:
 * run_powershell for one script on the command line, and serve_host for a loop of framed requests.
 * Both call execute inside StateFolder::update and record the finished run in the same folder.
 */
#include "powershell.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "oem_output.h"
#include "powershell_host_protocol.h"
#include "script.h"
#include "sim_platform.h"

namespace vorn::sim {
namespace {

// Marks messages of the simulation itself, to tell them from the cmdlet errors it imitates, which
// go out without it.
const std::string SELF = "powershell.exe (simulated): ";

// PowerShell folds case by culture; the simulation folds ASCII letters only.
std::string _lower(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered;
}

bool _same_ignoring_case(std::string_view a, std::string_view b) { return _lower(a) == _lower(b); }

// PowerShell's -like without character classes: * is any run, ? any one character; ASCII
// letters compare without case.
bool _like(std::string_view text, std::string_view pattern) {
    std::string t = _lower(text);
    std::string p = _lower(pattern);
    // star is the place of the last * met in the pattern, and resume is where its run ends so far.
    // On a mismatch the run takes one more character and matching restarts behind the *. For
    // "abcbd" and "a*bd", the first b fits but c is not d, so the run grows to "bc" and the final
    // "bd" fits.
    std::size_t ti = 0, pi = 0, star = std::string::npos, resume = 0;
    while (ti < t.size()) {
        if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
            ++ti;
            ++pi;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            resume = ti;
        } else if (star != std::string::npos) {
            pi = star + 1;
            ti = ++resume;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

std::string _lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\r\n";
    return text;
}

// The error record Windows PowerShell prints for a terminating cmdlet error in -Command.
std::string _error_record(const std::string& script, const std::string& cmdlet,
                          const std::string& message, const std::string& category,
                          const std::string& error_id) {
    return _lines({cmdlet + " : " + message, "At line:1 char:1", "+ " + script,
                   "+ " + std::string(script.size(), '~'),
                   "    + CategoryInfo          : " + category,
                   "    + FullyQualifiedErrorId : " + error_id});
}

// Get-Process | Where-Object { $names -contains $_.ProcessName.ToLower() }
std::vector<const Process*> _named_processes(const Machine& machine,
                                             const std::vector<std::string>& names) {
    // These pointers lead into machine.processes and hold only while that vector is unchanged, so
    // callers must not erase processes while using them.
    std::vector<const Process*> found;
    for (const auto& process : machine.processes) {
        std::string lowered = _lower(process.process_name());
        bool listed = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
            return _same_ignoring_case(name, lowered);
        });
        if (listed) found.push_back(&process);
    }
    return found;
}

Outcome _app_discovery(const Script& script, const Machine& machine) {
    std::vector<std::string> paths;
    for (const Process* process : _named_processes(machine, script.list)) {
        if (process->path && !process->path->empty()) paths.push_back(*process->path);
    }
    // Sort-Object -Unique: ordered without case, and of the names equal without case only the
    // first is kept.
    std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
        return _lower(a) < _lower(b);
    });
    // std::unique drops equal neighbours only, so it depends on the sort above. As that sort is
    // stable, of C:\Apps\Tool.exe and c:\apps\tool.exe the one whose process comes first in the
    // table is kept.
    auto last = std::unique(paths.begin(), paths.end(), _same_ignoring_case);
    paths.erase(last, paths.end());
    for (std::string& path : paths) path = to_escapes(path);
    return Outcome{0, _lines(paths), ""};
}

Outcome _local_ai_discovery(const Script& script, const Machine& machine) {
    // Select-Object -Unique keeps the first of each name and compares with case.
    std::vector<std::string> names;
    for (const Process* process : _named_processes(machine, script.list)) {
        std::string name = process->process_name();
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    for (std::string& name : names) name = to_escapes(name);
    return Outcome{0, _lines(names), ""};
}

// For each process in table order: "local|" and its ProcessName when the second list holds its
// name, then "path|" and its path when the first does and the path can be read.
Outcome _running_ai_software(const Script& script, const Machine& machine) {
    // Nothing is merged or sorted here: two processes of one program give two lines, and a process
    // in both lists gives its local line directly before its path line.
    std::vector<std::string> lines;
    for (const auto& process : machine.processes) {
        const std::string lowered = _lower(process.process_name());
        const auto listed = [&](const std::vector<std::string>& names) {
            return std::any_of(names.begin(), names.end(),
                               [&](const std::string& name) { return _same_ignoring_case(name, lowered); });
        };
        if (listed(script.second_list)) lines.push_back("local|" + to_escapes(process.process_name()));
        if (listed(script.list) && process.path && !process.path->empty())
            lines.push_back("path|" + to_escapes(*process.path));
    }
    return Outcome{0, _lines(lines), ""};
}

Outcome _rule_removal(const Script& script, Machine& machine) {
    const std::string& pattern = script.values[0];
    std::erase_if(machine.rules,
                  [&](const Rule& rule) { return _like(rule.display_name, pattern); });
    return Outcome{0, "", ""};
}

// Get-NetFirewallApplicationFilter reports "Any" as the program of a rule bound to none.
Outcome _rule_listing(const Script& script, const Machine& machine) {
    std::vector<std::string> lines;
    for (const auto& rule : machine.rules) {
        if (_like(rule.display_name, script.values[0]))
            lines.push_back(to_escapes(rule.display_name) + "|" + to_escapes(rule.program.value_or("Any")));
    }
    return Outcome{0, _lines(lines), ""};
}

Outcome _named_rule_removal(const Script& script, Machine& machine) {
    // Both tests must hold, so an empty list removes nothing. The list is compared with display
    // names, where _rule_removal_except compares the unique name.
    std::erase_if(machine.rules, [&](const Rule& rule) {
        return _like(rule.display_name, script.values[0]) &&
               std::any_of(script.list.begin(), script.list.end(),
                           [&](const std::string& name) { return _same_ignoring_case(name, rule.display_name); });
    });
    return Outcome{0, "", ""};
}

// Windows gives a rule created without -Name a fresh GUID in braces as its name.
std::string _guid_name() {
    static std::mt19937_64 random{std::random_device{}()};
    static constexpr char HEX[] = "0123456789abcdef";
    std::string name = "{";
    for (int i = 0; i < 32; ++i) {
        // Dashes go before digits 8, 12, 16 and 20, giving groups of 8-4-4-4-12; with the braces
        // the name has 38 characters.
        if (i == 8 || i == 12 || i == 16 || i == 20) name += '-';
        name += HEX[random() % 16];
    }
    return name + "}";
}

Outcome _program_rule_creation(const Script& script, Machine& machine) {
    // No existing rule is looked up, so running the same script twice leaves two rules with equal
    // display names and separately generated names.
    Rule rule;
    rule.name = _guid_name();
    rule.display_name = script.values[0];
    rule.program = script.values[1];
    machine.rules.push_back(std::move(rule));
    return Outcome{0, "", ""};
}

bool _listed(const std::vector<std::string>& names, std::string_view name) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& listed) { return _same_ignoring_case(listed, name); });
}

// Get-NetFirewallRule -Name finds a rule by its unique name, without case.
Rule* _rule_named(Machine& machine, std::string_view name) {
    // The result points into machine.rules, so adding or erasing rules may leave it dangling;
    // _address_rule_write adds one only after getting null.
    for (auto& rule : machine.rules) {
        if (_same_ignoring_case(rule.name, name)) return &rule;
    }
    return nullptr;
}

// Writes one address rule by name: Set-NetFirewallRule when the name exists, else
// New-NetFirewallRule. Values: the name, then the display name.
Outcome _address_rule_write(const std::string& text, const Script& script, Machine& machine) {
    const std::string& name = script.values[0];
    Rule* existing = _rule_named(machine, name);
    // Checked before anything is written, so this failure leaves the store as it was. The lookup
    // comes earlier because the error text names the cmdlet that would have run.
    if (script.list.empty()) {
        return Outcome{1, "",
                       _error_record(text, existing ? "Set-NetFirewallRule" : "New-NetFirewallRule",
                                     "Cannot validate argument on parameter 'RemoteAddress'. The "
                                     "argument is null, empty, or an element of the argument "
                                     "collection contains a null value. Supply a collection that "
                                     "does not contain any null values and then try the command "
                                     "again.",
                                     "InvalidData: (:) [New-NetFirewallRule], "
                                     "ParameterBindingValidationException",
                                     "ParameterArgumentValidationError,New-NetFirewallRule")};
    }
    Rule written;
    if (existing) written = *existing;  // Set keeps what it is not given, a program filter too
    written.name = existing ? existing->name : name;
    written.display_name = script.values[1];
    written.direction = "Outbound";
    written.action = "Block";
    written.profile = "Any";
    written.enabled = true;
    written.remote_addresses = script.list;
    // Overwriting in place keeps the rule's position, and so its place in the listings, which
    // follow store order; a new rule goes last.
    if (existing) {
        *existing = std::move(written);
    } else {
        machine.rules.push_back(std::move(written));
    }
    return Outcome{0, "", ""};
}

Outcome _rule_removal_except(const Script& script, Machine& machine) {
    const std::string& pattern = script.values[0];
    // The list holds the unique names to keep. With an empty list, each rule that fits the pattern
    // is removed.
    std::erase_if(machine.rules, [&](const Rule& rule) {
        return _like(rule.display_name, pattern) && !_listed(script.list, rule.name);
    });
    return Outcome{0, "", ""};
}

// ConvertTo-Json -Compress of the listed rules, in store order. The enumerations arrive as
// their names through [string]; an address filter without addresses reads "Any".
Outcome _address_rule_listing(const Script& script, const Machine& machine) {
    // The ordered type keeps the keys as written below, where nlohmann::json would sort them.
    // Starting from an array makes the answer [] when no rule fits.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& rule : machine.rules) {
        if (!_like(rule.display_name, script.values[0])) continue;
        const std::vector<std::string> any = {"Any"};
        list.push_back({{"Name", rule.name},
                        {"DisplayName", rule.display_name},
                        {"Enabled", rule.enabled ? "True" : "False"},
                        {"Direction", rule.direction},
                        {"Action", rule.action},
                        {"Profile", rule.profile},
                        {"RemoteAddress", rule.remote_addresses.empty() ? any : rule.remote_addresses}});
    }
    // Asks for one line without indentation, leaves non-ASCII text as UTF-8, and puts U+FFFD for
    // invalid UTF-8, on which dump would otherwise throw. Without the escapes of the other
    // listings, such text can be altered by the code page step in run_powershell.
    return Outcome{0, _lines({list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)}), ""};
}

Outcome _stop_process(const std::string& text, const Script& script, Machine& machine) {
    const std::string& name = script.values[0];
    auto has_name = [&](const Process& process) {
        return _same_ignoring_case(process.process_name(), name);
    };
    const auto& vanish = machine.faults.vanish_on_stop;
    bool vanished = std::any_of(vanish.begin(), vanish.end(), [&](const std::string& gone) {
        return _same_ignoring_case(gone, name);
    });
    // A vanishing process exits just before the stop reaches it.
    if (vanished) std::erase_if(machine.processes, has_name);
    // erase_if returns how many it removed: all processes of the name stop at once, and zero means
    // there were none. For a name in vanish_on_stop the line above has already removed them, so
    // the process is gone and the stop still fails with exit code 1.
    if (std::erase_if(machine.processes, has_name) == 0) {
        return Outcome{1, "",
                       _error_record(text, "Stop-Process",
                                     "Cannot find a process with the name \"" + name +
                                         "\". Verify the process name and call the cmdlet again.",
                                     "ObjectNotFound: (" + name +
                                         ":String) [Stop-Process], ProcessCommandException",
                                     "NoProcessFoundForGivenName,Microsoft.PowerShell.Commands."
                                     "StopProcessCommand")};
    }
    return Outcome{0, "", ""};
}

// Each name as its own Stop-Process, one line per name: "stopped|NAME", or "failed|NAME|MESSAGE"
// with the message of the error that the single stop would have written.
// The profiles of the active policy, one "Name|Enabled|AllowLocalFirewallRules" line each.
std::vector<std::string> _profile_lines(const Machine& machine) {
    // Keeps the policy's order and writes the values unescaped. The firewall_policy script prints
    // just these lines; _firewall_check adds its rules line after them.
    std::vector<std::string> lines;
    for (const auto& profile : machine.policy.profiles) {
        lines.push_back(profile.name + "|" + profile.enabled + "|" + profile.allow_local_firewall_rules);
    }
    return lines;
}

// The profiles, then how many rules of the patterns the local store holds and how many of
// those the active store lacks: all of them when the policy keeps local rules out of it.
Outcome _firewall_check(const Script& script, const Machine& machine) {
    std::vector<std::string> lines = _profile_lines(machine);
    std::size_t local = 0;
    for (const auto& rule : machine.rules) {
        // any_of counts a rule once even if it fits several patterns. Three such rules give
        // rules|3|0, or rules|3|3 when the policy keeps local rules out of the active store.
        if (std::any_of(script.list.begin(), script.list.end(),
                        [&](const std::string& pattern) { return _like(rule.display_name, pattern); })) {
            ++local;
        }
    }
    const std::size_t missing = machine.policy.local_rules_in_active_store ? 0 : local;
    lines.push_back("rules|" + std::to_string(local) + "|" + std::to_string(missing));
    return Outcome{0, _lines(lines), ""};
}

Outcome _stop_processes(const Script& script, Machine& machine) {
    std::vector<std::string> lines;
    // A failed name neither ends the loop nor changes the exit code, which is 0 here and 1 in
    // _stop_process. A running name listed twice is reported stopped, then failed, because the
    // first round removed all its processes.
    for (const std::string& name : script.list) {
        auto has_name = [&](const Process& process) { return _same_ignoring_case(process.process_name(), name); };
        const auto& vanish = machine.faults.vanish_on_stop;
        if (std::any_of(vanish.begin(), vanish.end(), [&](const std::string& gone) { return _same_ignoring_case(gone, name); })) {
            std::erase_if(machine.processes, has_name);
        }
        if (std::erase_if(machine.processes, has_name) == 0) {
            lines.push_back("failed|" + to_escapes(name) + "|" +
                            to_escapes("Cannot find a process with the name \"" + name +
                                       "\". Verify the process name and call the cmdlet again."));
        } else {
            lines.push_back("stopped|" + to_escapes(name));
        }
    }
    return Outcome{0, _lines(lines), ""};
}

std::string _describe_args(const std::vector<std::string>& args) {
    std::string text = std::to_string(args.size()) + " argument" + (args.size() == 1 ? "" : "s");
    for (std::size_t i = 0; i < args.size(); ++i) text += (i == 0 ? ": [" : ", [") + args[i] + "]";
    return text;
}

}  // namespace

// The script follows as one further argument. Users of this list test for its size plus one first,
// because std::equal reads that many items from args unchecked.
const std::vector<std::string> EXPECTED_ARGS = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                                "Bypass", "-Command"};

Outcome execute(const std::string& text, Machine& machine) {
    // The first fault whose text occurs in the script decides the whole result: no handler runs,
    // the machine stays as it is, and no warnings are added.
    for (const auto& fault : machine.faults.fail) {
        if (text.find(fault.contains) != std::string::npos) {
            return Outcome{fault.exit_code, fault.out, fault.err};
        }
    }
    // Each matching warning counts, not just the first. They go in front of the error text without
    // changing the exit code.
    std::string warnings;
    for (const auto& warning : machine.faults.warn) {
        if (text.find(warning.contains) != std::string::npos) warnings += _lines({warning.err});
    }
    Match match = match_script(text);
    if (!match.script)
        return Outcome{1, "", warnings + SELF + "unsupported script: " + match.error + "\r\n"};
    // script refers into match, which must live through the switch. The handlers read
    // script.values by fixed position, so match_script must have filled as many as the kind uses.
    const Script& script = *match.script;
    Outcome outcome;
    switch (script.kind) {
        case ScriptKind::app_discovery:
            outcome = _app_discovery(script, machine);
            break;
        case ScriptKind::local_ai_discovery:
            outcome = _local_ai_discovery(script, machine);
            break;
        case ScriptKind::running_ai_software:
            outcome = _running_ai_software(script, machine);
            break;
        case ScriptKind::rule_removal:
            outcome = _rule_removal(script, machine);
            break;
        case ScriptKind::rule_listing:
            outcome = _rule_listing(script, machine);
            break;
        case ScriptKind::named_rule_removal:
            outcome = _named_rule_removal(script, machine);
            break;
        case ScriptKind::program_rule_creation:
            outcome = _program_rule_creation(script, machine);
            break;
        case ScriptKind::address_rule_write:
            outcome = _address_rule_write(text, script, machine);
            break;
        case ScriptKind::rule_removal_except:
            outcome = _rule_removal_except(script, machine);
            break;
        case ScriptKind::address_rule_listing:
            outcome = _address_rule_listing(script, machine);
            break;
        case ScriptKind::stop_process:
            outcome = _stop_process(text, script, machine);
            break;
        case ScriptKind::firewall_policy:
            outcome = Outcome{0, _lines(_profile_lines(machine)), ""};
            break;
        case ScriptKind::firewall_check:
            outcome = _firewall_check(script, machine);
            break;
        case ScriptKind::powershell_version:
            outcome = Outcome{0, _lines({"5.1.19041.4522|" + machine.faults.host.language}), ""};
            break;
        case ScriptKind::stop_processes:
            outcome = _stop_processes(script, machine);
            break;
    }
    outcome.err = warnings + outcome.err;
    return outcome;
}

// Runs one command line and returns what the process is to print and its exit code. A missing
// state folder gives 2 and an exception 3; wrong arguments or a refused script give 1, and
// otherwise the code comes from execute. Without a state folder the run is not recorded.
Outcome run_powershell(const std::vector<std::string>& args,
                       const std::optional<std::string>& sim_dir) {
    Invocation run;
    run.start_us = now_us();
    run.pid = current_pid();
    run.args = args;
    if (!sim_dir || sim_dir->empty()) {
        return Outcome{2, "",
                       SELF +
                           "VORN_SIM_DIR is not set; it must name the state folder of the "
                           "simulated machine (create one with: vorn-sim init DIR)\r\n"};
    }
    std::error_code error;
    // With the error code overload, a path that cannot be examined counts as no folder instead of
    // throwing; the try block begins only later.
    if (!std::filesystem::is_directory(*sim_dir, error)) {
        return Outcome{2, "",
                       SELF + "VORN_SIM_DIR names " + *sim_dir +
                           ", which is not an existing folder (create it with: vorn-sim init "
                           "DIR)\r\n"};
    }
    StateFolder folder(*sim_dir);
    Outcome outcome;
    try {
        // Delays and hangs are played out before update is called, so no sleep happens inside its
        // callback.
        const Faults faults = folder.faults();
        if (faults.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(faults.delay_ms));
        const std::string& command_text = args.empty() ? std::string() : args.back();
        for (const std::string& hang : faults.hang) {
            // Until the runner kills it at its time limit.
            if (command_text.find(hang) != std::string::npos) std::this_thread::sleep_for(std::chrono::hours(1));
        }
        bool expected = args.size() == EXPECTED_ARGS.size() + 1 &&
                        std::equal(EXPECTED_ARGS.begin(), EXPECTED_ARGS.end(), args.begin());
        if (expected) {
            run.script = std::string(split_output_prefix(args.back()));
            // The check gets the whole argument, because the prefix itself is refused in this
            // mode. A refused script does not reach execute, so the machine is unchanged.
            const auto refused = faults.host.language == "ConstrainedLanguage"
                                     ? constrained_language_refusal(args.back())
                                     : std::nullopt;
            if (refused) {
                outcome = Outcome{1, "", *refused};
            } else {
                folder.update([&](Machine& machine) { outcome = execute(*run.script, machine); });
            }
            // Whatever the script set, as the host's writer was made before it ran.
            outcome.out = to_console_code_page(outcome.out);
            outcome.err = to_console_code_page(outcome.err);
        } else {
            outcome = Outcome{1, "",
                              SELF +
                                  "expected exactly -NoProfile -NonInteractive -ExecutionPolicy "
                                  "Bypass -Command <script>, got " +
                                  _describe_args(args) + "\r\n"};
        }
        run.exit_code = outcome.exit_code;
        run.end_us = now_us();
        folder.append_invocation(run);
    } catch (const std::exception& failure) {
        // An exception anywhere in the block, even while recording the run, replaces an outcome
        // already worked out.
        return Outcome{3, "", SELF + failure.what() + "\r\n"};
    }
    return outcome;
}

// Compares the whole bootstrap text, not a part of it. serve_host depends on arguments of this
// shape: it takes args.back() unchecked, which needs a non-empty list.
bool is_host_start(const std::vector<std::string>& args) {
    return args.size() == EXPECTED_ARGS.size() + 1 &&
           std::equal(EXPECTED_ARGS.begin(), EXPECTED_ARGS.end(), args.begin()) &&
           args.back() == host_protocol::BOOTSTRAP;
}

namespace {

bool _hits(const std::optional<std::string>& fault, const std::string& script) {
    return fault && script.find(*fault) != std::string::npos;
}

}  // namespace

// Serves scripts one after another in a single process. It returns 0 when the input ends, 1 for a
// refused hello or a planned death, 2 without a state folder, and 3 for a damaged request or an
// exception. A script's own exit code travels in its response and does not end the loop.
int serve_host(const std::vector<std::string>& args, const std::optional<std::string>& sim_dir,
               std::FILE* input, std::FILE* output) {
    namespace protocol = host_protocol;
    Invocation start;
    start.start_us = now_us();
    start.pid = current_pid();
    start.args = args;
    start.script = args.back();
    std::error_code error;
    if (!sim_dir || sim_dir->empty() || !std::filesystem::is_directory(*sim_dir, error)) {
        write_bytes(stderr, SELF + "VORN_SIM_DIR must name the state folder of the simulated machine\r\n");
        return 2;
    }
    try {
        StateFolder folder(*sim_dir);
        const Faults faults = folder.faults();
        if (faults.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(faults.delay_ms));
        start.end_us = now_us();
        if (faults.host.refuse_hello) {
            start.exit_code = 1;
            folder.append_invocation(start);
            write_bytes(stderr, SELF + "the host refuses its hello\r\n");
            return 1;
        }
        folder.append_invocation(start);
        write_bytes(output, protocol::encode_response(
                                {protocol::HELLO_ID, 0,
                                 "ps=5.1.19041.1;lang=" + faults.host.language + ";pid=" + std::to_string(start.pid), ""}));
        protocol::FrameReader frames("PSQ1", protocol::MAX_REQUEST_BODY);
        std::string bytes;
        std::string body;
        std::string fault;
        while (true) {
            // A frame's head, then its body: the reader takes exactly what each frame holds.
            if (!read_bytes(input, bytes, 8)) return 0;
            // Eight bytes are the tag and the body length. Reading exactly these, then exactly the
            // body, avoids waiting for bytes of a next request that may come only after this one
            // is answered.
            frames.feed(bytes);
            auto status = frames.next(body, fault);
            if (status == protocol::FrameReader::Status::incomplete) {
                // The length is little-endian: 2c 01 00 00 gives 44 + 1 * 256 = 300. The casts
                // keep bytes from 0x80 up from being sign-extended. A head the reader turns down
                // skips this branch, so its length is not used.
                const std::uint32_t length = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[4])) |
                                             static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[5])) << 8 |
                                             static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[6])) << 16 |
                                             static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[7])) << 24;
                if (!read_bytes(input, bytes, length)) return 0;
                frames.feed(bytes);
                status = frames.next(body, fault);
            }
            const auto request = status == protocol::FrameReader::Status::frame ? protocol::decode_request(body)
                                                                                : std::nullopt;
            // A frame that cannot be read or decoded ends the host; it does not search for the
            // start of the next one.
            if (!request) {
                write_bytes(stderr, SELF + "host: " + (fault.empty() ? "a damaged request" : fault) + "\r\n");
                return 3;
            }
            // A ping is answered under its own id before the faults are read, so planned hangs do
            // not touch it, and it leaves no record.
            if (request->flags & protocol::PING) {
                write_bytes(output, protocol::encode_response({request->id, 0, "", ""}));
                continue;
            }
            Invocation run;
            run.start_us = now_us();
            run.pid = start.pid;
            run.script = request->script;
            run.in_host = true;
            const Faults now = folder.faults();
            const bool hangs = std::any_of(now.hang.begin(), now.hang.end(), [&](const std::string& text) {
                return request->script.find(text) != std::string::npos;
            });
            // Comes before execute and never ends: the process has to be killed from outside, and
            // the request neither changes the machine nor is recorded.
            if (hangs || _hits(now.host.hang, request->script)) {
                while (true) std::this_thread::sleep_for(std::chrono::hours(1));
            }
            // The script is not run or recorded here either, but the host goes on to the next
            // request.
            if (_hits(now.host.bad_frame, request->script)) {
                write_bytes(output, "PSR2 this is no frame");
                continue;
            }
            Outcome outcome;
            // Unlike run_powershell, this passes the script on with any encoding prefix it has and
            // sends the output without calling to_console_code_page.
            folder.update([&](Machine& machine) { outcome = execute(request->script, machine); });
            run.exit_code = outcome.exit_code;
            run.end_us = now_us();
            folder.append_invocation(run);
            const std::string answer = protocol::encode_response({request->id, outcome.exit_code, outcome.out, outcome.err});
            // Half the frame is written, 20 bytes of 40, and the host ends. The script has already
            // run and been recorded, so the machine may have changed although no whole answer
            // arrives.
            if (_hits(now.host.die, request->script)) {
                write_bytes(output, answer.substr(0, answer.size() / 2));
                return 1;
            }
            write_bytes(output, answer);
        }
    } catch (const std::exception& failure) {
        write_bytes(stderr, SELF + failure.what() + "\r\n");
        return 3;
    }
}

}  // namespace vorn::sim
