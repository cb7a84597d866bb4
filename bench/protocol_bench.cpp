// Protocol throughput and latency: the real service against a minimal thread-per-connection
// server with the same one-line framing, which stands for what this machine's loopback and
// thread start-up allow at all.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <cstdio>
#include <stdexcept>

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
    "{\"op\": \"authorize\", \"source\": \"AI\", \"action\": \"STOP\", \"value\": 5}\n";
const std::string STATUS_REPLY =
    "{\"ok\": true, \"mode\": \"ENABLED\", \"reason\": \"HUMAN_RESET\", \"last\": \"NONE\"}\n";
const std::string AUTHORIZE_REPLY = "{\"ok\": true, \"allowed\": true, \"reason\": \"ALLOW\"}\n";

// Accepts on 127.0.0.1:8766 and gives each connection a thread of its own, which reads up to the
// first line feed, writes the fixed reply for that request and closes.
class BaselineServer {
  public:
    BaselineServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(BASELINE_PORT);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, SOMAXCONN) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1:8766");
        }
        acceptor_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
    }
    BaselineServer(const BaselineServer&) = delete;
    BaselineServer& operator=(const BaselineServer&) = delete;
    ~BaselineServer() {
        acceptor_.request_stop();
        acceptor_.join();
        ::close(listener_);
        while (active_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

  private:
    void accept_loop(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++active_;
            std::thread([this, fd] {
                serve(fd);
                --active_;
            }).detach();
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
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }

    int listener_ = -1;
    std::atomic<int> active_{0};
    std::jthread acceptor_;
};

struct Samples {
    std::vector<double> latencies_ms;
    double seconds = 0;
    long failures = 0;
};

// `concurrency` clients, each sending the line over a fresh connection again and again for
// `span` after a short warm-up; adds what it saw to `into`.
void measure(unsigned short port, const std::string& line, const std::string& expected,
             int concurrency, Samples& into) {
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
                const std::string reply = exchange(port, line);
                const double ms = seconds_since(start) * 1000.0;
                if (!counting.load()) continue;
                // The last marker changes with authorize queries: compare the decision only.
                if (reply.find(expected) == std::string::npos) ++failures;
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
        "baseline in turn. Baseline: thread-per-connection server with the same framing and a\n"
        "fixed reply, on 127.0.0.1:%u.\n\n",
        ROUNDS, static_cast<long long>(ROUND_TIME.count()), static_cast<long long>(WARM_UP.count()),
        BASELINE_PORT);
    TempDir programdata;
    // The audit trail flushes every record to disk; on a disk shared with other work that cost
    // is the disk's, not the protocol's, so the data directory lives on a memory file system of
    // the benchmark's own mount namespace.
    const bool in_memory = ::mount("tmpfs", programdata.path().c_str(), "tmpfs", 0, "size=256m") == 0;
    // Gone before the folder is removed, after the service has ended.
    const std::unique_ptr<const TempDir, void (*)(const TempDir*)> unmount(
        in_memory ? &programdata : nullptr,
        [](const TempDir* dir) { ::umount2(dir->path().c_str(), MNT_DETACH); });
    std::printf("Data directory %s.\n\n", in_memory ? "on tmpfs" : "on disk (tmpfs could not be mounted)");
    const auto machine = programdata.path() / "machine";
    std::filesystem::create_directories(machine);
    std::filesystem::create_directories(programdata.path() / "VORN");
    write_text(programdata.path() / "VORN" / "state.json", ENABLED_STATE);
    ServiceProcess service(programdata.path(), machine);
    BaselineServer baseline;

    struct Operation {
        const char* name;
        const std::string& line;
        const char* expected;
    };
    const Operation operations[] = {{"status ENABLED", STATUS_LINE, "\"mode\": \"ENABLED\""},
                                    {"authorize ENABLED", AUTHORIZE_LINE, "\"reason\": \"ALLOW\""}};
    std::vector<std::vector<std::string>> rows;
    for (const auto& operation : operations) {
        for (const int concurrency : CONCURRENCY) {
            Samples ours, base;
            for (int round = 0; round < ROUNDS; ++round) {
                measure(SERVICE_PORT, operation.line, operation.expected, concurrency, ours);
                measure(BASELINE_PORT, operation.line, operation.expected, concurrency, base);
            }
            rows.push_back({operation.name, std::to_string(concurrency), fixed(per_second(ours), 0),
                            fixed(per_second(base), 0),
                            fixed(per_second(ours) / per_second(base), 2), pair_ms(ours, base, 0.5),
                            pair_ms(ours, base, 0.99), pair_ms(ours, base, 0.999),
                            std::to_string(ours.failures + base.failures)});
        }
    }
    print_table({"request", "clients", "service req/s", "baseline req/s", "ratio service/baseline",
                 "p50 ms (service / baseline)", "p99 ms", "p99.9 ms", "wrong replies"},
                rows);
}

}  // namespace vorn::bench
