#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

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
    std::size_t count_of(const std::string& event) const { return audit_records(event).size(); }
};

// A log daemon that has stopped reading /dev/log, while records pour in: requests are answered
// as without it, and the messages the log missed are counted once it reads again.
TEST_F(AuditFlood, AStalledSystemLogReaderHoldsUpNoRequest) {
    if (!isolate_process()) GTEST_SKIP() << "needs a private /dev/log";
    const int log = capture_system_log();  // bound and never read until the end
    write_state(BLOCKED_STATE);
    start();
    PrivilegedFlood flood(DENIED_LINE, 8);
    // Many more records than the socket and the service's queue hold.
    ASSERT_TRUE(wait_for([&] { return count_of("DENY") > 3 * MAX_QUEUED_SYSTEM_LOG_MESSAGES; }, 60s));

    for (int poll = 0; poll < 5; ++poll) EXPECT_TRUE(answer("status").starts_with("{\"ok\": true")) << "poll " << poll;
    EXPECT_TRUE(answer("block").starts_with("{\"ok\": true, \"mode\": \"BLOCKED\""));
    EXPECT_TRUE(answer("recovery").starts_with("{\"ok\": true, \"mode\": \"RECOVERY\""));
    EXPECT_TRUE(answer("status").starts_with("{\"ok\": true, \"mode\": \"RECOVERY\""));
    EXPECT_GT(flood.stop(), 0);
    EXPECT_EQ(count_of("BLOCK"), 1u) << "the trail holds every record";
    EXPECT_EQ(count_of("RECOVERY"), 1u);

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

}  // namespace
}  // namespace vorn::test
