/*
 * Decides record by record whether an event is written or only counted, and turns an interval's
 * counts into one summary per account. The first record that admit() holds back wakes the writer
 * thread, which sleeps until the interval ends and then hands the summaries to append_. An overdue
 * interval is closed by whichever call next reaches roll(), a caller's or the thread's, and ended_
 * carries the summaries from there to the thread.
 */
#include "audit_coalescer.h"

#include <algorithm>
#include <charconv>
#include <exception>

#include "audit.h"
#include "data_dir.h"
#include "thread_name.h"

namespace vorn {

AuditCoalescer::AuditCoalescer(CoalescePolicy policy, Append append)
    : policy_(policy),
      append_(std::move(append)),
      interval_end_(Clock::now() + policy.interval),
      interval_since_(AuditTrail::timestamp(std::chrono::system_clock::now())),
      writer_([this](std::stop_token stop) { write_loop(stop); }) {}

// The join waits until write_loop has written its last summaries, so whatever append_ uses must
// outlive this object.
AuditCoalescer::~AuditCoalescer() {
    writer_.request_stop();
    writer_.join();
}

void AuditCoalescer::roll(Clock::time_point now) {
    if (now >= interval_end_) end_interval(now);
}

void AuditCoalescer::end_interval(Clock::time_point now) {
    for (const auto& [account, counts] : accounts_) {
        // An account whose records were all written one by one leaves no summary.
        if (counts.coalesced > 0) ended_.push_back(summary_of(account, counts));
    }
    accounts_.clear();
    records_in_interval_ = 0;
    counting_ = false;
    // Counted from now, not from the old end, so idle time is not made up interval by interval:
    // with 10 s, a call at 37 s closes the interval due at 10 s and the next one ends at 47 s.
    interval_end_ = now + policy_.interval;
    interval_since_ = AuditTrail::timestamp(std::chrono::system_clock::now());
}

bool AuditCoalescer::origin_needed(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    roll(now);
    // Matches the test in admit(), which counts first: with a burst of 5, the sixth record is the
    // first to need an origin. Nothing is reserved here, so another thread's record may come in
    // between.
    return records_in_interval_ >= policy_.burst;
}

bool AuditCoalescer::admit(const std::string& event, const Json& source, const Json& action,
                           const OriginLookup& origin, Clock::time_point now) {
    {
        std::lock_guard lock(mutex_);
        roll(now);
        if (++records_in_interval_ <= policy_.burst || !origin) return true;
    }
    // Outside the lock: reading the connection table takes a while.
    const RecordOrigin who = origin();
    if (who.privileged) return true;
    // The interval may have ended during the lookup; the record then counts against its account in
    // the interval now open.
    std::lock_guard lock(mutex_);
    Account& counts = accounts_[who.account];
    if (counts.written < policy_.burst) {
        ++counts.written;
        return true;
    }
    ++counts.coalesced;
    const auto same = std::find_if(counts.listed.begin(), counts.listed.end(), [&](const Counted& kind) {
        return kind.event == event && kind.source == source && kind.action == action;
    });
    if (same != counts.listed.end()) {
        // Repeats of a listed kind cost no further bytes, so they are still counted by kind once
        // the list is full; only new kinds then go to unlisted. The listed counts and unlisted
        // thus add up to coalesced.
        ++same->count;
    } else if (const std::size_t bytes = to_line(source).size() + to_line(action).size();
               counts.listed.size() < policy_.listed && counts.listed_bytes + bytes <= policy_.listed_bytes) {
        counts.listed.push_back(Counted{event, source, action, 1});
        counts.listed_bytes += bytes;
    } else {
        ++counts.unlisted;
    }
    if (!counting_) {
        counting_ = true;
        wake_.notify_one();
    }
    return false;
}

Json AuditCoalescer::summary_of(const std::string& account, const Account& counts) const {
    Json kinds = Json::array();
    for (const Counted& kind : counts.listed) {
        kinds.push_back(Json{{"event", kind.event}, {"source", kind.source}, {"a", kind.action}, {"count", kind.count}});
    }
    return Json{{"account", account},
                {"since", interval_since_},
                {"coalesced", counts.coalesced},
                {"records", std::move(kinds)},
                {"unlisted", counts.unlisted}};
}

std::vector<Json> AuditCoalescer::take_ended(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    roll(now);
    return std::exchange(ended_, {});
}

void AuditCoalescer::write_loop(std::stop_token stop) {
    set_current_thread_name("vorn-coalesce");
    const auto write = [&](const std::vector<Json>& summaries) {
        for (const Json& summary : summaries) {
            // Caught for each summary, so one failure neither ends the thread nor keeps the others
            // from being tried.
            try {
                append_("RECORDS_COALESCED", summary);
            } catch (const std::exception&) {
                // Reported by the trail's writer, as any record that cannot be written.
            }
        }
    };
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // Nothing to wait for while nothing is counted; else the end of the interval.
            wake_.wait(lock, stop, [&] { return counting_ || !ended_.empty(); });
            // When another call has already closed the interval, its summaries are waiting in
            // ended_ and are written without a further wait.
            if (!stop.stop_requested() && ended_.empty()) {
                // A copy: the wait reads its deadline while the lock is let go.
                const Clock::time_point end = interval_end_;
                wake_.wait_until(lock, stop, end, [] { return false; });
            }
            if (stop.stop_requested()) break;
        }
        write(take_ended(Clock::now()));
    }
    // The interval still open ends with the service.
    std::vector<Json> last;
    {
        std::lock_guard lock(mutex_);
        // Called directly because roll() would leave an interval that is not yet due, and its
        // counts would be lost.
        end_interval(Clock::now());
        last = std::exchange(ended_, {});
    }
    write(last);
}

CoalescePolicy coalesce_policy() {
    CoalescePolicy policy;
    if (const auto value = environment_path("VORN_AUDIT_COALESCE_MS")) {
        const std::string text = value->string();
        long long parsed = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        // The whole text must be a number of at least 1: "2500" gives 2.5 s, "60000" leaves the 10
        // s, and "5s" is ignored.
        if (error == std::errc() && end == text.data() + text.size() && parsed >= 1) {
            policy.interval = std::min(policy.interval, std::chrono::milliseconds(parsed));
        }
    }
    return policy;
}

}  // namespace vorn
