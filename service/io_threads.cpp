#include "io_threads.h"

#include <exception>
#include <thread>

namespace vorn {

IoThreads::IoThreads(std::size_t count) {
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) loops_.push_back(std::make_unique<Loop>());
}

IoThreads::Share& IoThreads::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        release();
        count_ = std::exchange(other.count_, nullptr);
    }
    return *this;
}

void IoThreads::Share::release() {
    if (count_) std::exchange(count_, nullptr)->fetch_sub(1);
}

IoThreads::Placement IoThreads::place() {
    // The accepting loop keeps a connection while it has at most two others open: a lone
    // client's previous connection, and the one before it whose client's close is still on its
    // way, are no reason to wake another thread. Past that, its thread is needed for accepting.
    Loop& first = *loops_.front();
    if (loops_.size() == 1 || first.open.load() <= 2) return {first.context, Share(first.open)};
    // Begun at another loop each time, so that loops equally busy take turns.
    const std::size_t others = loops_.size() - 1;
    const std::size_t start = next_.fetch_add(1) % others;
    Loop* least = loops_[1 + start].get();
    for (std::size_t i = 1; i < others; ++i) {
        Loop& loop = *loops_[1 + (start + i) % others];
        if (loop.open.load() < least->open.load()) least = &loop;
    }
    return {least->context, Share(least->open)};
}

void IoThreads::run() {
    const auto run_loop = [](asio::io_context& context) {
        for (;;) {
            try {
                context.run();
                return;
            } catch (const std::exception&) {
                // A failing handler must not stop the server; keep serving.
            }
        }
    };
    std::vector<std::jthread> others;
    for (std::size_t i = 1; i < loops_.size(); ++i) {
        others.emplace_back([&run_loop, &context = loops_[i]->context] { run_loop(context); });
    }
    run_loop(accepting());
}

void IoThreads::stop() {
    for (const auto& loop : loops_) loop->context.stop();
}

}  // namespace vorn
