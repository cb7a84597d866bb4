// The emergency block and the status query in BLOCKED against the simulated machine, with every
// PowerShell run paying a start-up cost like Windows PowerShell's. Each block is compared with
// the same PowerShell runs and name lookups done one at a time, in the same run.

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "benchmarks.h"
#include "bench_support.h"
#include "json_text.h"
#include "network.h"
#include "runner.h"
#include "sim_state.h"

namespace vorn::bench {
namespace {

constexpr long LAUNCH_COST_MS = 300;
constexpr int DOMAINS = 30;
constexpr double CONSOLE_LIMIT_S = 15.0;

const std::string ENABLED_STATE = "{\"mode\": \"ENABLED\", \"reason\": \"HUMAN_RESET\"}";

struct Scenario {
    int targets;
    bool silent_third;  // every third domain is known only to a name server that never answers
};

std::string domain(int i) {
    char name[64];
    std::snprintf(name, sizeof name, "api-%02d.bench-ai.example", i);
    return name;
}

bool answers(const Scenario& scenario, int i) { return !scenario.silent_third || i % 3 != 2; }

std::string hosts_for(const Scenario& scenario) {
    std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
    for (int i = 0; i < DOMAINS; ++i) {
        if (!answers(scenario, i)) continue;
        hosts += "198.18.0." + std::to_string(i + 1) + " " + domain(i) + "\n";
        if (i % 2 == 0) hosts += "2001:db8::" + std::to_string(i + 1) + " " + domain(i) + "\n";
    }
    return hosts;
}

std::filesystem::path hosts_file() {
    const char* path = std::getenv("VORN_BENCH_HOSTS");
    if (!path || !*path) throw std::runtime_error("VORN_BENCH_HOSTS is not set: run scripts/bench.sh");
    return path;
}

void write_data(const std::filesystem::path& data, const Scenario& scenario) {
    std::filesystem::create_directories(data);
    write_text(data / "state.json", ENABLED_STATE);
    Json domains = Json::array();
    for (int i = 0; i < DOMAINS; ++i) domains.push_back(domain(i));
    write_text(data / "ai_endpoints.json",
               to_indented(Json{{"version", 1}, {"providers", {{"Bench AI", domains}}},
                                {"custom_endpoints", Json::array()}}));
    Json paths = Json::array();
    for (int i = 0; i < scenario.targets; ++i) {
        char path[96];
        std::snprintf(path, sizeof path, "C:\\Program Files\\Bench Tool %02d\\tool.exe", i);
        paths.push_back(path);
    }
    write_text(data / "enterprise_ai.json",
               to_indented(Json{{"version", 1}, {"process_names", Json::array()},
                                {"executable_paths", paths}, {"api_endpoints", Json::array()}}));
}

bool contains(const std::optional<std::string>& script, std::string_view text) {
    return script && script->find(text) != std::string::npos;
}

std::vector<sim::Invocation> started_between(const sim::StateFolder& machine, std::int64_t from,
                                             std::int64_t to) {
    std::vector<sim::Invocation> runs;
    for (auto& run : machine.invocations()) {
        if (run.start_us >= from && run.start_us <= to) runs.push_back(std::move(run));
    }
    std::sort(runs.begin(), runs.end(),
              [](const auto& a, const auto& b) { return a.start_us < b.start_us; });
    return runs;
}

// The background refresh waits for the block to release the rules and then rebuilds the address
// rules while the block's closing status sweep runs; those runs are its own, not the block's.
std::vector<sim::Invocation> block_runs(std::vector<sim::Invocation> runs) {
    std::int64_t sweep_end = INT64_MAX;
    for (const auto& run : runs) {
        if (contains(run.script, "Select-Object -ExpandProperty ProcessName")) {
            sweep_end = run.end_us;
            break;
        }
    }
    std::erase_if(runs, [&](const sim::Invocation& run) {
        return run.start_us > sweep_end && contains(run.script, "VORN - API BLOCK - ");
    });
    return runs;
}

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

// The same scripts one after another through the service's runner, on a scratch machine with
// the same launch cost.
double replay_runs(const std::vector<sim::Invocation>& runs, const std::filesystem::path& scratch) {
    sim::StateFolder machine(scratch);
    machine.init();
    machine.update([](sim::Machine& m) { m.faults.delay_ms = LAUNCH_COST_MS; });
    set_env("VORN_SIM_DIR", scratch.string());
    const auto start = Clock::now();
    for (const auto& run : runs) _powershell(run.script.value_or(""));
    return seconds_since(start);
}

double lookup_alone(int i, const std::filesystem::path& folder) {
    const auto file = folder / ("one-" + std::to_string(i) + ".json");
    write_text(file, to_line(Json{{"custom_endpoints", {domain(i)}}}));
    const auto start = Clock::now();
    network::resolve_endpoints(file);
    return seconds_since(start);
}

}  // namespace

void run_block_benchmark() {
    std::printf("\n## Emergency block and status in BLOCKED\n\n");
    std::printf("Every PowerShell run first waits %ld ms (Windows PowerShell's launch cost); %d endpoint\n"
                "domains; program targets are enterprise executable paths. 'sequential' runs the\n"
                "block's own PowerShell scripts and name lookups again one at a time, in this run.\n\n",
                LAUNCH_COST_MS, DOMAINS);
    const char* path = std::getenv("PATH");
    set_env("PATH", std::string(VORN_SIM_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin"));
    SilentNameServer silent;

    const Scenario scenarios[] = {{1, false}, {10, false}, {50, false}, {50, true}};
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> notes;
    for (const Scenario& scenario : scenarios) {
        TempDir programdata;
        const auto data = programdata.path() / "VORN";
        sim::StateFolder machine(programdata.path() / "machine");
        machine.init();
        machine.update([](sim::Machine& m) { m.faults.delay_ms = LAUNCH_COST_MS; });
        write_data(data, scenario);
        write_text(hosts_file(), hosts_for(scenario));

        std::vector<sim::Invocation> block;
        double block_s = 0, status_s = 0;
        std::size_t status_runs = 0;
        int most_at_once = 0;
        bool replies_ok = false;
        {
            ServiceProcess service(programdata.path(), machine.dir());
            const std::int64_t t0 = sim::now_us();
            const std::string reply = exchange(SERVICE_PORT, "{\"op\": \"block\"}\n", std::chrono::seconds(300));
            const std::int64_t t1 = sim::now_us();
            block_s = static_cast<double>(t1 - t0) / 1e6;
            block = block_runs(started_between(machine, t0, t1));

            // A model server that came back: the status query finds it and stops it.
            machine.add_process("ollama.exe", "C:\\Program Files\\Ollama\\ollama.exe");
            const std::int64_t t2 = sim::now_us();
            const std::string status = exchange(SERVICE_PORT, "{\"op\": \"status\"}\n");
            const std::int64_t t3 = sim::now_us();
            status_s = static_cast<double>(t3 - t2) / 1e6;
            for (const auto& run : started_between(machine, t2, t3)) {
                if (!contains(run.script, "VORN - API BLOCK - ")) ++status_runs;
            }
            most_at_once = sim::max_concurrent(machine.invocations());
            replies_ok = reply.find("\"mode\": \"BLOCKED\"") != std::string::npos &&
                         status.find("\"mode\": \"BLOCKED\"") != std::string::npos;
        }

        double sequential_s = replay_runs(block, programdata.path() / "scratch");
        bool estimated = false;
        if (!scenario.silent_third) {
            for (int i = 0; i < DOMAINS; ++i) sequential_s += lookup_alone(i, programdata.path());
        } else {
            // Ten names that time out one after another would take minutes: time one of them and
            // count it for each.
            const double timeout_s = lookup_alone(2, programdata.path());
            for (int i = 0; i < DOMAINS; ++i) {
                sequential_s += answers(scenario, i) ? lookup_alone(i, programdata.path()) : timeout_s;
            }
            estimated = true;
            notes.push_back("A name that does not answer takes " + fixed(timeout_s, 2) +
                            " s to fail through the system resolver here.");
        }
        rows.push_back({std::to_string(scenario.targets),
                        scenario.silent_third ? std::to_string(DOMAINS / 3) : "0", fixed(block_s, 2),
                        std::to_string(block.size()), std::to_string(most_at_once),
                        fixed(sequential_s, 2) + (estimated ? " *" : ""),
                        fixed(block_s / sequential_s, 2),
                        block_s <= CONSOLE_LIMIT_S ? "yes" : "NO", fixed(status_s, 2),
                        std::to_string(status_runs), replies_ok ? "yes" : "NO"});
    }
    print_table({"targets", "silent domains", "block s", "PowerShell runs", "most at once",
                 "sequential s", "ratio block/sequential", "within 15 s", "status BLOCKED s",
                 "status runs", "BLOCKED replies"},
                rows);
    std::printf("\n'most at once': the largest number of PowerShell processes alive together over the\n"
                "whole service run (background refresh included). * sequential time with the one\n"
                "timed-out lookup counted for every silent domain.\n");
    for (const auto& note : notes) std::printf("%s\n", note.c_str());
}

}  // namespace vorn::bench
