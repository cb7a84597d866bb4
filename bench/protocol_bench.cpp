// Protocol throughput and latency: the real service against a minimal thread-per-connection
// server with the same one-line framing, which stands for what this machine's loopback and
// thread start-up allow at all. The baseline runs in a process of its own, as the service does,
// so that the clients' threads in this process hold back neither of them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "audit_files.h"
#include "bench_support.h"
#include "benchmarks.h"

namespace vorn::bench {
namespace {

constexpr unsigned short BASELINE_PORT = 8766;
// Service and baseline take turns in short rounds, so that other load on the machine falls on
// both alike.
constexpr int ROUNDS = 5;
constexpr auto ROUND_TIME = std::chrono::milliseconds(400);
constexpr auto WARM_UP = std::chrono::milliseconds(100);
constexpr int CONCURRENCY[] = {1, 8, 64};

const std::string ENABLED_STATE = "{\"mode\": \"ENABLED\", \"reason\": \"HUMAN_RESET\"}";
const std::string STATUS_LINE = "{\"op\": \"status\"}\n";
const std::string AUTHORIZE_LINE =
    "{\"op\": \"authorize\", \"source\": \"HUMAN\", \"action\": \"STOP\", \"value\": 5}\n";
const std::string STATUS_REPLY =
    "{\"ok\": true, \"mode\": \"ENABLED\", \"reason\": \"HUMAN_RESET\", \"last\": \"NONE\"}\n";
const std::string AUTHORIZE_REPLY = "{\"ok\": true, \"allowed\": true, \"reason\": \"ALLOW\"}\n";

// A child process that accepts on 127.0.0.1:8766 and gives each connection a thread of its own,
// which reads up to the first line feed, writes the fixed reply for that request and closes.
class BaselineServer {
  public:
    BaselineServer() {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(BASELINE_PORT);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, SOMAXCONN) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1:8766");
        }
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("cannot start the baseline server");
        if (pid_ == 0) accept_forever(listener);
        ::close(listener);
    }
    BaselineServer(const BaselineServer&) = delete;
    BaselineServer& operator=(const BaselineServer&) = delete;
    ~BaselineServer() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

  private:
    [[noreturn]] static void accept_forever(int listener) {
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) std::thread(serve, fd).detach();
        }
    }

    static void serve(int fd) {
        std::string line;
        char buffer[4096];
        while (line.find('\n') == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string& reply =
            line.find("authorize") != std::string::npos ? AUTHORIZE_REPLY : STATUS_REPLY;
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(fd);
    }

    pid_t pid_ = -1;
};

// One request as a client of the protocol sees it: connect, send the line, read up to the
// reply's line feed, close. The reply line, or empty when there was none.
std::string request_line(unsigned short port, const std::string& line) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        char buffer[4096];
        while (reply.find('\n') == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            reply.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Closing with a reset leaves no TIME_WAIT entry behind: hundreds of thousands of short
    // connections would otherwise use up the ephemeral ports within one run.
    const linger abort_close{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    ::close(fd);
    return reply.find('\n') == std::string::npos ? std::string() : reply;
}

// The peak resident memory of a process, "VmHWM" in kB; -1 when it cannot be read.
long peak_rss_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Over the whole trail in the data directory `data`: a run of the benchmark fills more than one
// file, and the rotated ones count too.
long count_events(const std::filesystem::path& data, const std::string& event) {
    std::vector<std::filesystem::path> files;
    for (const RotatedFile& file : rotated_files(data)) files.push_back(file.path);
    files.push_back(data / "audit.jsonl");
    const std::string wanted = "\"event\": \"" + event + "\"";
    long count = 0;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        for (std::string line; std::getline(in, line);) count += line.find(wanted) != std::string::npos;
    }
    return count;
}

struct Samples {
    std::vector<double> latencies_ms;
    double seconds = 0;
    long failures = 0;
};

