#pragma once
// The service's I/O threads, each running an event loop of its own. A connection is placed on
// one loop when it is accepted, and all its handlers run on that thread: no handler waits for
// another I/O thread's lock or wakes one. Loops that share one queue among many threads spend
// most of a short request in those wake-ups. The accepting loop keeps a connection while it has
// only a few open, so that a lone client is served by one thread from accept to close; otherwise
// the connection goes to the other loop with the fewest open.
//
// Threading: place() and stop() may be called from any thread; run() once.

#include <asio.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace vorn {

class IoThreads {
public:
    // At least one loop; the first is the accepting one.
    explicit IoThreads(std::size_t count);
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;

    asio::io_context& accepting() { return loops_.front()->context; }

    // A connection's place on a loop, counted until release() or destruction.
    class Share {
    public:
        Share() = default;
        Share(Share&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
        Share& operator=(Share&& other) noexcept;
        ~Share() { release(); }
        void release();

    private:
        friend class IoThreads;
        explicit Share(std::atomic<std::size_t>& count) : count_(&count) { ++*count_; }
        std::atomic<std::size_t>* count_ = nullptr;
    };
    struct Placement {
        asio::io_context& context;
        Share share;
    };
    // The loop for the next connection to be accepted.
    Placement place();

    // Runs every loop until stop(), the calling thread the accepting one. A handler that throws
    // ends no loop.
    void run();
    void stop();

private:
    struct Loop {
        // One thread runs it: Asio then takes no lock for work queued from that thread.
        asio::io_context context{1};
        asio::executor_work_guard<asio::io_context::executor_type> kept{context.get_executor()};
        std::atomic<std::size_t> open{0};  // connections placed here and not yet closed
    };
    std::vector<std::unique_ptr<Loop>> loops_;
    std::atomic<std::size_t> next_{0};  // where the search for the least busy loop begins
};

}  // namespace vorn
