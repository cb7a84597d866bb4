#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "audit.h"
#include "file_ops.h"
#include "system_log.h"
#include "temp_dir.h"

namespace vorn {
namespace {

using Call = std::tuple<SystemLogLevel, std::uint32_t, std::string>;

// The Windows build's records reach ReportEventW (wine accepts it and keeps nothing, so the call
// is seen at the seam), and its head is replaced and read back sealed.
TEST(EventLog, EachAuditRecordIsHandedToTheEventLogWithItsIdAndItsLine) {
    test::TempDir dir;
    std::mutex mutex;
    std::vector<Call> calls;
    set_system_log_observer([&](SystemLogLevel level, std::uint32_t id, const std::string& message) {
        std::lock_guard lock(mutex);
        calls.emplace_back(level, id, message);
    });
    AuditTrail trail(dir.path());
    trail.ensure_key();
    EXPECT_EQ(trail.open(), "missing");
    trail.append("SERVICE_START", Json{{"record", "missing"}});
    trail.append("RESET_DENIED", Json{{"app_error", "Zugriff verweigert \xC3\xBC"}, {"api_error", ""}});
    // The writer hands the lines to the system log after the appends have returned.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lock(mutex);
            if (calls.size() == 2) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    set_system_log_observer({});

    const std::string text = read_file(dir / "audit.jsonl");
    const std::size_t end = text.find("\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(calls, (std::vector<Call>{{SystemLogLevel::information, 1, text.substr(0, end)},
                                        {SystemLogLevel::error, 6, text.substr(end + 2, text.size() - end - 4)}}));
    TrailFold fold;
    fold.feed(text);
    const auto head = read_head(read_file(dir / "audit.head"), read_file(dir / "key.bin"));
    ASSERT_TRUE(std::holds_alternative<AuditHead>(head));
    EXPECT_EQ(std::get<AuditHead>(head), fold.head());
    EXPECT_EQ(AuditTrail(dir.path()).open(), "loaded");
}

}  // namespace
}  // namespace vorn
