#include "local_ai.h"

#include <sstream>

#include "runner.h"

namespace vorn::local_ai {

const std::vector<std::string> LOCAL_AI_PROCESSES = {
    "anythingllm", "gpt4all", "jan",
    "koboldcpp",   "llama",   "llama-server",
    "lmstudio",    "ollama",  "text-generation-webui",
};

namespace {

std::vector<std::string> _non_empty_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    constexpr std::string_view WHITE_SPACE = " \t\r\f\v";
    while (std::getline(stream, line)) {
        const auto first = line.find_first_not_of(WHITE_SPACE);
        if (first == std::string::npos) continue;
        const auto last = line.find_last_not_of(WHITE_SPACE);
        lines.push_back(line.substr(first, last - first + 1));
    }
    return lines;
}

}  // namespace

DiscoveryReport discover_local_ai() {
    const CommandResult result = _powershell(
        "$names=" + ps_list(LOCAL_AI_PROCESSES) +
        "; Get-Process -ErrorAction SilentlyContinue | Where-Object { $names -contains "
        "$_.ProcessName.ToLower() } | Select-Object -ExpandProperty ProcessName -Unique");
    if (!result.ok) return DiscoveryReport{false, {}, result.err};
    return DiscoveryReport{true, _non_empty_lines(result.out), {}};
}

LocalAiReport stop_local_ai() {
    const DiscoveryReport discovery = discover_local_ai();
    if (!discovery.ok) return LocalAiReport{false, {}, {}};
    return stop_processes(discovery.processes);
}

LocalAiReport stop_processes(const std::vector<std::string>& names) {
    LocalAiReport report;
    for (const auto& name : names) {
        const CommandResult result =
            _powershell("Stop-Process -Name " + ps_quote(name) + " -Force -ErrorAction Stop");
        if (result.ok) {
            report.stopped.push_back(name);
        } else {
            report.errors.emplace_back(name, result.err);
        }
    }
    report.ok = report.errors.empty();
    return report;
}

LocalAiReport enforce_local_ai_block() { return stop_local_ai(); }

}  // namespace vorn::local_ai
