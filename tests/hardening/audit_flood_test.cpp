#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "flood_watch.h"
#include "other_account.h"
#include "service_fixture.h"
#include "system_log.h"

namespace vorn::test {
namespace {

const char* const BLOCKED_STATE = "{\"mode\": \"BLOCKED\", \"reason\": \"HUMAN_EMERGENCY\"}";
const std::string DENIED_LINE = "{\"op\": \"authorize\", \"source\": \"AI\", \"action\": \"SET_VALUE\"}\n";

// Senders of one request line over and over from threads of the test, which runs as root.
class PrivilegedFlood {
public:
    PrivilegedFlood(std::string line, int threads) {
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this, line] {
                while (running_) {
                    if (test::exchange(line, 20s).starts_with("{\"ok\": true")) ++answered_;
                }
            });
        }
    }
    ~PrivilegedFlood() { stop(); }
    long stop() {
        running_ = false;
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
        return answered_;
    }

private:
    std::atomic<bool> running_{true};
    std::atomic<long> answered_{0};
    std::vector<std::thread> threads_;
};

class AuditFlood : public ServiceTest {
protected:
    // A reply within `limit`, or empty: the service holds requests that it does not answer.
    static std::string answer(const char* op, std::chrono::milliseconds limit = 5s) {
        return test::exchange("{\"op\": \"" + std::string(op) + "\"}\n", limit);
    }
    // Whole lines only, in every file of the trail: a minute of flood fills more than one.
    std::size_t count_of(const std::string& event) const {
        std::istringstream trail(whole_trail(data()));
        std::size_t count = 0;
        for (std::string line; std::getline(trail, line) && !trail.eof();) count += Json::parse(line)["event"] == event;
        return count;
    }
};

// A log daemon that has stopped reading /dev/log, while records pour in: the console's polls,
// a block and a recovery are answered as without it, and the messages the log missed are counted
// once it reads again.
TEST_F(AuditFlood, AStalledSystemLogReaderHoldsUpNoRequest) {
    if (!isolate_process()) GTEST_SKIP() << "needs a private /dev/log";
    const int log = capture_system_log();  // bound and never read until the end
    write_state(BLOCKED_STATE);
    start();
    PrivilegedFlood flood(DENIED_LINE, 8);
    // Many more records than the socket and the service's queue hold.
    ASSERT_TRUE(wait_for([&] { return count_of("DENY") > 3 * MAX_QUEUED_SYSTEM_LOG_MESSAGES; }, 60s));

    ConsolePolls console(service_->pid());
    const auto duration = flood_duration(3s);
    std::this_thread::sleep_for(duration);
    const auto block_began = std::chrono::steady_clock::now();
    EXPECT_TRUE(answer("block").starts_with("{\"ok\": true, \"mode\": \"BLOCKED\""));
    const auto block = elapsed_since(block_began);
    const auto recovery_began = std::chrono::steady_clock::now();
    EXPECT_TRUE(answer("recovery").starts_with("{\"ok\": true, \"mode\": \"RECOVERY\""));
    const auto recovery = elapsed_since(recovery_began);
    EXPECT_TRUE(answer("status").starts_with("{\"ok\": true, \"mode\": \"RECOVERY\""));
    const ConsolePolls::Figures polls = console.stop();
    EXPECT_GT(flood.stop(), 0);
    EXPECT_EQ(polls.answered, polls.polls);
    EXPECT_EQ(count_of("BLOCK"), 1u) << "the trail holds every record";
    EXPECT_EQ(count_of("RECOVERY"), 1u);
    std::printf("stalled system log for %lld s: polls %d/%d within 2 s (%d answered), slowest %.1f ms; block %.1f ms; "
                "recovery %.1f ms; peak RSS %ld KiB; %zu DENY records\n",
                static_cast<long long>(duration.count()), polls.within_limit, polls.polls, polls.answered,
                polls.slowest.count(), block.count(),
                recovery.count(), polls.peak_kib, count_of("DENY"));

    // Read again, the log gets what was queued and then the count of what was not.
    const bool counted = wait_for([&] {
        const auto messages = system_log_messages(log);
        return std::any_of(messages.begin(), messages.end(), [](const std::string& message) {
            return message.find(" messages were not written to the system log") != std::string::npos;
        });
    }, 30s);
    ::close(log);
    EXPECT_TRUE(counted);
}

// How long the unprivileged flood runs: a few seconds with a 1 s interval show the rate limit;
// VORN_FLOOD_SECONDS=60 measures the minute with the service's own 10 s interval.
std::chrono::seconds authorize_flood_duration() { return flood_duration(4s); }

// Whole lines of the trail with their byte counts.
struct TrailLine {
    Json record;
    std::size_t bytes;
};

