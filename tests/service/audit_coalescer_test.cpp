/*
 * Drives AuditCoalescer through admit, which lets a record pass or holds it back, and take_ended,
 * which gives the summaries of what was held back. The first four tests hand both calls a time
 * counted from one start, so an interval of an hour passes without waiting. The last test uses a
 * short interval and the real clock, so that the coalescer's own thread writes the summaries into
 * Written. That thread calls a function pointing into Written, which is why each test declares
 * Written before the coalescer and so destroys it after.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "audit_coalescer.h"
#include "harness.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using Clock = AuditCoalescer::Clock;

// Summaries the coalescer's own thread wrote.
struct Written {
    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> records;
    // The function captures this, so the object must stay in place while a coalescer holds it. It
    // locks because the coalescer's thread can append while the test asks for the size.
    AuditCoalescer::Append append() {
        return [this](const std::string& event, const Json& detail) {
            std::lock_guard lock(mutex);
            records.emplace_back(event, detail);
        };
    }
    std::size_t size() {
        std::lock_guard lock(mutex);
        return records.size();
    }
};

// An origin that counts how often it was asked.
struct Caller {
    RecordOrigin origin;
    int asked = 0;
    // Counting inside the lookup shows which admit calls needed the origin at all, not just what
    // they answered.
    OriginLookup lookup() {
        return [this] {
            ++asked;
            return origin;
        };
    }
};

const Json AI = "AI";
const Json SET_VALUE = "SET_VALUE";

// An interval that never ends on its own during a test: the test moves the clock.
CoalescePolicy hour_long() {
    // Everything but the interval keeps the policy's default.
    CoalescePolicy policy;
    policy.interval = std::chrono::hours(1);
    return policy;
}

TEST(AuditCoalescer, PastTheBurstAnUnprivilegedAccountsRecordsAreCountedInOneSummaryPerInterval) {
    Written written;
    const auto start = Clock::now();
    AuditCoalescer coalescer(hour_long(), written.append());
    Caller nobody{{false, "uid 65534"}};
    int admitted = 0;
    // Each result adds 0 or 1. Calls 1 to 5 pass without a lookup and calls 6 to 10 on the
    // account's own burst, so 90 of the 100 are held back. The 7 of the next loop are held back
    // too, as a new event brings no new burst.
    for (int i = 0; i < 100; ++i) admitted += coalescer.admit("DENY", AI, SET_VALUE, nobody.lookup(), start);
    for (int i = 0; i < 7; ++i) admitted += coalescer.admit("ACCESS_DENIED", Json(), "recovery", nobody.lookup(), start);
    EXPECT_EQ(admitted, 10) << "the interval's first five, and the account's own five";
    EXPECT_EQ(nobody.asked, 102) << "the origin is asked only past the interval's first five";
    EXPECT_TRUE(coalescer.take_ended(start + 59min).empty()) << "the interval has not ended";

    const auto summaries = coalescer.take_ended(start + 61min);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0]["account"], "uid 65534");
    EXPECT_EQ(summaries[0]["coalesced"], 97);
    EXPECT_EQ(summaries[0]["records"],
              (Json::array({Json{{"event", "DENY"}, {"source", "AI"}, {"a", "SET_VALUE"}, {"count", 90}},
                            Json{{"event", "ACCESS_DENIED"}, {"source", nullptr}, {"a", "recovery"}, {"count", 7}}})));
    EXPECT_EQ(summaries[0]["unlisted"], 0);
    EXPECT_TRUE(summaries[0]["since"].is_string());
    EXPECT_TRUE(coalescer.take_ended(start + 61min).empty()) << "each summary is given once";

    // The next interval has a burst of its own.
    admitted = 0;
    // The summary of the first interval was taken at 61 minutes, so these 20 calls open a new one
    // and 10 pass again.
    for (int i = 0; i < 20; ++i) admitted += coalescer.admit("DENY", AI, SET_VALUE, nobody.lookup(), start + 62min);
    EXPECT_EQ(admitted, 10);
    EXPECT_EQ(written.size(), 0u) << "the thread waits for the interval's end";
}

TEST(AuditCoalescer, PrivilegedCallersAndCallersOfNoOriginAreNeverCoalesced) {
    Written written;
    const auto start = Clock::now();
    AuditCoalescer coalescer(hour_long(), written.append());
    Caller root{{true, "uid 0"}};
    int admitted = 0;
    for (int i = 0; i < 1000; ++i) admitted += coalescer.admit("ALLOW", AI, SET_VALUE, root.lookup(), start);
    // With an empty lookup there is no account to count against, so even a flood of denials passes
    // whole.
    for (int i = 0; i < 1000; ++i) admitted += coalescer.admit("DENY", AI, SET_VALUE, OriginLookup{}, start);
    EXPECT_EQ(admitted, 2000);
    EXPECT_TRUE(coalescer.take_ended(start + 61min).empty());
}

TEST(AuditCoalescer, EachAccountHasItsOwnBurstAndSummary) {
    Written written;
    const auto start = Clock::now();
    AuditCoalescer coalescer(hour_long(), written.append());
    Caller nobody{{false, "uid 65534"}};
    Caller alice{{false, "uid 1000"}};
    for (int i = 0; i < 50; ++i) coalescer.admit("DENY", AI, SET_VALUE, nobody.lookup(), start);
    int admitted = 0;
    // The interval's first five went to the other account, so only alice's own five of these eight
    // pass and three are held back.
    for (int i = 0; i < 8; ++i) admitted += coalescer.admit("DENY", AI, SET_VALUE, alice.lookup(), start);
    EXPECT_EQ(admitted, 5) << "alice's own burst, untouched by the flood";
    const auto summaries = coalescer.take_ended(start + 61min);
    ASSERT_EQ(summaries.size(), 2u);
    // The summaries do not come in order of arrival: uid 65534 was held back first, yet stands
    // second.
    EXPECT_EQ(summaries[0]["account"], "uid 1000");
    EXPECT_EQ(summaries[0]["coalesced"], 3);
    EXPECT_EQ(summaries[1]["account"], "uid 65534");
    EXPECT_EQ(summaries[1]["coalesced"], 40);
}

// An action of its own in every request cannot make the summary grow: past the listed kinds
// and bytes, records are only counted.
TEST(AuditCoalescer, KindsPastTheListAreCountedTogether) {
    Written written;
    const auto start = Clock::now();
    AuditCoalescer coalescer(hour_long(), written.append());
    Caller nobody{{false, "uid 65534"}};
    // Actions 0 to 9 pass, so the list begins with action 10 and 1000 records are held back here;
    // the 100 long ones below make it 1100.
    for (int i = 0; i < 1010; ++i) coalescer.admit("DENY", AI, "action " + std::to_string(i), nobody.lookup(), start);
    for (int i = 0; i < 100; ++i) coalescer.admit("DENY", AI, Json(std::string(1000, 'x') + std::to_string(i)), nobody.lookup(), start + 1min);
    const auto summaries = coalescer.take_ended(start + 61min);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0]["coalesced"], 1100);
    EXPECT_EQ(summaries[0]["records"].size(), 16u);
    EXPECT_EQ(summaries[0]["records"][0]["a"], "action 10");
    EXPECT_EQ(summaries[0]["unlisted"], 1100 - 16);
    EXPECT_LT(to_line(summaries[0]).size(), 4096u);
}

TEST(AuditCoalescer, ItsThreadWritesEachSummaryAtTheEndOfItsIntervalAndTheOpenOneAtTheEnd) {
    Written written;
    CoalescePolicy policy;
    policy.interval = 200ms;
    Caller nobody{{false, "uid 65534"}};
    {
        AuditCoalescer coalescer(policy, written.append());
        for (int i = 0; i < 30; ++i) coalescer.admit("DENY", AI, SET_VALUE, nobody.lookup());
        // Waiting for the first summary puts the next 30 calls in a later interval, with a burst
        // of its own.
        ASSERT_TRUE(test::wait_for([&] { return written.size() == 1; }));
        for (int i = 0; i < 30; ++i) coalescer.admit("DENY", AI, SET_VALUE, nobody.lookup());
    }
    ASSERT_GE(written.size(), 2u) << "the interval still open is written as the coalescer ends";
    std::uint64_t coalesced = 0;
    // The coalescer ended with the block above, so the records are read without the lock.
    for (const auto& [event, detail] : written.records) {
        EXPECT_EQ(event, "RECORDS_COALESCED");
        coalesced += detail["coalesced"].get<std::uint64_t>();
    }
    // Each round of 30 lets 10 pass and holds back 20.
    EXPECT_EQ(coalesced, 40u);
}

}  // namespace
}  // namespace vorn
