#pragma once
// What the operator sees of the service while a flood runs: a console's status poll once a
// second with the console's 2 s limit, the slowest answer, and the service's peak resident
// memory. Floods run for a few seconds in the suite; VORN_FLOOD_SECONDS sets their length to
// measure the minute.

#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audit_files.h"
#include "harness.h"
#include "isolation.h"
#include "proc_status.h"

namespace vorn::test {

inline std::chrono::seconds flood_duration(std::chrono::seconds fallback) {
    const char* seconds = std::getenv("VORN_FLOOD_SECONDS");
    return seconds ? std::chrono::seconds(std::atoi(seconds)) : fallback;
}

inline std::chrono::duration<double, std::milli> elapsed_since(std::chrono::steady_clock::time_point since) {
    return std::chrono::steady_clock::now() - since;
}

// The audit trail in the data directory `data`: the rotated files oldest first, then
// audit.jsonl. A minute of flood fills more than one file.
inline std::string whole_trail(const std::filesystem::path& data) {
    std::string trail;
    for (const RotatedFile& file : rotated_files(data)) trail += slurp(file.path);
    return trail + slurp(data / "audit.jsonl");
}

class ConsolePolls {
public:
    struct Figures {
        int polls = 0;
        int answered = 0;
        int within_limit = 0;  // answered within the console's 2 s
        std::chrono::duration<double, std::milli> slowest{0};
        long peak_kib = 0;  // the service's peak resident memory (VmHWM)
    };

    explicit ConsolePolls(pid_t service) : service_(service), thread_([this] { poll(); }) {}
    ~ConsolePolls() { stop(); }

    Figures stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
        figures_.peak_kib = proc_status_field(service_, "VmHWM");
        return figures_;
    }

private:
    // Like the console: the next poll a second after the previous one has finished.
    void poll() {
        while (running_) {
            const auto began = std::chrono::steady_clock::now();
            // Waited for past the console's limit, so that a slow answer is told from none.
            const std::string reply = exchange("{\"op\": \"status\"}\n", std::chrono::seconds(10));
            const auto took = elapsed_since(began);
            ++figures_.polls;
            const bool ok = reply.starts_with("{\"ok\": true");
            figures_.answered += ok;
            figures_.within_limit += ok && took <= std::chrono::seconds(2);
            figures_.slowest = std::max(figures_.slowest, took);
            for (int i = 0; i < 10 && running_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    const pid_t service_;
    std::atomic<bool> running_{true};
    Figures figures_;  // the polling thread's until it has ended
    std::thread thread_;
};

// Everything the service sends to a private /dev/log (this test's mount namespace), read as it
// comes in by a thread of its own until stop().
class SystemLogReader {
public:
    SystemLogReader() : log_(capture_system_log()), thread_([this] { read(); }) {}
    ~SystemLogReader() { stop(); }

    std::vector<std::string> stop() {
        reading_ = false;
        if (thread_.joinable()) thread_.join();
        if (log_ >= 0) ::close(std::exchange(log_, -1));
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    void read() {
        while (reading_) {
            pollfd waiting{log_, POLLIN, 0};
            ::poll(&waiting, 1, 100);
            auto messages = system_log_messages(log_);
            std::lock_guard lock(mutex_);
            for (auto& message : messages) messages_.push_back(std::move(message));
        }
    }

    int log_;
    std::atomic<bool> reading_{true};
    std::mutex mutex_;
    std::vector<std::string> messages_;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace vorn::test
