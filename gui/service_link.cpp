/*
 * Runs the blocking exchanges with the service on detached threads and brings their results back
 * to the event thread. Both poll and start_action pass a worker function and a callback to one
 * helper, which queues the callback to the application's event loop. They share an epoch counter:
 * start_action raises it, and a poll compares it at its end with the value it began with. Only the
 * event thread touches this state, so it needs no lock.
 */
#include "service_link.h"

#include <QCoreApplication>
#include <QPointer>
#include <thread>

#include "console_settings.h"
#include "service_client.h"

namespace vorn {
namespace {

// Runs `work` on a detached thread and hands its result to `deliver` on the event thread,
// unless `owner` is gone by then. The worker touches nothing but its own copies.
template <typename Work, typename Deliver>
void _off_the_event_thread(QObject* owner, Work work, Deliver deliver) {
    std::thread([owner = QPointer<QObject>(owner), work = std::move(work),
                 deliver = std::move(deliver)]() mutable {
        auto result = work();
        QObject* loop = QCoreApplication::instance();
        if (loop == nullptr) return;
        // Queued to the application object rather than the owner, which may be destroyed while the
        // worker still runs; the owner is tested only inside the queued call.
        QMetaObject::invokeMethod(
            loop,
            [owner = std::move(owner), deliver = std::move(deliver), result = std::move(result)] {
                if (owner) deliver(result);
            },
            Qt::QueuedConnection);
    }).detach();
}

// The outcome of one action exchange, as the worker saw it.
struct ActionOutcome {
    std::optional<Json> reply;
    QString error;
    bool timed_out = false;
};

}  // namespace

PollOutcome run_poll(double reply_timeout) {
    PollOutcome outcome;
    try {
        // The three specific exceptions derive from CallError, so their handlers must stay ahead
        // of std::exception, or each would end as UNREACHABLE.
        outcome.status = call(Json{{"op", "status"}}, STATUS_TIMEOUT, reply_timeout);
    } catch (const UntrustedService& untrusted) {
        outcome.kind = PollOutcome::Kind::UNTRUSTED;
        outcome.text = QString::fromStdString(untrusted.what());
        return outcome;
    } catch (const ReplyTimeout&) {
        outcome.kind = PollOutcome::Kind::SLOW;
        return outcome;
    } catch (const ListenerUnknown&) {
        // Nothing was sent in this case, but the connection was made, so it counts as a busy
        // service rather than an absent one.
        outcome.kind = PollOutcome::Kind::SLOW;
        return outcome;
    } catch (const std::exception&) {
        outcome.kind = PollOutcome::Kind::UNREACHABLE;
        return outcome;
    }
    if (!outcome.status.is_object()) {
        outcome.kind = PollOutcome::Kind::NOT_AN_OBJECT;
        return outcome;
    }
    outcome.kind = PollOutcome::Kind::REPLY;
    // A missing mode reads as null, which differs from "BLOCKED", so no report is requested.
    if (outcome.status.value("mode", Json()) == "BLOCKED") {
        try {
            const Json reply = call(Json{{"op", "report"}}, STATUS_TIMEOUT, reply_timeout);
            if (reply.is_object() && reply.contains("report")) outcome.report = reply["report"];
        } catch (const std::exception&) {
            // No report to show; the mode is shown all the same.
        }
    }
    return outcome;
}

ServiceLink::ServiceLink(double action_timeout, double poll_reply_timeout, QObject* parent)
    : QObject(parent),
      startup_deadline(std::chrono::steady_clock::now() + STARTUP_GRACE),
      action_timeout_(action_timeout),
      poll_reply_timeout_(poll_reply_timeout) {}

bool ServiceLink::poll(PollDone done, std::function<void()> finished, bool counts_as_seen) {
    if (polling()) return false;
    const unsigned epoch = epoch_;
    running_poll_ = epoch;
    _off_the_event_thread(this, [limit = poll_reply_timeout_] { return run_poll(limit); },
                          [this, epoch, counts_as_seen, done = std::move(done),
                           finished = std::move(finished)](const PollOutcome& outcome) {
                              // A newer poll may own the marker by now: if this one began in epoch
                              // 0, an action raised it to 1 and another poll started, the marker
                              // holds 1 and must stay.
                              if (running_poll_ == epoch) running_poll_.reset();
                              // After an action began, this mode is older than its reply.
                              if (epoch == epoch_) {
                                  if (counts_as_seen && (outcome.kind == PollOutcome::Kind::REPLY ||
                                                         outcome.kind == PollOutcome::Kind::NOT_AN_OBJECT)) {
                                      core_seen = true;
                                  }
                                  done(outcome);
                              }
                              // Runs for an outdated poll too, so a caller that schedules its next
                              // tick here keeps ticking after an action.
                              if (finished) finished();
                          });
    return true;
}

void ServiceLink::start_action(const std::string& op, ActionDone done, ActionFailed failed) {
    // From here polling() is false even while an older poll still runs, so a new poll may start
    // beside it.
    ++epoch_;
    action_op_ = op;
    _off_the_event_thread(
        this,
        [payload = Json{{"op", op}}, limit = action_timeout_] {
            ActionOutcome outcome;
            try {
                outcome.reply = call(payload, limit);
            } catch (const ReplyTimeout& late) {
                outcome.error = QString::fromStdString(late.what());
                outcome.timed_out = true;
            } catch (const std::exception& failure) {
                outcome.error = QString::fromStdString(failure.what());
            }
            return outcome;
        },
        [done = std::move(done), failed = std::move(failed)](const ActionOutcome& outcome) {
            // The reply is set only if call returned, so one exchange leads to either done or
            // failed, not both.
            if (outcome.reply) {
                done(*outcome.reply);
            } else {
                failed(outcome.error, outcome.timed_out);
            }
        });
}

}  // namespace vorn
