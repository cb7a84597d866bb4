// vorn-sim: seeds and inspects the state folder of the simulated Windows machine.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "sim_platform.h"
#include "sim_state.h"

namespace {

using namespace vorn::sim;

// Each line here has a branch in _run that checks the command word and the exact number of
// arguments, so a change to one needs the same change in the other.
const char* USAGE =
    "usage: vorn-sim COMMAND DIR [ARGS]\n"
    "  init DIR                          create DIR with an empty machine (drops old state)\n"
    "  add-process DIR NAME [PATH]       start a process; without PATH its path is unreadable\n"
    "  remove-process DIR NAME           end every process of that image name\n"
    "  processes DIR                     list pid, image name and path\n"
    "  rules DIR                         list the firewall rules\n"
    "  invocations DIR                   list every powershell.exe run: pid, exit code, script\n"
    "  fault DIR fail TEXT CODE STDERR   scripts containing TEXT exit CODE with STDERR\n"
    "  fault DIR warn TEXT WARNING       scripts containing TEXT print WARNING on stderr\n"
    "  fault DIR vanish NAME             Stop-Process finds NAME already exited\n"
    "  fault DIR host-hang TEXT          as a resident host, scripts containing TEXT never end\n"
    "  fault DIR host-die TEXT           ... the host dies halfway through their answer\n"
    "  fault DIR host-bad-frame TEXT     ... the host answers with bytes that are no frame\n"
    "  fault DIR host-refuse-hello       the host exits before its hello\n"
    "  fault DIR host-language MODE      PowerShell runs in language mode MODE (hosts and one-shot runs)\n"
    "  fault DIR clear                   remove every fault (the delay stays)\n"
    "  delay DIR MS                      every run first waits MS milliseconds\n"
    "  policy DIR PROFILE ENABLED ALLOW  the active policy's profile (Domain, Private, Public):\n"
    "                                    Enabled True|False, AllowLocalFirewallRules True|False|NotConfigured\n"
    "  policy DIR active-store yes|no    whether the active store holds the local rules\n";

// Exit code 2 marks a command line that was not understood; main returns 1 for an exception.
int _usage() {
    std::cerr << USAGE;
    return 2;
}

// The separator goes before each value but the first, so {a, b} with "," gives "a,b" and an empty
// list gives an empty string.
std::string _join(const std::vector<std::string>& values, const char* separator) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? separator : "") + values[i];
    return text;
}

// Picks a branch by command word and argument count together, so a known command with a wrong
// count falls through to the final usage error.
int _run(const std::vector<std::string>& args) {
    if (args.size() < 2) return _usage();
    const std::string& command = args[0];
    StateFolder folder(args[1]);
    // Cannot wrap below zero, since fewer than two arguments have already returned. For "fault D
    // fail X 3 oops" extra is 4, arg(0) is "fail", arg(1) "X", arg(2) "3" and arg(3) "oops". arg
    // has no bounds check, so test extra before calling it.
    std::size_t extra = args.size() - 2;
    auto arg = [&](std::size_t i) { return args[i + 2]; };

    if (command == "init" && extra == 0) {
        folder.init();
    } else if (command == "add-process" && (extra == 1 || extra == 2)) {
        // An unset path, not an empty string, is what the processes listing shows as unreadable.
        std::optional<std::string> path;
        if (extra == 2) path = arg(1);
        std::cout << folder.add_process(arg(0), path) << '\n';
    } else if (command == "remove-process" && extra == 1) {
        folder.update([&](Machine& machine) {
            // Names are compared exactly, case included; when none matches, the command still
            // succeeds.
            std::erase_if(machine.processes, [&](const Process& p) { return p.name == arg(0); });
        });
    } else if (command == "processes" && extra == 0) {
        for (const auto& process : folder.machine().processes) {
            std::cout << process.pid << '\t' << process.name << '\t'
                      << process.path.value_or("<unreadable>") << '\n';
        }
    } else if (command == "rules" && extra == 0) {
        for (const auto& rule : folder.machine().rules) {
            std::cout << rule.display_name << '\t' << rule.name << '\t' << rule.direction << '\t' << rule.action << '\t'
                      << rule.profile << '\t' << (rule.enabled ? "enabled" : "disabled") << '\t'
                      << (rule.program ? "program " + *rule.program
                                       : "addresses " + _join(rule.remote_addresses, ","))
                      << '\n';
        }
    } else if (command == "invocations" && extra == 0) {
        for (const auto& run : folder.invocations()) {
            std::cout << run.pid << '\t' << run.exit_code << '\t'
                      << run.script.value_or("<arguments refused: " + _join(run.args, " ") + ">")
                      << '\n';
        }
    } else if (command == "fault" && extra >= 1) {
        const std::string& kind = arg(0);
        if (kind == "fail" && extra == 4) {
            // Parsed before update, so a CODE that is no number throws to main before the state is
            // touched.
            int code = std::stoi(arg(2));
            folder.update([&](Machine& m) { m.faults.fail.push_back({arg(1), code, "", arg(3)}); });
        } else if (kind == "warn" && extra == 3) {
            folder.update([&](Machine& m) { m.faults.warn.push_back({arg(1), arg(2)}); });
        } else if (kind == "vanish" && extra == 2) {
            folder.update([&](Machine& m) { m.faults.vanish_on_stop.push_back(arg(1)); });
        } else if (kind == "host-hang" && extra == 2) {
            // Unlike the lists above, a host fault holds a single value, so a second call replaces
            // the first text.
            folder.update([&](Machine& m) { m.faults.host.hang = arg(1); });
        } else if (kind == "host-die" && extra == 2) {
            folder.update([&](Machine& m) { m.faults.host.die = arg(1); });
        } else if (kind == "host-bad-frame" && extra == 2) {
            folder.update([&](Machine& m) { m.faults.host.bad_frame = arg(1); });
        } else if (kind == "host-refuse-hello" && extra == 1) {
            folder.update([&](Machine& m) { m.faults.host.refuse_hello = true; });
        } else if (kind == "host-language" && extra == 2) {
            folder.update([&](Machine& m) { m.faults.host.language = arg(1); });
        } else if (kind == "clear" && extra == 1) {
            // Builds new Faults around the old delay, which resets the host's language mode too.
            // The initializers are positional, so delay_ms must stay the first field.
            folder.update([&](Machine& m) { m.faults = Faults{m.faults.delay_ms, {}, {}, {}, {}, {}}; });
        } else {
            return _usage();
        }
    } else if (command == "policy" && extra == 2 && arg(0) == "active-store" && (arg(1) == "yes" || arg(1) == "no")) {
        folder.update([&](Machine& m) { m.policy.local_rules_in_active_store = arg(1) == "yes"; });
    } else if (command == "policy" && extra == 3) {
        // Set inside the callback and read after update returns. An unknown profile name matches
        // nothing and ends in the usage error.
        bool found = false;
        folder.update([&](Machine& m) {
            for (auto& profile : m.policy.profiles) {
                if (profile.name != arg(0)) continue;
                profile.enabled = arg(1);
                profile.allow_local_firewall_rules = arg(2);
                found = true;
            }
        });
        if (!found) return _usage();
    } else if (command == "delay" && extra == 1) {
        long ms = std::stol(arg(0));
        folder.update([&](Machine& m) { m.faults.delay_ms = ms; });
    } else {
        return _usage();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return _run(program_arguments(argc, argv));
    } catch (const std::exception& error) {
        // A CODE or MS that does not start with a number ends here, with the exception's text
        // instead of the usage.
        std::cerr << "vorn-sim: " << error.what() << '\n';
        return 1;
    }
}