// An unprivileged authorize loop cannot fill the trail or wash out the system log: past the
// burst its records are summed up with their counts, while a privileged caller's are all kept
// and a block in the middle has its record in both.
TEST_F(AuditFlood, AnUnprivilegedAuthorizeLoopIsSummedUpWhileEverythingElseIsKept) {
    if (!isolate_process()) GTEST_SKIP() << "needs a private /dev/log";
    SystemLogReader log;
    write_state(BLOCKED_STATE);
    auto environment = this->environment();
    // The service's own interval for the measured minute.
    const long long INTERVAL_MS = authorize_flood_duration() >= 60s ? 10000 : 1000;
    environment["VORN_AUDIT_COALESCE_MS"] = std::to_string(INTERVAL_MS);
    service_ = std::make_unique<ServiceProcess>(programdata_.path(), environment);
    ASSERT_TRUE(service_->wait_listening());
    const std::size_t trail_before = whole_trail(data()).size();

    ConsolePolls console(service_->pid());
    const auto began = std::chrono::steady_clock::now();
    FloodAs first(NOBODY, DENIED_LINE);
    FloodAs second(NOBODY, DENIED_LINE);
    PrivilegedFlood privileged("{\"op\": \"authorize\", \"source\": \"AI\", \"action\": \"ROOT_SET\"}\n", 2);
    std::this_thread::sleep_for(authorize_flood_duration() / 2);
    EXPECT_TRUE(answer("block").starts_with("{\"ok\": true, \"mode\": \"BLOCKED\""));
    std::this_thread::sleep_for(authorize_flood_duration() / 2);
    const auto recovery_began = std::chrono::steady_clock::now();
    EXPECT_TRUE(answer("recovery").starts_with("{\"ok\": true, \"mode\": \"RECOVERY\""));
    const auto recovery = elapsed_since(recovery_began);
    const std::uint64_t flooded = first.stop() + second.stop();
    const long root_answered = privileged.stop();
    const ConsolePolls::Figures polls = console.stop();
    const auto intervals = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - began).count() / INTERVAL_MS + 2;

    // Every answered request of the flood is in the trail, one by one or in a summary's count.
    const auto flood_records = [&] {
        std::vector<TrailLine> lines;
        std::istringstream trail(whole_trail(data()).substr(trail_before));
        for (std::string line; std::getline(trail, line) && !trail.eof();) {
            Json record = Json::parse(line);
            const bool own = (record["event"] == "DENY" && record["detail"]["a"] == "SET_VALUE") ||
                             (record["event"] == "RECORDS_COALESCED" && record["detail"]["account"] == "uid 65534");
            if (own) lines.push_back(TrailLine{std::move(record), line.size() + 1});
        }
        return lines;
    };
    const auto counted = [&](const std::vector<TrailLine>& lines) {
        std::uint64_t count = 0;
        for (const auto& line : lines) {
            count += line.record["event"] == "DENY" ? 1 : line.record["detail"]["coalesced"].get<std::uint64_t>();
        }
        return count;
    };
    std::vector<TrailLine> lines;
    EXPECT_TRUE(wait_for([&] { return counted(lines = flood_records()) == flooded; }))
        << counted(lines) << " of " << flooded << " answered requests on record";
    std::size_t one_by_one = 0;
    std::size_t bytes = 0;
    for (const auto& line : lines) {
        one_by_one += line.record["event"] == "DENY";
        bytes += line.bytes;
    }
    EXPECT_LE(one_by_one, 10 * static_cast<std::size_t>(intervals)) << "at most twice the burst in each interval";
    EXPECT_EQ(count_of("DENY") - one_by_one, static_cast<std::size_t>(root_answered))
        << "a privileged caller's records are never coalesced";
    EXPECT_EQ(count_of("BLOCK"), 1u);

    const std::vector<std::string> logged = log.stop();
    std::size_t flood_logged = 0;
    bool block_logged = false;
    for (const auto& message : logged) {
        flood_logged += message.find("\"a\": \"SET_VALUE\"") != std::string::npos ||
                        message.find("\"account\": \"uid 65534\"") != std::string::npos;
        block_logged |= message.find("\"event\": \"BLOCK\"") != std::string::npos;
    }
    EXPECT_EQ(flood_logged, lines.size()) << "the system log gets the same summaries";
    EXPECT_TRUE(block_logged);
    EXPECT_EQ(polls.answered, polls.polls);
    const std::size_t trail_growth = whole_trail(data()).size() - trail_before;
    std::printf("unprivileged authorize loop of %lld s: %llu requests answered; %zu records (%zu one by one), "
                "%zu bytes of trail, %zu system-log entries; %ld privileged records kept; trail +%zu bytes in all; "
                "polls %d/%d within 2 s (%d answered), slowest %.1f ms; recovery %.1f ms; peak RSS %ld KiB\n",
                static_cast<long long>(authorize_flood_duration().count()), static_cast<unsigned long long>(flooded),
                lines.size(), one_by_one, bytes, flood_logged, root_answered, trail_growth, polls.within_limit,
                polls.polls, polls.answered, polls.slowest.count(),
                recovery.count(), polls.peak_kib);
}

}  // namespace
}  // namespace vorn::test
