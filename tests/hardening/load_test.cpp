#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>

#include "proc_status.h"
#include "service_fixture.h"
#include "verifier.h"

namespace vorn::test {
namespace {

// How long the clients run (VORN_LOAD_SECONDS; slower builds such as ThreadSanitizer's ask for
// less), and a bound on the number of requests whatever the speed.
std::chrono::seconds load_duration() {
    const char* seconds = std::getenv("VORN_LOAD_SECONDS");
    return std::chrono::seconds(seconds ? std::atoi(seconds) : 30);
}
constexpr int CLIENTS = 32;
constexpr long MAX_REQUESTS = 40000;

struct Tally {
    std::atomic<long> requests{0};
    std::atomic<long> errors{0};
    std::atomic<long> allowed{0};
    std::atomic<long> refused{0};  // AI_BLOCKED: the refusals that are audited
    std::mutex mutex;
    std::vector<std::string> bad_replies;  // guarded by mutex
};

// One request as a client would send it, drawn with the weights of a busy machine: mostly
// status polls and authorization queries, sometimes an operator's action.
Json draw_request(std::mt19937& random) {
    static const std::vector<Json> queries = {
        {{"op", "authorize"}, {"source", "AI"}, {"action", "STOP"}},
        {{"op", "authorize"}, {"source", "ai"}, {"action", "set_value"}, {"value", "35"}},
        {{"op", "authorize"}, {"source", "HUMAN"}, {"action", "READ_STATUS"}, {"value", 70}},
        {{"op", "authorize"}, {"source", "AI"}, {"action", "FORMAT_DISK"}},
        {{"op", "authorize"}, {"source", "HUMAN"}, {"action", "START"}, {"value", 71}},
    };
    const int roll = static_cast<int>(random() % 100);
    if (roll < 40) return Json{{"op", "status"}};
    if (roll < 90) return queries[random() % queries.size()];
    if (roll < 93) return Json{{"op", "block"}};
    if (roll < 97) return Json{{"op", "recovery"}};
    return Json{{"op", "reset"}};
}

// A reply is valid when it is exactly one line holding an object with the members its
// operation promises.
bool valid_reply(const Json& sent, const std::string& reply, Tally& tally) {
    if (reply.empty() || reply.back() != '\n' || reply.find('\n') != reply.size() - 1) return false;
    const auto parsed = parse_json(reply);
    if (!parsed || !parsed->is_object() || !(*parsed)["ok"].is_boolean()) return false;
    const Json& got = *parsed;
    if (to_line(got) + "\n" != reply) return false;
    if (sent["op"] == "authorize") {
        if (got["ok"] != true || !got["allowed"].is_boolean()) return false;
        if (got["allowed"] == true) ++tally.allowed;
        if (got["reason"] == "AI_BLOCKED") ++tally.refused;
        return true;
    }
    return got.contains("mode") && got.contains("reason") && got.contains("last") &&
           (got["ok"] == true || sent["op"] != "status");
}

class Load : public ServiceTest {};

TEST_F(Load, ManyClientsMixingEveryOperation) {
    machine_.add_process("claude.exe", "C:\\Claude\\claude.exe");
    machine_.add_process("ollama.exe", "C:\\ollama\\ollama.exe");
    // glibc hands busy threads arenas of their own and keeps their pages, so resident memory
    // grows with throughput where nothing leaks; with one arena it shows what the service holds.
    auto environment = this->environment();
    environment["MALLOC_ARENA_MAX"] = "1";
    service_ = std::make_unique<ServiceProcess>(programdata_.path(), environment);
    ASSERT_TRUE(service_->wait_listening());
    ASSERT_EQ(request(Json{{"op", "status"}})["ok"], true);
    const pid_t pid = service_->pid();
    std::this_thread::sleep_for(500ms);
    const long idle_threads = thread_count(pid);

    Tally tally;
    const auto duration = load_duration();
    const auto deadline = std::chrono::steady_clock::now() + duration;
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
        clients.emplace_back([&, c] {
            std::mt19937 random(static_cast<unsigned>(c) * 7919u + 1u);
            while (std::chrono::steady_clock::now() < deadline && tally.requests++ < MAX_REQUESTS) {
                const Json sent = draw_request(random);
                const std::string reply = exchange(to_line(sent) + "\n");
                if (!valid_reply(sent, reply, tally)) {
                    ++tally.errors;
                    std::lock_guard lock(tally.mutex);
                    if (tally.bad_replies.size() < 5)
                        tally.bad_replies.push_back(to_line(sent) + " -> " + reply);
                }
            }
        });
    }
    // Resident memory after the first third and at the end: a leak per request shows as growth
    // between the two, while warm-up (allocator pools, thread stacks) is already in the first.
    std::this_thread::sleep_until(deadline - duration * 2 / 3);
    const long early_kib = resident_kib(pid);
    for (auto& client : clients) client.join();
    const long late_kib = resident_kib(pid);
    const long requests = std::min(tally.requests.load(), MAX_REQUESTS);

    std::printf(
        "load: %ld requests from %d concurrent clients in %lld s, %ld errors; memory %ld KiB -> "
        "%ld KiB\n",
        requests, CLIENTS, static_cast<long long>(duration.count()), tally.errors.load(), early_kib,
        late_kib);
    RecordProperty("requests", static_cast<int>(requests));
    RecordProperty("errors", static_cast<int>(tally.errors.load()));
    EXPECT_EQ(tally.errors, 0) << testing::PrintToString(tally.bad_replies);
    EXPECT_GE(requests, CLIENTS * 10);

    EXPECT_TRUE(wait_for([&] { return thread_count(pid) == idle_threads; }))
        << thread_count(pid) << " threads, " << idle_threads << " when idle";
    if (!VORN_SERVICE_SANITIZED) {  // AddressSanitizer holds freed memory back on purpose
        EXPECT_LT(late_kib - early_kib, 16 * 1024) << "memory grew from " << early_kib << " KiB";
    }

    const Verdict verdict = run_verifier(quoted(data().string()));
    EXPECT_EQ(verdict.exit_code, 0) << verdict.out.substr(0, 2000);
    EXPECT_EQ(audit_records("ALLOW").size(), static_cast<std::size_t>(tally.allowed));
    EXPECT_EQ(audit_records("DENY").size(), static_cast<std::size_t>(tally.refused));
    EXPECT_GT(tally.allowed, 0);
    EXPECT_GT(tally.refused, 0);

    const auto state = parse_json(slurp(data() / "state.json"));
    ASSERT_TRUE(state && state->is_object() && state->size() == 2) << slurp(data() / "state.json");
    EXPECT_EQ(to_line((*state)["mode"]), to_line(request(Json{{"op", "status"}})["mode"]));
    EXPECT_EQ(to_indented(*state), slurp(data() / "state.json"));
}

}  // namespace
}  // namespace vorn::test
