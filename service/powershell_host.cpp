/*
 * Keeps one PowerShell process running and trades framed requests and responses with it, one at a
 * time. A reader thread decodes what the process writes and leaves it in a single slot, response_,
 * or records a fault in broken_; mutex_ guards both and arrived_ announces them. exchange sends a
 * request, waits for the slot and empties it, so calls must not overlap. After a timeout or an
 * answer out of step the process is killed and spent returns true.
 */
#include "powershell_host.h"

#include <array>

namespace vorn {

namespace protocol = host_protocol;

PowerShellHost::PowerShellHost(const std::string& program, std::chrono::milliseconds hello_limit)
    : started_(Clock::now()) {
    try {
        process_ = std::make_unique<ResidentProcess>(
            program, std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                              "-Command", std::string(protocol::BOOTSTRAP)});
    } catch (const ProcessStartError& error) {
        throw HostStartError(error.what());
    }
    reader_ = std::thread([this] { read_frames(); });
    std::unique_lock lock(mutex_);
    // Counted from started_, so the time taken to start the process uses up part of hello_limit.
    const bool answered = arrived_.wait_until(lock, started_ + hello_limit, [&] { return response_ || broken_; });
    const auto fail = [&](const std::string& why) {
        // The reader takes mutex_ on its way out, so joining it with the lock held would deadlock.
        // It must be joined here, because a constructor that throws runs no destructor and a
        // joinable std::thread ends the program when destroyed.
        if (lock.owns_lock()) lock.unlock();
        process_->kill();
        reader_.join();
        throw HostStartError(why);
    };
    if (!answered || !response_) {
        fail("the PowerShell host did not come up: " +
             broken_.value_or("no hello within " + std::to_string(hello_limit.count()) + " ms"));
    }
    const protocol::Response hello = std::move(*response_);
    // Empties the slot; read_frames treats a frame that finds it full as a fault.
    response_.reset();
    lock.unlock();
    if (hello.id != protocol::HELLO_ID) fail("the PowerShell host's first frame was no hello");
    hello_ = hello.out;
    // The semicolons on both sides make the whole field match, not a longer value that merely
    // begins the same way.
    if (hello_.find(";lang=FullLanguage;") == std::string::npos) fail("the PowerShell host cannot serve: " + hello_);
}

PowerShellHost::~PowerShellHost() {
    {
        std::lock_guard lock(mutex_);
        killed_ = true;
    }
    // Killed before the join, since the reader leaves its loop only when a read returns 0 or a
    // frame is bad.
    process_->kill();
    if (reader_.joinable()) reader_.join();
}

bool PowerShellHost::spent() const {
    std::lock_guard lock(mutex_);
    return killed_ || broken_.has_value();
}

void PowerShellHost::read_frames() {
    protocol::FrameReader frames("PSR1", protocol::MAX_RESPONSE_BODY);
    std::array<char, 65536> buffer{};
    std::string body;
    std::string fault;
    while (true) {
        const std::size_t got = process_->read(buffer.data(), buffer.size());
        if (got == 0) {
            std::lock_guard lock(mutex_);
            // An earlier fault is kept, as it says more than the end that follows it.
            if (!broken_) broken_ = "the PowerShell host ended";
            arrived_.notify_all();
            return;
        }
        frames.feed(std::string_view(buffer.data(), got));
        // One read may hold several frames or just part of one: take out all complete ones, then
        // read on.
        while (true) {
            const auto status = frames.next(body, fault);
            if (status == protocol::FrameReader::Status::incomplete) break;
            std::optional<protocol::Response> response;
            if (status == protocol::FrameReader::Status::frame) response = protocol::decode_response(body);
            std::lock_guard lock(mutex_);
            if (!response || response_) {
                // Nobody asked for a second answer: out of step as much as a damaged frame.
                broken_ = status == protocol::FrameReader::Status::bad ? "the PowerShell host wrote " + fault
                                                                       : std::string("the PowerShell host wrote a damaged frame");
                arrived_.notify_all();
                process_->kill();
                return;
            }
            response_ = std::move(response);
            arrived_.notify_all();
        }
    }
}

PowerShellHost::Run PowerShellHost::exchange(const protocol::Request& request, Clock::time_point deadline) {
    Run run;
    // Written without the lock, so the reader can store an answer or a fault meanwhile.
    if (!process_->write(protocol::encode_request(request))) {
        std::lock_guard lock(mutex_);
        run.fault = broken_.value_or("the PowerShell host's input is closed");
        return run;
    }
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_until(lock, deadline, [&] { return response_ || broken_; })) {
        // The process cannot be kept after a timeout: its late answer would land in the slot and
        // be taken for the next request's.
        killed_ = true;
        lock.unlock();
        process_->kill();
        run.outcome = Run::Outcome::timed_out;
        return run;
    }
    // The response is looked at before broken_: a host that answers and then ends still yields a
    // finished run, and only the next one fails.
    if (!response_) {
        run.fault = *broken_;
        return run;
    }
    protocol::Response response = std::move(*response_);
    response_.reset();
    // If request 7 gets the answer to 6, the two sides are out of step and no later answer can be
    // matched, so the host is given up.
    if (response.id != request.id) {
        broken_ = "the PowerShell host answered request " + std::to_string(response.id) + " for " +
                  std::to_string(request.id);
        run.fault = *broken_;
        lock.unlock();
        process_->kill();
        return run;
    }
    run.outcome = Run::Outcome::done;
    run.exit_code = response.exit_code;
    run.out = std::move(response.out);
    run.err = std::move(response.err);
    return run;
}

PowerShellHost::Run PowerShellHost::run(const std::string& script, std::chrono::milliseconds limit) {
    // Pings go straight to exchange and are not counted here, though they draw ids from the same
    // sequence.
    ++scripts_run_;
    return exchange(protocol::Request{next_id_++, 0, script}, Clock::now() + limit);
}

bool PowerShellHost::ping(std::chrono::milliseconds limit, std::string& fault) {
    Run run = exchange(protocol::Request{next_id_++, protocol::PING, ""}, Clock::now() + limit);
    if (run.outcome == Run::Outcome::done) return true;
    // A timeout leaves run.fault unset, so the text is supplied here.
    fault = run.outcome == Run::Outcome::timed_out ? "the PowerShell host did not answer a ping" : run.fault;
    return false;
}

}  // namespace vorn