// `concurrency` clients, each sending the line over a fresh connection again and again for
// `span` after a short warm-up; adds what it saw to `into`, and counts in `answered` every reply
// that holds what was expected, warm-up included.
void measure(unsigned short port, const std::string& line, const std::string& expected,
             int concurrency, Samples& into, std::atomic<long>& answered) {
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(concurrency));
    std::atomic<long> failures{0};
    std::atomic<bool> counting{false};
    std::atomic<bool> stop{false};
    std::vector<std::jthread> clients;
    for (int c = 0; c < concurrency; ++c) {
        clients.emplace_back([&, c] {
            auto& mine = latencies[static_cast<std::size_t>(c)];
            while (!stop.load()) {
                const auto start = Clock::now();
                const std::string reply = request_line(port, line);
                const double ms = seconds_since(start) * 1000.0;
                // The last marker changes with authorize queries: compare the decision only.
                const bool right = reply.find(expected) != std::string::npos;
                answered += right;
                if (!counting.load()) continue;
                if (!right) ++failures;
                mine.push_back(ms);
            }
        });
    }
    std::this_thread::sleep_for(WARM_UP);
    counting = true;
    const auto start = Clock::now();
    std::this_thread::sleep_for(ROUND_TIME);
    counting = false;
    into.seconds += seconds_since(start);
    stop = true;
    clients.clear();
    for (const auto& mine : latencies)
        into.latencies_ms.insert(into.latencies_ms.end(), mine.begin(), mine.end());
    into.failures += failures.load();
}

double per_second(const Samples& samples) {
    return static_cast<double>(samples.latencies_ms.size()) / samples.seconds;
}

std::string pair_ms(const Samples& ours, const Samples& base, double p) {
    return fixed(quantile(ours.latencies_ms, p), 3) + " / " +
           fixed(quantile(base.latencies_ms, p), 3);
}

}  // namespace

void run_protocol_benchmark() {
    std::printf("\n## Protocol: requests per second and latency, one request per connection\n\n");
    std::printf(
        "Each cell: %d rounds of %lld ms (after %lld ms of warm-up) for the service and the\n"
        "baseline in turn. Baseline: thread-per-connection server in a process of its own, with the\n"
        "same framing and a fixed reply, on 127.0.0.1:%u. Data directory on disk.\n\n",
        ROUNDS, static_cast<long long>(ROUND_TIME.count()), static_cast<long long>(WARM_UP.count()),
        BASELINE_PORT);
    // Before any thread of this process starts: the baseline is a fork of it.
    BaselineServer baseline;
    TempDir programdata;
    const auto machine = programdata.path() / "machine";
    std::filesystem::create_directories(machine);
    std::filesystem::create_directories(programdata.path() / "VORN");
    write_text(programdata.path() / "VORN" / "state.json", ENABLED_STATE);
    ServiceProcess service(programdata.path(), machine);

    struct Operation {
        const char* name;
        const std::string& line;
        const char* expected;
    };
    const Operation operations[] = {{"status ENABLED", STATUS_LINE, "\"mode\": \"ENABLED\""},
                                    {"authorize ENABLED", AUTHORIZE_LINE, "\"reason\": \"ALLOW\""}};
    std::vector<std::vector<std::string>> rows;
    std::atomic<long> allowed{0};
    for (const auto& operation : operations) {
        const bool authorize = &operation.line == &AUTHORIZE_LINE;
        for (const int concurrency : CONCURRENCY) {
            Samples ours, base;
            std::atomic<long> not_counted{0};
            for (int round = 0; round < ROUNDS; ++round) {
                measure(SERVICE_PORT, operation.line, operation.expected, concurrency, ours,
                        authorize ? allowed : not_counted);
                measure(BASELINE_PORT, operation.line, operation.expected, concurrency, base, not_counted);
            }
            rows.push_back({operation.name, std::to_string(concurrency), fixed(per_second(ours), 0),
                            fixed(per_second(base), 0),
                            fixed(per_second(ours) / per_second(base), 2), pair_ms(ours, base, 0.5),
                            fixed(quantile(ours.latencies_ms, 0.5) / quantile(base.latencies_ms, 0.5), 2),
                            pair_ms(ours, base, 0.99), pair_ms(ours, base, 0.999),
                            std::to_string(ours.failures + base.failures)});
        }
    }
    print_table({"request", "clients", "service req/s", "baseline req/s", "ratio service/baseline",
                 "p50 ms (service / baseline)", "p50 ratio", "p99 ms", "p99.9 ms", "wrong replies"},
                rows);
    // Every allowed authorization was answered after its record was written.
    std::printf("\nService peak RSS: %ld kB. ALLOW records in the trail: %ld for %ld allowed replies.\n",
                peak_rss_kb(service.pid()), count_events(programdata.path() / "VORN", "ALLOW"),
                allowed.load());
}

}  // namespace vorn::bench
