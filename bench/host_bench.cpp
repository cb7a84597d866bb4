// The resident PowerShell hosts against a process per script, in the same run: the stand-in's
// host mode pays its start-up cost once per host, and the same service falls back to a process
// per script when no host says hello (the fault switch refuse_hello), which is how the service
// ran every script before the hosts. Block time from ENABLED with warm and cold hosts, status
// polls while a model server keeps coming back, process starts of a settled isolation, a host
// that dies in the middle of a block, and the memory of the hosts and the service.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "benchmarks.h"
#include "json_text.h"
#include "sim_state.h"

namespace vorn::bench {
namespace {

using namespace std::chrono_literals;

// Setup writes this many program paths and every_rule expects as many distinct programs back, so
// the two move together. DOMAINS also picks the last octet of each endpoint address and has to
// stay below 255.
constexpr int TARGETS = 10;
constexpr int DOMAINS = 6;
// Each value becomes one row of the first table, measured on three fresh services.
constexpr long START_COSTS_MS[] = {1500, 2100};
// Written to state.json before the service starts. ENABLED leaves a block request something to do;
// BLOCKED starts the service already isolated, for the sections that send no block.
const std::string ENABLED_STATE = "{\"mode\": \"ENABLED\", \"reason\": \"HUMAN_RESET\"}";
const std::string BLOCKED_STATE = "{\"mode\": \"BLOCKED\", \"reason\": \"HUMAN_EMERGENCY\"}";

// Names under .example are reserved and have no public DNS entry; they resolve through the hosts
// text that Setup writes.
std::string domain(int i) { return "api-" + std::to_string(i) + ".host-bench.example"; }

// A fresh machine and data folder: TARGETS program paths, DOMAINS endpoint domains.
struct Setup {
    // Declared before machine because machine's folder lies inside it: members are built in this
    // order and destroyed in reverse, so the folder outlives its user.
    TempDir programdata;
    sim::StateFolder machine{programdata.path() / "machine"};

    // Writes everything the service reads, so a Setup has to be complete before its ServiceProcess
    // is built. Declaring it first also means the service is destroyed first.
    Setup(long start_ms, bool hosts, const std::string& state) {
        machine.init();
        machine.update([&](sim::Machine& m) {
            m.faults.delay_ms = start_ms;
            // The flag is inverted: hosts == false sets the fault, and the service then falls back
            // to a process per script.
            m.faults.host.refuse_hello = !hosts;
        });
        const auto data = programdata.path() / "VORN";
        std::filesystem::create_directories(data);
        write_text(data / "state.json", state);
        Json domains = Json::array();
        // The two localhost lines come first, then one line per domain with i + 1 as the last
        // octet: api-0 gets 1 and api-5 gets 6.
        std::string hosts_text = "127.0.0.1 localhost\n::1 localhost\n";
        for (int i = 0; i < DOMAINS; ++i) {
            domains.push_back(domain(i));
            hosts_text += "198.18.1." + std::to_string(i + 1) + " " + domain(i) + "\n";
        }
        write_text(data / "ai_endpoints.json",
                   to_indented(Json{{"version", 1}, {"providers", {{"Bench AI", domains}}}, {"custom_endpoints", Json::array()}}));
        Json paths = Json::array();
        for (int i = 0; i < TARGETS; ++i) paths.push_back("C:\\Bench\\tool-" + std::to_string(i) + ".exe");
        write_text(data / "enterprise_ai.json", to_indented(Json{{"executable_paths", paths}}));
        const char* file = std::getenv("VORN_BENCH_HOSTS");
        // An unset and an empty variable are treated alike. The throw comes before a service
        // exists, and the temporary folder, already built, is removed as the constructor unwinds.
        if (!file || !*file) throw std::runtime_error("VORN_BENCH_HOSTS is not set: run scripts/bench.sh");
        write_text(file, hosts_text);
    }

