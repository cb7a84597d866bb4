#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "system_log.h"

namespace vorn {
namespace {

using Call = std::tuple<SystemLogLevel, std::uint32_t, std::string>;

// wine accepts RegisterEventSourceW and ReportEventW but keeps no log: what is handed over is
// seen through the observer, and the real calls must come back for every kind of message.
TEST(SystemLogWindows, EveryLevelAndMessageIsHandedToTheEventLogWithoutFailing) {
    const std::vector<Call> calls = {
        {SystemLogLevel::information, 100, R"({"event": "RECOVERY"})"},
        {SystemLogLevel::warning, 102, "Zugriff verweigert \xE2\x80\x94 \xC3\xBC"},
        {SystemLogLevel::error, 111, std::string(40000, 'x')},
        {SystemLogLevel::error, 112, "bad UTF-8 \xFF"},
    };
    std::vector<Call> observed;
    set_system_log_observer([&](SystemLogLevel level, std::uint32_t id, const std::string& message) {
        observed.emplace_back(level, id, message);
    });
    for (const auto& [level, id, message] : calls) write_system_log(level, id, message);
    set_system_log_observer({});
    write_system_log(SystemLogLevel::information, 100, "unobserved");
    EXPECT_EQ(observed, calls);
    EXPECT_TRUE(flush_system_log(std::chrono::seconds(10))) << "the log's thread handed every message over";
}

}  // namespace
}  // namespace vorn
