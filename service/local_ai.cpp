/*
 * Finds running model servers by process name and force-stops them, with one PowerShell run to
 * discover and one to stop. A sweep starts its clock before discovery, and the stop run gets only
 * the time discovery left. Values cross from PowerShell escaped, one line each, and are read back
 * here; whatever cannot be read or matched to a requested name never counts as stopped.
 */
#include "local_ai.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>

#include "data_dir.h"
#include "runner.h"
#include "script_values.h"
#include "text.h"

namespace vorn::local_ai {

const std::vector<std::string> LOCAL_AI_PROCESSES = {
    "anythingllm", "gpt4all", "jan",
    "koboldcpp",   "llama",   "llama-server",
    "lmstudio",    "ollama",  "text-generation-webui",
};

namespace {

// Changes only A to Z, whatever the locale, so the bytes of non-ASCII characters stay as they are.
std::string lower_ascii_text(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point start, std::chrono::milliseconds budget) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // With a budget of 10 s, 4 s spent leaves 6 s, while 9.95 s or 12 s spent gives 100 ms. A
    // sweep can therefore be granted slightly more than its budget.
    return std::max(budget - spent, std::chrono::milliseconds(100));
}

std::chrono::milliseconds sweep_budget() {
    std::chrono::milliseconds budget = SWEEP_BUDGET;
    if (const auto value = environment_path("VORN_SWEEP_BUDGET_SECONDS")) {
        const std::string text = value->string();
        int seconds = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        // The whole text must be a number that fits an int: "5s", "0" and an overflowing value
        // leave the default, "3" gives 3 s, and "30" is capped by the min below.
        if (error == std::errc() && end == text.data() + text.size() && seconds >= 1) {
            budget = std::min<std::chrono::milliseconds>(budget, std::chrono::seconds(seconds));
        }
    }
    return budget;
}

DiscoveryReport discover_local_ai(std::chrono::milliseconds limit) {
    const CommandResult result = _powershell_within(
        "$names=" + ps_list(LOCAL_AI_PROCESSES) +
        "; Get-Process -ErrorAction SilentlyContinue | Where-Object { $names -contains "
        "$_.ProcessName.ToLower() } | Select-Object -ExpandProperty ProcessName -Unique | ForEach-Object { " +
            ps_escaped("$_") + " }",
        limit);
    if (!result.ok) return DiscoveryReport{false, {}, result.err, {}};
    EscapedLines names = read_escaped_lines(result.out);
    return DiscoveryReport{true, std::move(names.values), {}, std::move(names.unreadable)};
}

std::vector<std::string> distinct_ignoring_case(const std::vector<std::string>& names) {
    std::vector<std::string> distinct;
    std::set<std::string> seen;
    for (const std::string& name : names) {
        // The first spelling wins: Ollama, ollama, jan gives Ollama, jan.
        if (seen.insert(lower_ascii_text(name)).second) distinct.push_back(name);
    }
    return distinct;
}

LocalAiReport stop_local_ai() {
    const auto start = std::chrono::steady_clock::now();
    const auto budget = sweep_budget();
    const DiscoveryReport discovery = discover_local_ai(budget);
    if (!discovery.ok) return LocalAiReport{false, {}, {}};
    LocalAiReport report = stop_processes(discovery.processes, time_left(start, budget));
    // These names never reach the stop run, so ok has to be worked out again once they are added.
    for (const std::string& name : discovery.unreadable) report.errors.emplace_back(name, UNREADABLE_NAME);
    report.ok = report.errors.empty();
    return report;
}

LocalAiReport stop_processes(const std::vector<std::string>& names, std::chrono::milliseconds limit) {
    LocalAiReport report;
    const std::vector<std::string> distinct = distinct_ignoring_case(names);
    if (distinct.empty()) {
        report.ok = true;
        return report;
    }
    // Each name has its own try, so one failure does not keep later names from being stopped.
    // ErrorAction Stop turns a failed stop into an exception that the catch can report.
    const CommandResult result = _powershell_within(
        "$names=" + ps_list(distinct) +
            "; foreach ($name in $names) { try { Stop-Process -Name $name -Force -ErrorAction Stop; "
            "'stopped|' + " + ps_escaped("$name") + " } catch { 'failed|' + " + ps_escaped("$name") +
            " + '|' + " + ps_escaped("$_.Exception.Message") + " } }",
        limit);
    // One line per name, in list order, every value escaped, so no separator can fall inside
    // one; a line whose name is none of ours is passed over. A message that cannot be read back
    // is given as written.
    std::map<std::string, std::string> failed;
    // The run's ok flag is not consulted: outcome lines present in the output count even if the
    // run failed.
    std::set<std::string> stopped;
    for (const std::string& line : nonblank_lines(result.out)) {
        const std::size_t bar = line.find('|');
        const std::size_t second = line.find('|', bar == std::string::npos ? bar : bar + 1);
        const std::string outcome = line.substr(0, bar);
        // For "failed|jan|..." bar is 6 and second 10, giving the 3 characters between. Without a
        // second bar the length is larger than what remains, and substr stops at the end of the
        // line.
        const std::optional<std::string> name =
            bar == std::string::npos ? std::nullopt : read_escaped(std::string_view(line).substr(bar + 1, second - bar - 1));
        if (!name || std::find(distinct.begin(), distinct.end(), *name) == distinct.end()) continue;
        if (outcome == "stopped" && second == std::string::npos) stopped.insert(*name);
        if (outcome == "failed" && second != std::string::npos) {
            const std::string message = line.substr(second + 1);
            failed[*name] = read_escaped(message).value_or(message);
        }
    }
    // Going through the requested names, not the output, gives each exactly one outcome, in list
    // order; a name with no usable line becomes an error.
    for (const std::string& name : distinct) {
        if (stopped.count(name) > 0) {
            report.stopped.push_back(name);
        } else if (const auto error = failed.find(name); error != failed.end()) {
            report.errors.emplace_back(name, error->second);
        } else {
            report.errors.emplace_back(name, result.err.empty() ? std::string("no outcome was reported") : result.err);
        }
    }
    report.ok = report.errors.empty();
    return report;
}

LocalAiReport enforce_local_ai_block() { return stop_local_ai(); }

}  // namespace vorn::local_ai