    // A host is recognised by its own script, which reads standard input, and by in_host being
    // false, as scripts run inside a host carry true. The count is of starts, so a host that has
    // died since still counts. run.script may be empty and is tested before it is searched.
    std::size_t host_starts() const {
        std::size_t n = 0;
        for (const auto& run : machine.invocations()) n += !run.in_host && run.script && run.script->find("OpenStandardInput") != std::string::npos;
        return n;
    }
    // Process starts (a host's start counts once, its scripts not) from `from` on.
    std::size_t starts_since(std::int64_t from) const {
        std::size_t n = 0;
        for (const auto& run : machine.invocations()) n += !run.in_host && run.start_us >= from;
        return n;
    }
    // Whether the audit trail holds the fall-back record.
    bool fallback_recorded() const {
        // Goes through the files directly in the data folder rather than one named file, so a
        // record in a rotated file is found too.
        for (const auto& entry : std::filesystem::directory_iterator(programdata.path() / "VORN")) {
            std::ifstream file(entry.path(), std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            if (text.find("POWERSHELL_HOST_FALLBACK") != std::string::npos) return true;
        }
        return false;
    }
    // Every target has a program rule and the address rules are there. The script the dying
    // host ran is run again by a process of its own, so its rule may be there twice.
    bool every_rule() const {
        std::set<std::string> programs;
        std::size_t address = 0;
        for (const auto& rule : machine.machine().rules) {
            if (rule.display_name.starts_with("VORN - AI BLOCK - ") && rule.program) programs.insert(*rule.program);
            address += rule.display_name.starts_with("VORN - API BLOCK - ");
        }
        // The set merges duplicate rules, so ten rules for nine programs give 9 and fail. Equality
        // also fails on a program beyond the configured ones.
        return programs.size() == TARGETS && address >= 1;
    }
};

// Times the request up to its reply. A reply without BLOCKED throws, so a block that failed
// quickly can't enter the tables as a good time.
double block_seconds() {
    const auto start = Clock::now();
    const std::string reply = exchange(SERVICE_PORT, "{\"op\": \"block\"}\n", 300s);
    if (reply.find("\"mode\": \"BLOCKED\"") == std::string::npos) throw std::runtime_error("the block got no BLOCKED reply");
    return seconds_since(start);
}

// Resident set of a process in MB, from /proc.
double rss_mb(long pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The kernel gives the value in kB and stod stops at the unit: "VmRSS: 51200 kB" gives
        // 50.0. A process that has gone has no status file, and the result is 0.
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// Polls the machine's log until `count` hosts have started, and throws after 30 s so that a
// missing host ends the run instead of hanging it.
void wait_for_hosts(const Setup& setup, std::size_t count) {
    const auto deadline = Clock::now() + 30s;
    while (setup.host_starts() < count) {
        if (Clock::now() > deadline) throw std::runtime_error("the hosts did not come up");
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(100ms);  // the hello follows the logged start
}

}  // namespace

// Five sections, each in a scope of its own. Every service listens on SERVICE_PORT, so each must
// be gone before the next one starts, and the scopes see to that.
void run_host_benchmark() {
    std::printf("\n## Resident PowerShell hosts against a process per script\n\n");
    std::printf("%d program targets, %d endpoint domains. 'per script' is the same service with no\n"
                "host coming up, so every script is a process of its own, as before the hosts.\n\n",
                TARGETS, DOMAINS);
    {
        std::vector<std::vector<std::string>> rows;
        for (const long start_ms : START_COSTS_MS) {
            double warm = 0, cold = 0, alone = 0;
            {
                Setup setup(start_ms, true, ENABLED_STATE);
                ServiceProcess service(setup.programdata.path(), setup.machine.dir());
                // Waiting before the clock starts keeps the hosts' start-up cost out of the warm
                // figure.
                wait_for_hosts(setup, 3);
                warm = block_seconds();
            }
            {
                // From the service's start: its hosts start with it, and its start sequence and
                // then the block wait for the first of them.
                Setup setup(start_ms, true, ENABLED_STATE);
                // Taken after Setup, so writing the files isn't timed, but before the service
                // starts, so the hosts' start-up is.
                const auto started = Clock::now();
                ServiceProcess service(setup.programdata.path(), setup.machine.dir());
                // The returned time is dropped because `cold` runs from the earlier clock; the
                // call still waits for the block and checks its reply.
                block_seconds();
                cold = seconds_since(started);
            }
            {
                Setup setup(start_ms, false, ENABLED_STATE);
                ServiceProcess service(setup.programdata.path(), setup.machine.dir());
                alone = block_seconds();
            }
            const double start_s = static_cast<double>(start_ms) / 1000.0;
            // The cold limit moves with the start-up cost: 3.1 s for a cost of 2.1 s. A last
            // column below 1 means warm hosts were faster, for instance 0.5 s against 25 s gives
            // 0.020.
            rows.push_back({fixed(start_s, 1), fixed(warm, 2), warm <= 1.0 ? "yes" : "NO", fixed(cold, 2),
                            cold <= start_s + 1.0 ? "yes" : "NO", fixed(alone, 2), fixed(warm / alone, 3)});
        }
        std::printf("### Block from ENABLED\n\n");
        print_table({"start-up s", "warm hosts s", "<= 1 s", "from service start s", "<= start + 1 s", "per script s",
                     "ratio warm/per script"},
                    rows);
    }
    {
        std::vector<std::vector<std::string>> rows;
        for (const bool hosts : {true, false}) {
            Setup setup(2100, hosts, BLOCKED_STATE);
            ServiceProcess service(setup.programdata.path(), setup.machine.dir());
            if (hosts) wait_for_hosts(setup, 3);
            std::atomic<bool> done{false};
            // Adds the model server when none is running, so at most one from this thread exists
            // at a time. The loop watches `done`, not the jthread's stop token, so `done` has to
            // be set before the join at the end of the scope.
            std::jthread restarter([&] {
                while (!done) {
                    const auto processes = setup.machine.machine().processes;
                    if (std::none_of(processes.begin(), processes.end(), [](const auto& p) { return p.name == "ollama.exe"; }))
                        setup.machine.add_process("ollama.exe", "C:\\Ollama\\ollama.exe");
                    std::this_thread::sleep_for(1s);
                }
            });
            std::vector<double> polls;
            std::size_t blocked = 0;
            const auto until = Clock::now() + 60s;
            while (Clock::now() < until) {
                const auto start = Clock::now();
                blocked += exchange(SERVICE_PORT, "{\"op\": \"status\"}\n").find("\"mode\": \"BLOCKED\"") != std::string::npos;
                // The pause comes after the measurement, so a poll's time holds the exchange
                // alone.
                polls.push_back(seconds_since(start));
                std::this_thread::sleep_for(1s);
            }
            done = true;
            // The limit applies to the worst poll, not the average. The list can't be empty, as
            // the deadline lies 60 s ahead when the loop begins.
            const double slowest = *std::max_element(polls.begin(), polls.end());
            std::size_t stops = 0;
            // in_host is ignored here: stop scripts count whether a host or a separate process ran
            // them, which keeps the two rows comparable.
            for (const auto& run : setup.machine.invocations()) stops += run.script && run.script->find("Stop-Process") != std::string::npos;
            rows.push_back({hosts ? "hosts" : "per script", std::to_string(polls.size()), std::to_string(blocked),
                            fixed(slowest, 3), slowest <= 0.2 ? "yes" : "NO", std::to_string(stops)});
        }
        std::printf("\n### Status in BLOCKED for 60 s, 2.1 s start-up, a model server back every second\n\n");
        print_table({"runner", "polls", "BLOCKED", "slowest poll s", "<= 0.2 s", "stop runs"}, rows);
    }
    {
        std::vector<std::vector<std::string>> rows;
        for (const bool console : {true, false}) {
            // Index 0 holds the run with hosts, index 1 the run with a process per script.
            std::size_t counts[2] = {0, 0};
            for (const bool hosts : {true, false}) {
                Setup setup(1500, hosts, BLOCKED_STATE);
                ServiceProcess service(setup.programdata.path(), setup.machine.dir());
                std::this_thread::sleep_for(15s);  // the start's own work is over
                // Taken after the settling time, so the hosts' own starts and the start sequence
                // fall outside the count.
                const std::int64_t from = sim::now_us();
                std::atomic<bool> done{false};
                // Declared outside the `if` so that it lives through the 60 s wait; without a
                // console it stays empty.
                std::jthread poller;
                if (console) {
                    poller = std::jthread([&] {
                        while (!done) {
                            exchange(SERVICE_PORT, "{\"op\": \"status\"}\n");
                            std::this_thread::sleep_for(1s);
                        }
                    });
                }
                std::this_thread::sleep_for(60s);
                done = true;
                // Assigning an empty jthread joins the old one, so no status request is sent after
                // this line. `done` is set first, or the join would not return.
                poller = {};
                std::this_thread::sleep_for(3s);  // runs under way log themselves when they end
                counts[hosts ? 0 : 1] = setup.starts_since(from);
            }
            // Two starts are tolerated with a console and one without. The per-script count is
            // printed for comparison and not judged.
            const std::size_t limit = console ? 2 : 1;
            rows.push_back({console ? "one console" : "no console", std::to_string(counts[0]),
                            counts[0] <= limit ? "yes" : "NO", std::to_string(counts[1])});
        }
        std::printf("\n### Process starts in 60 s of settled BLOCKED, 1.5 s start-up\n\n");
        print_table({"clients", "hosts", "within target", "per script"}, rows);
    }
    {
        Setup setup(1500, true, ENABLED_STATE);
        // Set before the service exists, so the fault is in place when its hosts start.
        setup.machine.update([](sim::Machine& m) { m.faults.host.die = "New-NetFirewallRule"; });
        ServiceProcess service(setup.programdata.path(), setup.machine.dir());
        wait_for_hosts(setup, 3);
        const double block = block_seconds();
        std::printf("\n### A host that dies in the middle of a block (1.5 s start-up)\n\n");
        print_table({"block s", "every rule", "fallback recorded"},
                    {{fixed(block, 2), setup.every_rule() ? "yes" : "NO",
                      setup.fallback_recorded() ? "yes" : "NO"}});
    }
    {
        Setup setup(0, true, BLOCKED_STATE);
        ServiceProcess service(setup.programdata.path(), setup.machine.dir());
        wait_for_hosts(setup, 3);
        std::this_thread::sleep_for(2s);
        std::vector<std::vector<std::string>> rows;
        double hosts_total = 0;
        for (const auto& run : setup.machine.invocations()) {
            // The same test as in host_starts, here to get each host's pid rather than a count.
            if (run.in_host || !run.script || run.script->find("OpenStandardInput") == std::string::npos) continue;
            const double mb = rss_mb(run.pid);
            // Resident sets include pages shared between processes, so the sum can exceed the
            // memory the hosts really take together.
            hosts_total += mb;
            rows.push_back({"host (stand-in) " + std::to_string(run.pid), fixed(mb, 1)});
        }
        rows.push_back({"hosts together", fixed(hosts_total, 1)});
        rows.push_back({"service", fixed(rss_mb(service.pid()), 1)});
        std::printf("\n### Memory, resident set in MB\n\n");
        print_table({"process", "MB"}, rows);
    }
}

}  // namespace vorn::bench
