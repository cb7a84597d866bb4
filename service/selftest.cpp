/*
 * Proves on the running machine that the service can create, list, change and remove firewall
 * rules, and that PowerShell and the installation around it are in order. Script text is built by
 * small functions, run through the runner, and the output read back into values which become named
 * results, appended in order to one vector. The PowerShell checks come first, then the firewall
 * sequence, where each step works on the rules the step before it left, then the machine checks. A
 * failed step is recorded and the sequence goes on. The firewall sequence clears its own
 * display-name prefix before and after its work.
 */
#include "selftest.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <string>

#include "firewall_policy.h"
#include "network_control.h"
#include "program_folder.h"
#include "runner.h"
#include "script_values.h"
#include "text.h"

namespace vorn {
namespace {

// Matched against display names by every listing and removal below, so it covers the program rule
// and the address rule alike.
const std::string PATTERN = std::string(SELFTEST_RULE_PREFIX) + "*";
const std::string PROGRAM_RULE = std::string(SELFTEST_RULE_PREFIX) + "001";
const std::string ADDRESS_RULE = std::string(SELFTEST_RULE_PREFIX) + "IPv4";
// The rule's Name, apart from its DisplayName: listed_addresses() finds the rule by this one,
// while the wildcard scripts find it by the display name.
const std::string ADDRESS_RULE_NAME = "VORN-SELFTEST-IPv4-001";
// A path outside ASCII that holds a blank and each kind of single quote PowerShell knows: it must
// come back from the firewall byte for byte. Nothing runs from it.
const std::string PROBE_PATH =
    "C:\\Program Files\\VORN self-test\\Z\xC3\xBCrich Ann's \xE2\x80\x98tools\xE2\x80\x99\\"
    "\xE6\x9D\xB1\xE4\xBA\xAC probe.exe";
// Documentation addresses (RFC 5737): blocking them stops nothing.
const std::vector<std::string> FIRST_ADDRESSES = {"192.0.2.1"};
const std::vector<std::string> CHANGED_ADDRESSES = {"192.0.2.2", "198.51.100.2"};

// The service's firewall script forms (core.cpp, network_control.cpp) under the self-test's
// prefix; the address rule writes are the service's own function.
std::string program_rule_creation() {
    // The rule name holds no apostrophe and can stand between plain ones; the path does hold
    // quotes and needs ps_quote, which turns Ann's into Ann''s. Out-Null drops the rule object the
    // cmdlet would otherwise print.
    return "New-NetFirewallRule -DisplayName '" + PROGRAM_RULE + "' -Direction Outbound -Program " +
           ps_quote(PROBE_PATH) + " -Action Block -Profile Any | Out-Null";
}
// Writes one line a rule, display name and program path, each as escapes with a bar between.
// Escapes consist of backslashes, the letter u and hex digits, so the bar cannot occur inside a
// value and the first one found is the separator. With no matching rule the output is empty.
std::string program_rule_listing() {
    return "Get-NetFirewallRule -DisplayName " + ps_quote(PATTERN) +
           " -ErrorAction SilentlyContinue | ForEach-Object { " + ps_escaped("$_.DisplayName") + " + '|' + " +
           ps_escaped("($_ | Get-NetFirewallApplicationFilter).Program") + " }";
}
// The pattern narrows the candidates and the list decides: -contains compares whole names, so a
// rule that merely shares the prefix stays.
std::string named_rule_removal() {
    return "$names=" + ps_list({PROGRAM_RULE}) +
           "; Get-NetFirewallRule -DisplayName " + ps_quote(PATTERN) +
           " -ErrorAction SilentlyContinue | Where-Object { $names -contains $_.DisplayName } | "
           "Remove-NetFirewallRule -ErrorAction SilentlyContinue";
}
// The outer @() with -InputObject keeps the answer a JSON array for no rule or a single one;
// piping the array in would unroll it. The inner @() does the same for a rule with one address,
// which listed_addresses() relies on. The [string] casts give words such as True and Block, where
// the enumerations would be written as numbers.
std::string address_rule_listing() {
    return "$rules=@(Get-NetFirewallRule -DisplayName " + ps_quote(PATTERN) +
           " -ErrorAction SilentlyContinue | ForEach-Object { [pscustomobject]@{ Name=$_.Name; DisplayName=$_.DisplayName; "
           "Enabled=[string]$_.Enabled; Direction=[string]$_.Direction; Action=[string]$_.Action; "
           "Profile=[string]$_.Profile; RemoteAddress=@(($_ | Get-NetFirewallAddressFilter).RemoteAddress) } }); "
           "ConvertTo-Json -InputObject $rules -Depth 3 -Compress";
}
// With an empty keep list -notcontains is true for each rule, so this form removes all that match
// the pattern.
std::string removal_except_none() {
    return "$keep=@(); Get-NetFirewallRule -DisplayName " + ps_quote(PATTERN) +
           " -ErrorAction SilentlyContinue | Where-Object { $keep -notcontains $_.Name } | Remove-NetFirewallRule "
           "-ErrorAction SilentlyContinue";
}
// Can be run with nothing to remove, which is how it serves before the checks, after them and in
// the cleanup.
std::string prefix_removal() {
    return "Get-NetFirewallRule -DisplayName " + ps_quote(PATTERN) +
           " -ErrorAction SilentlyContinue | Remove-NetFirewallRule -ErrorAction SilentlyContinue";
}

// The self-test's own forms. The profiles as the active store applies them, Group Policy
// included: a profile that is off, or a policy that ignores local rules, makes every rule of the
// service a dead letter.
const char* const FIREWALL_POLICY =
    "Get-NetFirewallProfile -PolicyStore ActiveStore | ForEach-Object { $_.Name + '|' + "
    "[string]$_.Enabled + '|' + [string]$_.AllowLocalFirewallRules }";
// The service's scripts use nothing that ConstrainedLanguage (AppLocker, WDAC) refuses, but the
// resident hosts need FullLanguage.
const char* const POWERSHELL_VERSION =
    "$PSVersionTable.PSVersion.ToString() + '|' + [string]$ExecutionContext.SessionState.LanguageMode";

// Puts the separator between texts and not at the ends: "a" and "b" with "; " give "a; b", and an
// empty list gives an empty text.
std::string join(const std::vector<std::string>& texts, std::string_view separator) {
    std::string text;
    for (const std::string& each : texts) {
        if (!text.empty()) text += separator;
        text += each;
    }
    return text;
}

CheckResult ok(std::string name, std::string detail = {}) {
    return {std::move(name), CheckState::ok, std::move(detail)};
}
// Unlike in ok(), the detail has no default: a failure has to give its reason.
CheckResult failed(std::string name, std::string detail) {
    return {std::move(name), CheckState::failed, std::move(detail)};
}

// A run's failure as one text: its exit and whatever it said.
std::string run_failure(const CommandResult& result) {
    // Standard error goes first, which is also where _powershell_reporting puts the reason a
    // process could not be started. Standard output is used only when the error text is empty, and
    // with both empty the bare sentence remains.
    std::string text = "PowerShell failed";
    if (!result.err.empty()) text += ": " + result.err;
    else if (!result.out.empty()) text += ": " + result.out;
    return text;
}

// Splits at line feeds, trims each piece and drops the blank ones: "a", two line feeds and " b"
// give "a" and "b".
std::vector<std::string> output_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // start equals the size when the text is empty or ends in a line feed; substr accepts that
    // position and gives an empty piece, which is dropped.
    while (start <= out.size()) {
        const std::size_t end = out.find('\n', start);
        std::string line(trim(out.substr(start, end == std::string::npos ? std::string::npos : end - start)));
        if (!line.empty()) lines.push_back(std::move(line));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// The program rule listing's lines with both values read back; a value that cannot be read
// stays as written.
std::vector<std::string> listed_program_rules(const std::string& out) {
    std::vector<std::string> rules;
    for (const std::string& line : output_lines(out)) {
        const std::size_t bar = line.find('|');
        const auto read = [](std::string_view value) { return read_escaped(value).value_or(std::string(value)); };
        // A line without a bar is kept whole, so unexpected output still counts as something
        // listed and shows up in the failure texts.
        if (bar == std::string::npos) {
            rules.push_back(line);
        } else {
            rules.push_back(read(std::string_view(line).substr(0, bar)) + "|" + read(std::string_view(line).substr(bar + 1)));
        }
    }
    return rules;
}

// Gathers all problems before judging, so one failure text names each unreadable line and each
// profile reported as off, separated by semicolons.
CheckResult policy_check(const CommandResult& result) {
    const char* const name = "active firewall policy";
    if (!result.ok) return failed(name, run_failure(result));
    const firewall_policy::ProfileReading reading = firewall_policy::read_profiles(output_lines(result.out));
    std::vector<std::string> problems;
    for (const std::string& line : reading.unreadable) problems.push_back("unreadable profile line '" + line + "'");
    problems.insert(problems.end(), reading.off.begin(), reading.off.end());
    // Without this, a run that ended well but printed nothing would leave no problem and count as
    // a pass.
    if (reading.profiles.empty() && problems.empty()) problems.push_back("no firewall profile listed");
    if (!problems.empty()) return failed(name, join(problems, "; "));
    return ok(name, "profiles " + join(reading.profiles, ", ") + " on, local rules applied");
}

// Expects version and mode around a bar: "5.1|FullLanguage" splits into "5.1" and "FullLanguage".
CheckResult version_check(const CommandResult& result) {
    const char* const name = "PowerShell version and language mode";
    if (!result.ok) return failed(name, run_failure(result));
    const std::string line(trim(result.out));
    const std::size_t bar = line.find('|');
    if (bar == std::string::npos) return failed(name, "unreadable answer '" + line + "'");
    const std::string version = line.substr(0, bar);
    const std::string mode = line.substr(bar + 1);
    // Passes here because the scripts still run; that no resident host serves them is reported by
    // the separate host round trip check.
    if (mode == "ConstrainedLanguage") {
        return ok(name, "PowerShell " + version + ", " + mode +
                            ": the scripts run, each in a PowerShell process of its own, as the resident hosts "
                            "need FullLanguage");
    }
    if (mode != "FullLanguage") {
        return failed(name, "PowerShell " + version + " runs the service's scripts in " + mode +
                                ", which refuses parts of them; FullLanguage or ConstrainedLanguage is needed");
    }
    return ok(name, "PowerShell " + version + ", " + mode);
}

// The address rule as the listing shows it, or the failure.
std::optional<std::vector<std::string>> listed_addresses(const CommandResult& listing, std::string& failure) {
    // There are three outcomes: no value, with the reason in failure; an empty list when no rule
    // has the expected Name; otherwise the rule's addresses, sorted. failure is written only in
    // the first case.
    if (!listing.ok) {
        failure = run_failure(listing);
        return std::nullopt;
    }
    // Empty output is read as an empty array, so it means no rules and not a broken listing.
    const auto rules = parse_json(listing.out.empty() ? "[]" : listing.out);
    if (!rules || !rules->is_array()) {
        failure = "the listing is not a JSON array: " + listing.out;
        return std::nullopt;
    }
    for (const Json& rule : *rules) {
        if (!rule.is_object() || rule.value("Name", "") != ADDRESS_RULE_NAME) continue;
        const auto text = [&](const char* key) { return rule.contains(key) ? to_line(rule[key]) : "none"; };
        // The addresses count only if the rule is the enabled outbound block it was written as;
        // otherwise the whole rule goes into the failure text.
        if (rule.value("DisplayName", "") != ADDRESS_RULE || rule.value("Enabled", "") != "True" ||
            rule.value("Direction", "") != "Outbound" || rule.value("Action", "") != "Block") {
            failure = "the rule is listed as " + to_line(rule);
            return std::nullopt;
        }
        std::vector<std::string> addresses;
        if (rule.contains("RemoteAddress") && rule["RemoteAddress"].is_array()) {
            for (const Json& address : rule["RemoteAddress"]) {
                if (address.is_string()) addresses.push_back(address.get<std::string>());
            }
        } else {
            failure = "the rule's addresses are listed as " + text("RemoteAddress");
            return std::nullopt;
        }
        // The comparison is about which addresses are held, not the order the firewall lists them
        // in.
        std::sort(addresses.begin(), addresses.end());
        return addresses;
    }
    // The rule was not listed at all. The caller sees an empty list, which differs from the
    // addresses it wrote, so the check fails with nothing between the quotes.
    return std::vector<std::string>{};
}

// The self-test's rules, program and address, as the two listings see them; the failure text
// when a listing fails.
std::vector<std::string> remaining_rules(std::string& failure) {
    // Both listings select by the shared display-name pattern, not by kind of rule, so one
    // leftover rule can appear twice: with its program from the first and by display name alone
    // from the second. failure is only written when a listing fails, so the caller must clear it
    // beforehand; if both fail, the second reason is kept.
    std::vector<std::string> remaining;
    const CommandResult programs = _powershell_reporting(program_rule_listing());
    if (!programs.ok) failure = run_failure(programs);
    for (std::string& line : listed_program_rules(programs.out)) remaining.push_back(std::move(line));
    const CommandResult addresses = _powershell_reporting(address_rule_listing());
    if (!addresses.ok) failure = run_failure(addresses);
    if (const auto rules = parse_json(addresses.out.empty() ? "[]" : addresses.out); rules && rules->is_array()) {
        for (const Json& rule : *rules) {
            // A rule without a display name still counts as left, as "?".
            if (rule.is_object()) remaining.push_back(rule.value("DisplayName", "?"));
        }
    }
    return remaining;
}

// Runs every firewall form, each its own check, and leaves no rule of the self-test behind.
void firewall_checks(std::vector<CheckResult>& results) {
    // Whatever an earlier run left (the service ended in the middle of one) goes first.
    _powershell_reporting(prefix_removal());
    // Removes the rules on any way out of the function, an exception included, unless the end of
    // the sequence has shown that none is left. It is declared before the first rule is created so
    // that no creation goes uncovered.
    struct Cleanup {
        bool done = false;
        ~Cleanup() {
            if (!done) _powershell_reporting(prefix_removal());
        }
    } cleanup;

    const CommandResult created = _powershell_reporting(program_rule_creation());
    results.push_back(created.ok ? ok("program rule creation", PROGRAM_RULE)
                                 : failed("program rule creation", run_failure(created)));

    const CommandResult listing = _powershell_reporting(program_rule_listing());
    // The same shape listed_program_rules() gives a decoded line, so name and path are compared in
    // one go.
    const std::string expected = PROGRAM_RULE + "|" + PROBE_PATH;
    const auto lines = listed_program_rules(listing.out);
    if (!listing.ok) {
        results.push_back(failed("program rule listing", run_failure(listing)));
    } else if (std::none_of(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.starts_with(PROGRAM_RULE + "|"); })) {
        // Only the name decides this check; a wrong path is left to the round trip check below.
        // The raw output is shown, escapes and all.
        results.push_back(failed("program rule listing", "the new rule is not listed; listed: '" + listing.out + "'"));
    } else {
        results.push_back(ok("program rule listing"));
    }
    // Once as the scripts run now, once in a PowerShell process of its own, whose output comes
    // through the console's code page: the way every script runs when the hosts cannot.
    CommandResult own_process;
    // This form throws when PowerShell cannot be started. Turned into a failed result, that
    // becomes one failed check and the remaining firewall checks still run.
    try {
        own_process = _powershell_process(program_rule_listing(), POWERSHELL_TIME_LIMIT);
    } catch (const PowerShellError& error) {
        own_process = CommandResult{false, "", error.what()};
    }
    const auto own_lines = listed_program_rules(own_process.out);
    // The bar belongs to the searched prefix, so a name that merely begins with the rule's name
    // does not match. The iterator points into the list passed in, which must outlive it; lines
    // and own_lines both do.
    const auto find_rule = [&](const std::vector<std::string>& listed) {
        return std::find_if(listed.begin(), listed.end(),
                            [&](const std::string& line) { return line.starts_with(PROGRAM_RULE + "|"); });
    };
    const auto round_trip = find_rule(lines);
    const auto own_round_trip = find_rule(own_lines);
    // The way scripts run now is judged first, the separate process second, so the failure text
    // tells which of the two lost the path. The end test has to precede the dereference in the
    // next branch.
    if (round_trip == lines.end()) {
        results.push_back(failed("non-ASCII path round trip", "no rule came back to compare"));
    } else if (*round_trip != expected) {
        results.push_back(failed("non-ASCII path round trip",
                                 "sent '" + PROBE_PATH + "', the firewall holds '" +
                                     round_trip->substr(PROGRAM_RULE.size() + 1) + "'"));
    } else if (!own_process.ok) {
        results.push_back(failed("non-ASCII path round trip", "in a PowerShell process of its own: " + run_failure(own_process)));
    } else if (own_round_trip == own_lines.end() || *own_round_trip != expected) {
        // The end test comes first in the condition because there is no line to dereference when
        // the separate process listed no such rule.
        results.push_back(failed("non-ASCII path round trip",
                                 "sent '" + PROBE_PATH + "', a PowerShell process of its own reads back '" +
                                     (own_round_trip == own_lines.end() ? std::string("no rule")
                                                                        : own_round_trip->substr(PROGRAM_RULE.size() + 1)) +
                                     "'"));
    } else {
        results.push_back(ok("non-ASCII path round trip", PROBE_PATH + ", also through a PowerShell process of its own"));
    }

    const CommandResult removed = _powershell_reporting(named_rule_removal());
    std::string failure;
    // Has to run before the address rule is written: the listing takes in everything under the
    // prefix, and here any line at all means the program rule survived.
    const auto after_removal = listed_program_rules(_powershell_reporting(program_rule_listing()).out);
    if (!removed.ok) {
        results.push_back(failed("rule removal by name", run_failure(removed)));
    } else if (!after_removal.empty()) {
        results.push_back(failed("rule removal by name", "still listed: " + join(after_removal, "; ")));
    } else {
        results.push_back(ok("rule removal by name"));
    }

    const CommandResult first = network_control::_write_rule(ADDRESS_RULE_NAME, ADDRESS_RULE, FIRST_ADDRESSES);
    results.push_back(first.ok ? ok("address rule creation", ADDRESS_RULE)
                               : failed("address rule creation", run_failure(first)));
    // Same Name and display name as the first write, other addresses: this tries the change of an
    // existing rule. The listing is taken only after this second write, so it must show the new
    // addresses alone.
    const CommandResult changed = network_control::_write_rule(ADDRESS_RULE_NAME, ADDRESS_RULE, CHANGED_ADDRESSES);
    const auto held = listed_addresses(_powershell_reporting(address_rule_listing()), failure);
    if (!changed.ok) {
        results.push_back(failed("address rule change", run_failure(changed)));
    } else if (!held) {
        results.push_back(failed("address rule change", failure));
    } else if (*held != CHANGED_ADDRESSES) {
        results.push_back(failed("address rule change", "the rule holds '" + join(*held, ",") + "', not '" +
                                                             join(CHANGED_ADDRESSES, ",") + "'"));
    } else {
        results.push_back(ok("address rule change", join(*held, ",")));
    }

    // This removal normally takes every rule of the self-test, so the next one meets an empty set
    // and must still end with exit code 0.
    const CommandResult except = _powershell_reporting(removal_except_none());
    const CommandResult by_prefix = _powershell_reporting(prefix_removal());
    // The address check may have left a reason here, and remaining_rules() does not reset it; an
    // old text would make this check fail and the cleanup run again.
    failure.clear();
    const std::vector<std::string> left = remaining_rules(failure);
    // An empty list proves nothing if a listing failed, so both conditions are needed before the
    // cleanup is called off.
    cleanup.done = left.empty() && failure.empty();
    if (!except.ok || !by_prefix.ok) {
        // Reports the first removal that failed: the second one's result is used only when the
        // first succeeded.
        results.push_back(failed("rule removal by prefix", run_failure(except.ok ? by_prefix : except)));
    } else if (!failure.empty()) {
        results.push_back(failed("rule removal by prefix", "the rules left cannot be listed: " + failure));
    } else if (!left.empty()) {
        results.push_back(failed("rule removal by prefix", "left behind: " + join(left, "; ")));
    } else {
        results.push_back(ok("rule removal by prefix", "no " + PATTERN + " rule left"));
    }
}

std::string elapsed_since(std::chrono::steady_clock::time_point started) {
    const auto cost = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return std::to_string(cost.count()) + " ms";
}

void powershell_checks(std::vector<CheckResult>& results) {
    // A process of its own: what every script costs when the resident hosts are not there.
    auto started = std::chrono::steady_clock::now();
    CommandResult version;
    try {
        version = _powershell_process(POWERSHELL_VERSION, POWERSHELL_TIME_LIMIT);
    } catch (const PowerShellError& error) {
        version = CommandResult{false, "", error.what()};
    }
    // Read straight after the run, so that it holds the process's start and its short script but
    // no evaluation of the answer.
    const std::string start_cost = elapsed_since(started);
    results.push_back(version_check(version));
    // One run serves two checks, the version and the start cost; if it failed, both fail with the
    // same reason.
    results.push_back(version.ok ? ok("PowerShell start", start_cost + " for one process")
                                 : failed("PowerShell start", run_failure(version)));
    const char* const host = "PowerShell host round trip";
    // Asked before the run and again after it: if the hosts fail in between, the script can still
    // succeed in a process of its own, and its time would pass for that of a host.
    if (!powershell_hosts_serving()) {
        results.push_back(failed(host, "no resident PowerShell host runs the scripts: each one starts PowerShell "
                                       "(POWERSHELL_HOST_FALLBACK in the audit trail says why)"));
    } else {
        started = std::chrono::steady_clock::now();
        const CommandResult round_trip = _powershell_reporting(POWERSHELL_VERSION);
        const std::string cost = elapsed_since(started);
        if (!round_trip.ok) {
            results.push_back(failed(host, run_failure(round_trip)));
        } else if (!powershell_hosts_serving()) {
            results.push_back(failed(host, "the resident hosts fell back to a process per script during the run"));
        } else {
            results.push_back(ok(host, cost + " through a resident host"));
        }
    }
    results.push_back(policy_check(_powershell_reporting(FIREWALL_POLICY)));
}

CheckResult program_folder_check() {
    const char* const name = "no powershell.exe beside the service";
    const std::filesystem::path folder = program_folder();
    // An empty folder would make the path below relative, and the search would look in the current
    // directory instead.
    if (folder.empty()) return failed(name, "the service's own folder cannot be told");
    std::error_code unknown;
    if (std::filesystem::exists(folder / "powershell.exe", unknown)) {
        return failed(name, (folder / "powershell.exe").string() +
                                " would be run in place of Windows PowerShell by anything that searches the program's folder first");
    }
    return ok(name, folder.string());
}

// A check that throws is a failure of that check, not of the self-test.
CheckResult guarded(const char* name, const std::function<CheckResult()>& check) {
    // The name given to guarded() is used only when the check throws; a check that returns carries
    // the name it set itself, so the two should be kept the same. Only exceptions derived from
    // std::exception are turned into results.
    try {
        return check();
    } catch (const std::exception& error) {
        return failed(name, error.what());
    }
}

}  // namespace

// With no default case, a compiler can warn when a new state is not handled. A value outside the
// listed states falls through to "failed", so it is not taken for a pass.
std::string_view state_text(CheckState state) {
    switch (state) {
        case CheckState::ok: return "ok";
        case CheckState::not_checkable: return "not checkable here";
        case CheckState::failed: break;
    }
    return "failed";
}

Json to_json(const CheckResult& result) {
    // All three keys are present in each object; a result without a detail carries an empty text.
    return Json{{"check", result.name}, {"result", state_text(result.state)}, {"detail", result.detail}};
}

std::vector<CheckResult> SelfTest::run() {
    // Held for the whole run. The mutex belongs to the object, so runs exclude each other only
    // among callers that share one SelfTest.
    std::lock_guard lock(run_mutex_);
    std::vector<CheckResult> results;
    // These two append several results each and so take the vector; the checks after them give one
    // result apiece and go through guarded().
    powershell_checks(results);
    firewall_checks(results);
    results.push_back(guarded("data directory owner and access", [&] { return check_data_directory(data_dir_); }));
    results.push_back(guarded("Event Log source and message file", [] { return check_event_log_source(); }));
    results.push_back(guarded("service start type and restart actions", [] { return check_service_configuration(); }));
    results.push_back(guarded("listener account", [&] { return check_listener(port_); }));
    results.push_back(guarded("no powershell.exe beside the service", [] { return program_folder_check(); }));
    return results;
}

}  // namespace vorn
