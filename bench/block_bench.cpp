// The emergency block and the status query in BLOCKED against the simulated machine, with every
// PowerShell run paying a start-up cost like Windows PowerShell's. Each block is compared with
// the same PowerShell runs and name lookups done one at a time, in the same run; the block is
// also timed at Windows-like start-up costs, and the PowerShell starts of a long isolation are
// counted per minute.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

#include "bench_support.h"
#include "benchmarks.h"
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
const std::string BLOCKED_STATE = "{\"mode\": \"BLOCKED\", \"reason\": \"HUMAN_EMERGENCY\"}";

// Block time at start-up costs seen on Windows machines: from a fast one to a loaded one.
constexpr long WINDOWS_LAUNCH_COSTS_MS[] = {300, 1500, 2100};
constexpr int TIMED_BLOCK_TARGETS = 10;

// PowerShell starts of an isolation that has settled: the start's own work is over before the
// count begins, and the count spans a minute.
constexpr auto SETTLE_TIME = std::chrono::seconds(15);
constexpr auto COUNT_WINDOW = std::chrono::seconds(60);
constexpr auto CONSOLE_POLL_PAUSE = std::chrono::milliseconds(1000);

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
    if (!path || !*path)
        throw std::runtime_error("VORN_BENCH_HOSTS is not set: run scripts/bench.sh");
    return path;
}

void write_data(const std::filesystem::path& data, const Scenario& scenario,
                const std::string& state = ENABLED_STATE) {
    std::filesystem::create_directories(data);
    write_text(data / "state.json", state);
    Json domains = Json::array();
    for (int i = 0; i < DOMAINS; ++i) domains.push_back(domain(i));
    write_text(data / "ai_endpoints.json", to_indented(Json{{"version", 1},
                                                            {"providers", {{"Bench AI", domains}}},
                                                            {"custom_endpoints", Json::array()}}));
    Json paths = Json::array();
    for (int i = 0; i < scenario.targets; ++i) {
        char path[96];
        std::snprintf(path, sizeof path, "C:\\Program Files\\Bench Tool %02d\\tool.exe", i);
        paths.push_back(path);
    }
    write_text(data / "enterprise_ai.json", to_indented(Json{{"version", 1},
                                                             {"process_names", Json::array()},
                                                             {"executable_paths", paths},
                                                             {"api_endpoints", Json::array()}}));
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

// A killed service's PowerShell children may still hold its listening socket until they end;
// the next service of the benchmark waits for them.
void wait_until_port_free() {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(SERVICE_PORT);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("127.0.0.1:8765 stayed in use");
}

// One block on a fresh machine whose every PowerShell run first waits launch_ms.
double timed_block(long launch_ms) {
    const Scenario scenario{TIMED_BLOCK_TARGETS, false};
    TempDir programdata;
    sim::StateFolder machine(programdata.path() / "machine");
    machine.init();
    machine.update([&](sim::Machine& m) { m.faults.delay_ms = launch_ms; });
    write_data(programdata.path() / "VORN", scenario);
    write_text(hosts_file(), hosts_for(scenario));
    wait_until_port_free();
    ServiceProcess service(programdata.path(), machine.dir());
    const auto start = Clock::now();
    const std::string reply =
        exchange(SERVICE_PORT, "{\"op\": \"block\"}\n", std::chrono::seconds(300));
    if (reply.find("\"mode\": \"BLOCKED\"") == std::string::npos)
        throw std::runtime_error("the timed block got no BLOCKED reply");
    return seconds_since(start);
}

struct StartCount {
    std::size_t total = 0;
    std::size_t sweeps = 0;         // local model server discovery and stops
    std::size_t address_rules = 0;  // scripts that touch the address rules
    std::size_t program_rules = 0;  // application discovery and program rules
    double slowest_poll_s = 0;
};

// The PowerShell starts of a service that has been BLOCKED for a while, whose endpoints keep
// their addresses, over one minute; with `console` a client asks for status as the console
// does: 1 s after the previous answer.
StartCount starts_in_blocked(bool console, long launch_ms) {
    const Scenario scenario{TIMED_BLOCK_TARGETS, false};
    TempDir programdata;
    sim::StateFolder machine(programdata.path() / "machine");
    machine.init();
    machine.update([&](sim::Machine& m) { m.faults.delay_ms = launch_ms; });
    write_data(programdata.path() / "VORN", scenario, BLOCKED_STATE);
    write_text(hosts_file(), hosts_for(scenario));
    StartCount count;
    std::int64_t from = 0, to = 0;
    {
        wait_until_port_free();
        ServiceProcess service(programdata.path(), machine.dir());
        std::this_thread::sleep_for(SETTLE_TIME);
        from = sim::now_us();
        std::atomic<bool> done{false};
        std::jthread poller;
        if (console) {
            poller = std::jthread([&] {
                while (!done) {
                    const auto start = Clock::now();
                    exchange(SERVICE_PORT, "{\"op\": \"status\"}\n");
                    count.slowest_poll_s = std::max(count.slowest_poll_s, seconds_since(start));
                    std::this_thread::sleep_for(CONSOLE_POLL_PAUSE);
                }
            });
        }
        std::this_thread::sleep_for(COUNT_WINDOW);
        to = sim::now_us();
        done = true;
    }
    // Runs still under way when the service was stopped log themselves when they end.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + 2 * launch_ms));
    for (const auto& run : started_between(machine, from, to)) {
        ++count.total;
        if (contains(run.script, "VORN - API BLOCK - ")) {
            ++count.address_rules;
        } else if (contains(run.script, "Select-Object -ExpandProperty ProcessName") ||
                   contains(run.script, "Stop-Process")) {
            ++count.sweeps;
        } else {
            ++count.program_rules;
        }
    }
    return count;
}

}  // namespace

