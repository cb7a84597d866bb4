// The background refresh of the address rules in BLOCKED: how often the rule store is caught
// without a rule for an address that stays resolved, and how many PowerShell runs the refresh
// starts per minute. The service runs in BLOCKED with no console; the stand-in's rule store is
// sampled every 5 ms.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>

#include "bench_support.h"
#include "benchmarks.h"
#include "json_text.h"
#include "sim_state.h"

namespace vorn::bench {
namespace {

constexpr int DOMAINS = 30;
constexpr auto WINDOW = std::chrono::seconds(60);
constexpr auto SAMPLE_EVERY = std::chrono::milliseconds(5);
constexpr auto HOSTS_EVERY = std::chrono::seconds(2);

const std::string BLOCKED_STATE = "{\"mode\": \"BLOCKED\", \"reason\": \"HUMAN_EMERGENCY\"}";

std::string domain(int i) {
    char name[64];
    std::snprintf(name, sizeof name, "api-%02d.refresh-ai.example", i);
    return name;
}

// Every domain has one IPv4 and one IPv6 address that never change; in the second version of
// the hosts file every third domain has one more address of each family. Both versions have the
// same length and the same lines up to the extra ones, which the first version blanks out with a
// comment, so rewriting the file in place can never show a resolver a line of the staying
// addresses half written.
std::string hosts(bool second_version) {
    std::string text = "127.0.0.1 localhost\n::1 localhost\n";
    for (int i = 0; i < DOMAINS; ++i) {
        text += "198.18.0." + std::to_string(i + 1) + " " + domain(i) + "\n";
        text += "2001:db8::" + std::to_string(i + 1) + " " + domain(i) + "\n";
    }
    for (int i = 0; i < DOMAINS; i += 3) {
        for (std::string line : {"198.18.1." + std::to_string(i + 1) + " " + domain(i),
                                 "2001:db8:1::" + std::to_string(i + 1) + " " + domain(i)}) {
            if (!second_version) line = "#" + std::string(line.size() - 1, ' ');
            text += line + "\n";
        }
    }
    return text;
}

// The hosts file is bind-mounted: it is overwritten in place, never replaced or truncated.
void overwrite(const std::filesystem::path& path, const std::string& text) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!file) throw std::runtime_error("cannot rewrite " + path.string());
}

std::set<std::string> staying_addresses() {
    std::set<std::string> addresses;
    for (int i = 0; i < DOMAINS; ++i) {
        addresses.insert("198.18.0." + std::to_string(i + 1));
        addresses.insert("2001:db8::" + std::to_string(i + 1));
    }
    return addresses;
}

std::filesystem::path hosts_path() {
    const char* path = std::getenv("VORN_BENCH_HOSTS");
    if (!path || !*path) throw std::runtime_error("VORN_BENCH_HOSTS is not set: run scripts/bench.sh");
    return path;
}

// True when every staying address is in an enabled address block rule.
bool all_blocked(const sim::StateFolder& machine, const std::set<std::string>& staying) {
    std::set<std::string> blocked;
    for (const auto& rule : machine.machine().rules) {
        if (rule.enabled && rule.action == "Block" && rule.display_name.starts_with("VORN - API BLOCK - ")) {
            blocked.insert(rule.remote_addresses.begin(), rule.remote_addresses.end());
        }
    }
    return std::includes(blocked.begin(), blocked.end(), staying.begin(), staying.end());
}

// A stand-in child of the previous cell's service may still hold the port for a moment.
std::unique_ptr<ServiceProcess> start_service(const std::filesystem::path& programdata,
                                              const std::filesystem::path& machine) {
    for (int attempt = 0;; ++attempt) {
        try {
            return std::make_unique<ServiceProcess>(programdata, machine);
        } catch (const std::runtime_error&) {
            if (attempt == 40) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
}

struct Cell {
    long launch_ms;
    bool changing;
};

struct Measured {
    int samples = 0;
    int gaps = 0;
    double rule_runs_per_minute = 0;
};

Measured measure(const Cell& cell) {
    TempDir programdata;
    const auto data = programdata.path() / "VORN";
    std::filesystem::create_directories(data);
    write_text(data / "state.json", BLOCKED_STATE);
    Json domains = Json::array();
    for (int i = 0; i < DOMAINS; ++i) domains.push_back(domain(i));
    write_text(data / "ai_endpoints.json",
               to_indented(Json{{"version", 1}, {"providers", {{"Bench AI", domains}}}, {"custom_endpoints", Json::array()}}));
    sim::StateFolder machine(programdata.path() / "machine");
    machine.init();
    machine.update([&](sim::Machine& m) { m.faults.delay_ms = cell.launch_ms; });
    write_text(hosts_path(), hosts(false));
    const std::set<std::string> staying = staying_addresses();

    Measured measured;
    const auto service = start_service(programdata.path(), machine.dir());
    const auto settle_deadline = Clock::now() + std::chrono::seconds(60);
    while (!all_blocked(machine, staying)) {
        if (Clock::now() > settle_deadline) throw std::runtime_error("the address rules never came");
        std::this_thread::sleep_for(SAMPLE_EVERY);
    }
    // One more pass so that the first one's runs are not counted.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::int64_t from_us = sim::now_us();
    const auto start = Clock::now();
    auto next_hosts = start + HOSTS_EVERY;
    bool second = false;
    while (Clock::now() - start < WINDOW) {
        if (cell.changing && Clock::now() >= next_hosts) {
            second = !second;
            overwrite(hosts_path(), hosts(second));
            next_hosts += HOSTS_EVERY;
        }
        ++measured.samples;
        if (!all_blocked(machine, staying)) ++measured.gaps;
        std::this_thread::sleep_for(SAMPLE_EVERY);
    }
    const std::int64_t to_us = sim::now_us();
    int runs = 0;
    for (const auto& run : machine.invocations()) {
        if (run.start_us >= from_us && run.start_us <= to_us && run.script &&
            run.script->find("API BLOCK") != std::string::npos) {
            ++runs;
        }
    }
    measured.rule_runs_per_minute = runs * 60.0 / (static_cast<double>(to_us - from_us) / 1e6);
    return measured;
}

}  // namespace

void run_address_benchmark() {
    std::printf("\n## Address rules during the background refresh\n\n");
    std::printf(
        "BLOCKED, no console, %d endpoint domains with one IPv4 and one IPv6 address each that\n"
        "never change; 'changing' also adds and drops one address per family for every third\n"
        "domain every %lld s. The rule store is sampled every %lld ms for %lld s; a gap is a sample\n"
        "in which an address that stays resolved is in no enabled address block rule.\n\n",
        DOMAINS, static_cast<long long>(HOSTS_EVERY.count()), static_cast<long long>(SAMPLE_EVERY.count()),
        static_cast<long long>(WINDOW.count()));
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (std::string(VORN_SIM_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

    std::vector<std::vector<std::string>> rows;
    for (const Cell& cell : {Cell{0, false}, Cell{300, false}, Cell{0, true}, Cell{300, true}}) {
        const Measured m = measure(cell);
        rows.push_back({std::to_string(cell.launch_ms), cell.changing ? "changing" : "unchanged",
                        std::to_string(m.samples), std::to_string(m.gaps),
                        fixed(100.0 * m.gaps / std::max(1, m.samples), 2), fixed(m.rule_runs_per_minute, 1)});
    }
    print_table({"launch ms", "addresses", "samples", "gap samples", "gap %", "address-rule runs per minute"},
                rows);
}

}  // namespace vorn::bench
