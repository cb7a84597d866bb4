#pragma once
// Keeps a flood of one account's routine records out of the audit trail and the system log,
// with a count, as journald's rate limit and syslog's "last message repeated" do. The records
// that any local program can cause at will (DENY, ALLOW, ACCESS_DENIED) are written one by one
// up to a burst per account and interval; past it, an unprivileged account's records are
// counted by event, source and action, and the interval ends in one sealed RECORDS_COALESCED
// record of that account with the counts. A privileged caller's records are never coalesced,
// nor any record of another event: the caller asks only for the records it may coalesce.
//
// The origin of a record costs a read of the connection table, so it is asked for only once the
// interval holds more records than one account may write one by one: below that, no account can
// be past its burst.
//
// Threading: safe to call from any thread. A thread of its own writes each summary when its
// interval ends, through the function given at construction.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "json_text.h"

namespace vorn {

// Who caused a record: the account of the program that sent the request.
struct RecordOrigin {
    bool privileged = false;
    std::string account;  // "uid 65534", "pid 4242 S-1-5-21-...", "unidentified"
};
using OriginLookup = std::function<RecordOrigin()>;

struct CoalescePolicy {
    std::chrono::milliseconds interval{std::chrono::seconds(10)};
    // The first `burst` records of an interval are written without asking their origin; after
    // them, `burst` more of each account. So one account writes at most twice this one by one.
    std::size_t burst = 5;
    // (event, source, action) counts listed in one summary, and the bytes of their sources and
    // actions at most; the rest are counted together.
    std::size_t listed = 16;
    std::size_t listed_bytes = 16 * 1024;
};

class AuditCoalescer {
public:
    using Clock = std::chrono::steady_clock;
    using Append = std::function<void(const std::string& event, const Json& detail)>;

    // `append` writes a summary record; it runs on the coalescer's own thread and may throw.
    AuditCoalescer(CoalescePolicy policy, Append append);
    AuditCoalescer(const AuditCoalescer&) = delete;
    AuditCoalescer& operator=(const AuditCoalescer&) = delete;
    // Writes the summaries still open, then ends the thread.
    ~AuditCoalescer();

    // Whether the next record's origin must be known to decide it: false while the interval
    // holds fewer records than the burst.
    bool origin_needed(Clock::time_point now = Clock::now());

    // Whether the record of `event` (DENY, ALLOW or ACCESS_DENIED), caused by a request with
    // `source` and `action`, is to be written as it is; false when it has been counted for its
    // account's summary instead. `origin` is asked only when origin_needed; without one the
    // record is written.
    bool admit(const std::string& event, const Json& source, const Json& action, const OriginLookup& origin,
               Clock::time_point now = Clock::now());

    // The summaries of the intervals that have ended by `now`, each given once; the thread's
    // work, public for tests that drive the clock.
    std::vector<Json> take_ended(Clock::time_point now);

private:
    struct Counted {
        std::string event;
        Json source;
        Json action;
        std::uint64_t count = 0;
    };
    struct Account {
        std::size_t written = 0;      // one by one in this interval, once its origin was known
        std::vector<Counted> listed;  // at most policy_.listed kinds
        std::size_t listed_bytes = 0;
        std::uint64_t unlisted = 0;   // records of further kinds
        std::uint64_t coalesced = 0;
    };

    // Ends the interval when `now` is past it. REQUIRES: mutex_.
    void roll(Clock::time_point now);
    // Turns the interval's counts into summaries and begins the next one. REQUIRES: mutex_.
    void end_interval(Clock::time_point now);
    Json summary_of(const std::string& account, const Account& counts) const;  // REQUIRES: mutex_
    void write_loop(std::stop_token stop);

    const CoalescePolicy policy_;
    const Append append_;

    std::mutex mutex_;
    std::condition_variable_any wake_;
    Clock::time_point interval_end_;          // guarded by mutex_
    std::string interval_since_;              // guarded by mutex_: when it began, as a record's ts
    bool counting_ = false;                   // guarded by mutex_: a record was coalesced in it
    std::size_t records_in_interval_ = 0;     // guarded by mutex_
    std::map<std::string, Account> accounts_;  // guarded by mutex_: the current interval's
    std::vector<Json> ended_;                  // guarded by mutex_: summaries still to write

    std::jthread writer_;  // last: started when everything else exists
};

// The policy of this service: 10 s and a burst of 5, so that a flood of one account for a
// minute writes at most 7 intervals of 11 records. Tests shorten the interval with VORN_AUDIT_COALESCE_MS;
// only a shorter one is taken.
CoalescePolicy coalesce_policy();

}  // namespace vorn
