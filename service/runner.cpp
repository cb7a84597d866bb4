#include "runner.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "powershell_hosts.h"
#include "powershell_path.h"
#include "process.h"
#include "text.h"

namespace vorn {
namespace {

const std::string REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// The UTF-8 sequence at text[i]: how many bytes it takes and whether it is valid. An invalid
// one spans the longest start of a valid sequence there (at least one byte), which becomes one
// U+FFFD, as decoders following the Unicode standard's advice do. Overlong forms, surrogates and
// code points above U+10FFFF are invalid.
struct Sequence {
    std::size_t length;
    bool valid;
};

Sequence _utf8_sequence(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) return {1, true};
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {1, false};
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= text.size() || byte(i + k) < low || byte(i + k) > high) return {k, false};
        low = 0x80;
        high = 0xBF;
    }
    return {length, true};
}

// UTF-8 with every invalid sequence replaced by U+FFFD, and CR LF or a lone CR turned into LF.
std::string _decode(std::string_view raw) {
    std::string text;
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        if (raw[i] == '\r') {
            text += '\n';
            i += (i + 1 < raw.size() && raw[i + 1] == '\n') ? 2 : 1;
            continue;
        }
        Sequence sequence = _utf8_sequence(raw, i);
        if (sequence.valid) {
            text.append(raw.substr(i, sequence.length));
        } else {
            text += REPLACEMENT;
        }
        i += sequence.length;
    }
    return text;
}

bool _is_single_quote(std::string_view text, std::size_t i, std::size_t& length) {
    if (text[i] == '\'') {
        length = 1;
        return true;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (i + 2 < text.size() && text[i] == '\xE2' && text[i + 1] == '\x80' &&
        static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
        length = 3;
        return true;
    }
    return false;
}

// A counting semaphore that hands out its slots first come, first served, so a status query's
// sweep waits behind the runs already queued by a block instead of behind every later one.
class ProcessSlots {
public:
    explicit ProcessSlots(std::size_t slots) : free_(slots) {}

    void acquire() {
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = next_ticket_++;
        changed_.wait(lock, [&] { return ticket == serving_ && free_ > 0; });
        ++serving_;
        --free_;
        changed_.notify_all();  // the next ticket may find a free slot too
    }

    void release() {
        {
            std::lock_guard lock(mutex_);
            ++free_;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t free_;             // guarded by mutex_
    std::uint64_t next_ticket_ = 0;  // guarded by mutex_
    std::uint64_t serving_ = 0;      // guarded by mutex_
};

class SlotHeld {
public:
    explicit SlotHeld(ProcessSlots& slots) : slots_(slots) { slots_.acquire(); }
    SlotHeld(const SlotHeld&) = delete;
    SlotHeld& operator=(const SlotHeld&) = delete;
    ~SlotHeld() { slots_.release(); }

private:
    ProcessSlots& slots_;
};

// "60 s", or "1500 ms" for a limit that is no whole number of seconds.
std::string _duration_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

ProcessSlots& _process_slots() {
    static ProcessSlots slots(MAX_POWERSHELL_PROCESSES);
    return slots;
}

// Never destroyed: the hosts end with the service (on Windows their job objects end them; on
// POSIX they leave at the end of their input).
std::atomic<PowerShellHosts*> resident_hosts{nullptr};

// `out` and `err` as UTF-8, which the hosts' frames carry and POSIX programs write.
CommandResult _result(int exit_code, bool timed_out, std::string_view out, std::string_view err,
                      std::chrono::milliseconds limit) {
    CommandResult result{exit_code == 0 && !timed_out, std::string(trim(_decode(out))),
                         std::string(trim(_decode(err)))};
    if (timed_out) {
        if (!result.err.empty()) result.err += '\n';
        result.err += "PowerShell did not finish within " + _duration_text(limit) + " and was stopped.";
    }
    return result;
}

}  // namespace

void start_powershell_hosts() {
    static std::once_flag started;
    std::call_once(started, [] { resident_hosts = new PowerShellHosts(HostSettings{powershell_program()}); });
}

void set_powershell_host_fault_listener(std::function<void(const std::string&)> listener) {
    if (PowerShellHosts* hosts = resident_hosts.load()) hosts->set_fault_listener(std::move(listener));
}

CommandResult _powershell_within(const std::string& script, std::chrono::milliseconds limit) {
    if (PowerShellHosts* hosts = resident_hosts.load()) {
        // A host's frames hold UTF-8 bytes whatever the console's code page.
        if (const auto run = hosts->run(script, limit, current_powershell_lane)) {
            return _result(run->exit_code, run->timed_out, run->out, run->err, limit);
        }
    }
    return _powershell_process(script, limit);
}

bool powershell_hosts_serving() {
    const PowerShellHosts* hosts = resident_hosts.load();
    return hosts && !hosts->fallen_back();
}

CommandResult _powershell_process(const std::string& script, std::chrono::milliseconds limit) {
    ProcessOutput output;
    try {
        const SlotHeld slot(_process_slots());
        output = run_process(powershell_program(),
                             {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                              "-Command", script},
                             limit);
    } catch (const ProcessStartError& error) {
        throw PowerShellError(error.what());
    }
    return _result(output.exit_code, output.timed_out, console_output_text(output.out),
                   console_output_text(output.err), limit);
}

CommandResult _powershell(const std::string& script) {
    return _powershell_within(script, POWERSHELL_TIME_LIMIT);
}

CommandResult _powershell_reporting(const std::string& script) {
    try {
        return _powershell(script);
    } catch (const PowerShellError& error) {
        return CommandResult{false, "", error.what()};
    }
}

std::string ps_quote(std::string_view value) {
    std::string quoted = "'";
    quoted.reserve(value.size() + 2);
    for (std::size_t i = 0; i < value.size();) {
        std::size_t length = 1;
        if (_is_single_quote(value, i, length)) {
            quoted.append(value.substr(i, length));
        }
        quoted.append(value.substr(i, length));
        i += length;
    }
    quoted += '\'';
    return quoted;
}

std::string ps_list(const std::vector<std::string>& values) {
    std::string list = "@(";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) list += ',';
        list += ps_quote(values[i]);
    }
    list += ')';
    return list;
}

}  // namespace vorn
