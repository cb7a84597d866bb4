/*
 * Lends PowerShell processes to callers by moving them out of a table of slots under mutex_, using
 * them unlocked, then putting them back or starting a successor. run() and the keeper's ping
 * borrow a host the same way, so no two threads talk to one process at a time. Starts happen on
 * detached threads that are counted in starters_running_, and changed_ wakes whoever waits for a
 * host, a fault or that count. The first fault is stored in fault_ and never cleared; from then on
 * run() returns nothing and no host goes back into a slot.
 */
#include "powershell_hosts.h"

#include "thread_name.h"

namespace vorn {

PowerShellHosts::PowerShellHosts(HostSettings settings) : settings_(std::move(settings)) {
    for (std::size_t i = 0; i < settings_.urgent_hosts; ++i) slots_.push_back(Slot{PowerShellLane::urgent, nullptr, false, false});
    for (std::size_t i = 0; i < settings_.background_hosts; ++i) slots_.push_back(Slot{PowerShellLane::background, nullptr, false, false});
    {
        // slots_ has its final size before the first starter exists, so the indexes the threads
        // keep stay valid. The keeper comes last, when everything it uses is set up.
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < slots_.size(); ++i) start_slot(i);
    }
    keeper_ = std::jthread([this](std::stop_token stop) { keep_alive(stop); });
}

PowerShellHosts::~PowerShellHosts() {
    // The keeper goes first because it borrows hosts from slots_; a ping under way is waited for.
    // Starters are detached and use this object, so the count has to reach zero before any member
    // is destroyed.
    keeper_.request_stop();
    changed_.notify_all();
    if (keeper_.joinable()) keeper_.join();
    std::unique_lock lock(mutex_);
    closing_ = true;
    changed_.wait(lock, [&] { return starters_running_ == 0; });
    // Runs under way hold their hosts; the owner ends them before it ends this.
    slots_.clear();
}

