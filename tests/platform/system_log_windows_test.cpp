#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <tuple>
#include <vector>

#include "system_log.h"
#include "win32.h"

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

// The Event Log takes at most 31,839 characters a string: a longer message is cut there, one
// character earlier when the cut would split a character outside the BMP in two.
TEST(SystemLogWindows, LongMessagesAreCutWholeCharactersFirst) {
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair
    const struct {
        std::string message;
        std::size_t characters;
    } cases[] = {
        {std::string(31839, 'x'), 31839},
        {std::string(40000, 'x'), 31839},
        {std::string(31838, 'x') + emoji + "tail", 31838},
        {std::string(31837, 'x') + emoji + "tail", 31839},
    };
    for (const auto& c : cases) {
        const std::wstring text = platform::event_log_text(c.message);
        EXPECT_EQ(text.size(), c.characters);
        EXPECT_FALSE(IS_HIGH_SURROGATE(text.back())) << c.message.size();
    }
}

// The entry's user is the account a record names as the one that made the request, and only
// that: a SID written anywhere else in the line, or a value that is no SID, gives the service's.
TEST(SystemLogWindows, EntriesNameTheRecordsAccountElseTheServices) {
    const std::string own = win32::own_sid_text();
    ASSERT_TRUE(own.starts_with("S-1-"));
    const struct {
        std::string message;
        std::string user;
    } cases[] = {
        {R"({"ts": "t", "event": "ACCESS_DENIED", "detail": {"op": "reset", "peer": "127.0.0.1:50000", "account": "pid 4242 S-1-5-21-1004336348-1177238915-682003330-1001"}})",
         "S-1-5-21-1004336348-1177238915-682003330-1001"},
        {R"({"ts": "t", "event": "RECORDS_COALESCED", "detail": {"account": "pid 7 S-1-5-18", "count": 3}})", "S-1-5-18"},
        {R"({"ts": "t", "event": "ACCESS_DENIED", "detail": {"op": "reset", "account": "unidentified"}})", own},
        {R"({"ts": "t", "event": "ACCESS_DENIED", "detail": {"account": "pid 1 S-1-not-a-sid"}})", own},
        {R"({"ts": "t", "event": "DENY", "detail": {"a": "x\", \"account\": \"pid 1 S-1-5-18"}})", own},
        {R"({"ts": "t", "event": "BLOCK", "detail": {"nested": {"account": "pid 1 S-1-5-18"}}})", own},
        {R"({"ts": "t", "event": "SERVICE_START", "detail": {"record": "loaded"}})", own},
        {"bind: the port is held", own},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::event_log_user(c.message), c.user) << c.message;
}

}  // namespace
}  // namespace vorn
