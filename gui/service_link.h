#pragma once
// What the console knows of the service and what it is asking of it: the start-up grace, the
// action in flight and the status polls. Every exchange runs on a short-lived detached worker
// thread, so the window keeps painting however long the service takes; the outcome comes back
// through the event loop and is dropped when the link is gone.
//
// Polls run one at a time. An action starts a new epoch: a poll that began before it reports
// nothing when it ends, so an old mode never replaces "WORKING..." or the action's own reply.
//
// Threading: the members and functions are used on the event thread only; the workers touch
// none of them.

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "json_text.h"

namespace vorn {

// What one poll found out.
struct PollOutcome {
    enum class Kind {
        REPLY,          // `status` holds the service's reply, an object
        NOT_AN_OBJECT,  // the service answered with something else
        SLOW,           // the service took the request but sent no reply in time
        UNREACHABLE,    // no connection, or the connection closed without a reply
        UNTRUSTED,      // the port is held by a program that is not the service
    };
    Kind kind = Kind::UNREACHABLE;
    Json status;
    std::optional<Json> report;  // in BLOCKED, the `report` member of a report reply
    QString text;                // for UNTRUSTED, the words that name the listener
};

class ServiceLink : public QObject {
    Q_OBJECT
  public:
    static constexpr std::chrono::seconds STARTUP_GRACE{15};
    // A poll runs off the event thread, so it may wait for its reply longer than a request that
    // holds the window would: a status taken while PowerShell is slow still counts.
    static constexpr double POLL_REPLY_TIMEOUT = 10;

    using PollDone = std::function<void(const PollOutcome&)>;
    using ActionDone = std::function<void(const Json& reply)>;
    // `reply_timed_out`: the request went out but its reply did not come within the limit.
    using ActionFailed = std::function<void(const QString& error, bool reply_timed_out)>;

    ServiceLink(double action_timeout, double poll_reply_timeout, QObject* parent = nullptr);

    // Starts a poll unless one of this epoch is still running. On the event thread, `done` gets
    // its outcome unless an action began meanwhile, and then `finished` runs in every case. A
    // reply sets `core_seen` when `counts_as_seen`. False when nothing started.
    bool poll(PollDone done, std::function<void()> finished = {}, bool counts_as_seen = true);
    bool polling() const { return running_poll_ == epoch_; }

    // Starts `op` (block, recovery or reset) on a worker and begins a new epoch. The caller
    // sets `busy` first.
    void start_action(const std::string& op, ActionDone done, ActionFailed failed);
    const std::string& action_op() const { return action_op_; }
    double action_timeout() const { return action_timeout_; }

    bool in_grace() const { return !core_seen && std::chrono::steady_clock::now() < startup_deadline; }

    bool busy = false;
    std::chrono::steady_clock::time_point startup_deadline;
    bool core_seen = false;

  private:
    double action_timeout_;
    double poll_reply_timeout_;
    std::string action_op_;  // the op of the action in flight, or of the last one
    unsigned epoch_ = 0;
    std::optional<unsigned> running_poll_;  // the epoch of the poll last started, until it ends
};

// One poll as the worker runs it: `status`, and in BLOCKED also `report`, each waiting up to
// `reply_timeout` seconds for its reply.
PollOutcome run_poll(double reply_timeout);

}  // namespace vorn