// REQUIRES: mutex_ held.
void PowerShellHosts::start_slot(std::size_t slot) {
    slots_[slot].starting = true;
    ++starters_running_;
    ++started_;
    std::thread([this, slot] {
        set_current_thread_name("VORN-PowerShell-Host-Start");
        std::unique_ptr<PowerShellHost> host;
        std::optional<std::string> failure;
        try {
            host = std::make_unique<PowerShellHost>(settings_.program, settings_.hello_limit);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        // Before the lock, because fall_back() takes mutex_ itself, and before the count drops,
        // because the destructor may finish once it reads zero.
        if (failure) fall_back(*failure);
        std::lock_guard lock(mutex_);
        if (!fault_ && !closing_) slots_[slot].host = std::move(host);
        slots_[slot].starting = false;
        --starters_running_;
        // Still under mutex_: the destructor needs the mutex to see the count, so it cannot
        // destroy changed_ ahead of this call.
        changed_.notify_all();
    }).detach();
}

void PowerShellHosts::fall_back(const std::string& reason) {
    std::function<void(const std::string&)> tell;
    std::vector<std::unique_ptr<PowerShellHost>> idle;
    {
        std::lock_guard lock(mutex_);
        // Only the first reason counts. A busy slot is empty here, and its borrower drops the host
        // when it finds fault_ set.
        if (fault_) return;
        fault_ = reason;
        for (Slot& slot : slots_) {
            if (!slot.busy && slot.host) idle.push_back(std::move(slot.host));
        }
        if (listener_) {
            // Copied so that it is called without mutex_ and may call back into this object.
            // Marking the fault as told under the lock keeps a concurrent set_fault_listener()
            // from telling it again.
            tell = listener_;
            fault_told_ = true;
        }
    }
    changed_.notify_all();
    idle.clear();  // killed outside the lock
    if (tell) tell(reason);
}

void PowerShellHosts::set_fault_listener(std::function<void(const std::string&)> listener) {
    std::optional<std::string> untold;
    {
        std::lock_guard lock(mutex_);
        listener_ = listener;
        if (listener_ && fault_ && !fault_told_) {
            fault_told_ = true;
            untold = fault_;
        }
    }
    if (untold) listener(*untold);
}

bool PowerShellHosts::fallen_back() const {
    std::lock_guard lock(mutex_);
    return fault_.has_value();
}

std::uint64_t PowerShellHosts::hosts_started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

std::vector<long> PowerShellHosts::host_pids() const {
    std::vector<long> pids;
    std::lock_guard lock(mutex_);
    for (const Slot& slot : slots_) {
        if (slot.host) pids.push_back(slot.host->pid());
    }
    return pids;
}

std::optional<HostRun> PowerShellHosts::run(const std::string& script, std::chrono::milliseconds limit,
                                            PowerShellLane lane) {
    std::size_t taken = 0;
    std::unique_ptr<PowerShellHost> host;
    {
        std::unique_lock lock(mutex_);
        // The fault is tested first, so waiting callers leave at once when the hosts fall back.
        // This wait is not part of `limit`, which is handed to the host only afterwards.
        changed_.wait(lock, [&] {
            if (fault_) return true;
            for (std::size_t i = 0; i < slots_.size(); ++i) {
                if (slots_[i].lane == lane && slots_[i].host && !slots_[i].busy) {
                    taken = i;
                    return true;
                }
            }
            return false;
        });
        if (fault_) return std::nullopt;
        slots_[taken].busy = true;
        host = std::move(slots_[taken].host);
    }
    const PowerShellHost::Run run = host->run(script, limit);
    if (run.outcome == PowerShellHost::Run::Outcome::fault) {
        host.reset();
        {
            // Released before fall_back(), which locks the same mutex.
            std::lock_guard lock(mutex_);
            slots_[taken].busy = false;
        }
        fall_back(run.fault);
        return std::nullopt;
    }
    // With recycle_scripts at 1000, a host whose count reads 999 after this run goes back to its
    // slot, and one that reads 1000 is replaced.
    const bool recycle = run.outcome == PowerShellHost::Run::Outcome::timed_out || host->spent() ||
                         host->scripts_run() >= settings_.recycle_scripts ||
                         PowerShellHost::Clock::now() - host->started() >= settings_.recycle_age;
    if (recycle) host.reset();  // killed and reaped before its successor starts
    {
        std::lock_guard lock(mutex_);
        slots_[taken].busy = false;
        // Another host may have failed during this run. The result is still good and is returned,
        // but the host is not kept.
        if (fault_ || closing_) {
            host.reset();
        } else if (recycle) {
            start_slot(taken);
        } else {
            slots_[taken].host = std::move(host);
        }
    }
    changed_.notify_all();
    // A timeout is returned as a result, not as nothing, so the caller does not run the script a
    // second time.
    return HostRun{run.exit_code, run.outcome == PowerShellHost::Run::Outcome::timed_out, run.out, run.err};
}

void PowerShellHosts::keep_alive(std::stop_token stop) {
    set_current_thread_name("VORN-PowerShell-Host-Ping");
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(mutex_);
            // The predicate is never true, so notifications meant for others do not cut the period
            // short; only the stop request does.
            changed_.wait_for(lock, stop, settings_.ping_period, [] { return false; });
        }
        if (stop.stop_requested()) return;
        // One idle host at a time is taken out for its ping, like a run would take it.
        for (std::size_t i = 0;; ++i) {
            std::unique_ptr<PowerShellHost> host;
            {
                std::lock_guard lock(mutex_);
                if (fault_ || i >= slots_.size()) break;
                if (!slots_[i].host || slots_[i].busy) continue;
                slots_[i].busy = true;
                host = std::move(slots_[i].host);
            }
            std::string fault;
            const bool answered = host->ping(settings_.ping_limit, fault);
            if (!answered) host.reset();
            {
                std::lock_guard lock(mutex_);
                slots_[i].busy = false;
                // fault_ is read again because it may have been set during the ping; the host then
                // dies at the end of this pass.
                if (answered && !fault_) slots_[i].host = std::move(host);
            }
            changed_.notify_all();
            if (!answered) fall_back(fault);
        }
    }
}

}  // namespace vorn