void run_block_time_benchmark() {
    std::printf("\n## Block time at Windows-like start-up costs\n\n");
    std::printf("%d program targets, %d endpoint domains, every PowerShell run first waits the\n"
                "given start-up cost; one block from ENABLED, timed from request to reply.\n\n",
                TIMED_BLOCK_TARGETS, DOMAINS);
    std::vector<std::vector<std::string>> rows;
    for (const long launch_ms : WINDOWS_LAUNCH_COSTS_MS) {
        const double block_s = timed_block(launch_ms);
        rows.push_back({fixed(static_cast<double>(launch_ms) / 1000.0, 1), fixed(block_s, 2),
                        block_s <= CONSOLE_LIMIT_S ? "yes" : "NO"});
    }
    print_table({"start-up s", "block s", "within 15 s"}, rows);
}

void run_starts_benchmark() {
    std::printf("\n## PowerShell starts per minute in BLOCKED, addresses unchanged\n\n");
    std::printf("The service starts BLOCKED (%d program targets, %d endpoint domains whose\n"
                "addresses never change, no AI software running), settles for %lld s, and its\n"
                "PowerShell starts are counted over %lld s, with no start-up cost and with\n"
                "%ld ms.\n\n",
                TIMED_BLOCK_TARGETS, DOMAINS, static_cast<long long>(SETTLE_TIME.count()),
                static_cast<long long>(COUNT_WINDOW.count()), LAUNCH_COST_MS);
    std::vector<std::vector<std::string>> rows;
    for (const auto& [console, launch_ms] : {std::pair{true, 0L}, std::pair{false, 0L},
                                             std::pair{true, LAUNCH_COST_MS},
                                             std::pair{false, LAUNCH_COST_MS}}) {
        const StartCount count = starts_in_blocked(console, launch_ms);
        const double minutes = std::chrono::duration<double>(COUNT_WINDOW).count() / 60.0;
        const auto per_minute = [&](std::size_t n) {
            return fixed(static_cast<double>(n) / minutes, 1);
        };
        rows.push_back({console ? "one console polling" : "no console",
                        fixed(static_cast<double>(launch_ms) / 1000.0, 1), per_minute(count.total),
                        per_minute(count.sweeps), per_minute(count.address_rules),
                        per_minute(count.program_rules),
                        console ? fixed(count.slowest_poll_s, 2) : "-"});
    }
    print_table({"clients", "start-up s", "starts/min", "local AI sweeps", "address rules",
                 "program rules and discovery", "slowest poll s"},
                rows);
}

void run_block_benchmark() {
    std::printf("\n## Emergency block and status in BLOCKED\n\n");
    std::printf(
        "Every PowerShell run first waits %ld ms (Windows PowerShell's launch cost); %d endpoint\n"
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
            const std::string reply =
                exchange(SERVICE_PORT, "{\"op\": \"block\"}\n", std::chrono::seconds(300));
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
                sequential_s +=
                    answers(scenario, i) ? lookup_alone(i, programdata.path()) : timeout_s;
            }
            estimated = true;
            notes.push_back("A name that does not answer takes " + fixed(timeout_s, 2) +
                            " s to fail through the system resolver here.");
        }
        rows.push_back(
            {std::to_string(scenario.targets),
             scenario.silent_third ? std::to_string(DOMAINS / 3) : "0", fixed(block_s, 2),
             std::to_string(block.size()), std::to_string(most_at_once),
             fixed(sequential_s, 2) + (estimated ? " *" : ""), fixed(block_s / sequential_s, 2),
             block_s <= CONSOLE_LIMIT_S ? "yes" : "NO", fixed(status_s, 2),
             std::to_string(status_runs), replies_ok ? "yes" : "NO"});
    }
    print_table({"targets", "silent domains", "block s", "PowerShell runs", "most at once",
                 "sequential s", "ratio block/sequential", "within 15 s", "status BLOCKED s",
                 "status runs", "BLOCKED replies"},
                rows);
    std::printf(
        "\n'most at once': the largest number of PowerShell processes alive together over the\n"
        "whole service run (background refresh included). * sequential time with the one\n"
        "timed-out lookup counted for every silent domain.\n");
    for (const auto& note : notes) std::printf("%s\n", note.c_str());
}

}  // namespace vorn::bench
