#pragma once
// The private protocol between the service and a resident Windows PowerShell host: the fixed
// bootstrap the host is started with, and the length-prefixed frames both sides exchange over
// the host's standard input and output, read and written as raw bytes (no code page). All
// integers are little-endian.
//
//   request   "PSQ1" u32 n | u32 id, u32 flags, UTF-8 script            (n bytes)
//   response  "PSR1" u32 n | u32 id, i32 exit code, u32 k, k bytes of standard output,
//                                    u32 m, m bytes of standard error    (n bytes)
//
// Id 0 is the host's hello, sent once it is ready: "ps=VERSION;lang=LANGUAGE MODE;pid=PID".
// A request with PING set runs nothing and is answered with an empty response. A frame with
// another magic or a length past its cap means the stream is out of step: nothing after it can
// be trusted. Used by the service and its stand-in. Pure functions and values; a FrameReader is
// used by one thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::host_protocol {

// Passed with -Command. Each script runs in a runspace of its own, opened while the host waited
// for it, and is answered with the exit code `powershell.exe -Command` would give it: N for
// `exit N`, 1 for an error that ended it, otherwise 0 or 1 from $? of its last statement. Its
// output is formatted as the console host formats it, warnings in standard output as
// "WARNING: ..." lines; each stream is cut at 8 MiB. The text never mentions $input, which
// would make the console host read the whole of standard input as pipeline input.
extern const std::string_view BOOTSTRAP;

inline constexpr std::uint32_t MAX_REQUEST_BODY = 1u << 20;
inline constexpr std::uint32_t MAX_RESPONSE_BODY = 17u << 20;  // two streams of 8 MiB and more
inline constexpr std::uint32_t PING = 1;
inline constexpr std::uint32_t HELLO_ID = 0;

struct Request {
    std::uint32_t id = 0;
    std::uint32_t flags = 0;
    std::string script;
};

struct Response {
    std::uint32_t id = 0;
    std::int32_t exit_code = 0;
    std::string out;
    std::string err;
};

std::string encode_request(const Request& request);
std::string encode_response(const Response& response);

// Collects bytes as they arrive and hands out whole frames of one kind.
class FrameReader {
public:
    // `magic` is "PSQ1" or "PSR1"; bodies longer than `max_body` are refused.
    FrameReader(std::string_view magic, std::uint32_t max_body);

    void feed(std::string_view bytes);

    enum class Status { incomplete, frame, bad };
    // The next frame's body in `body` (status frame); incomplete until more bytes come; bad
    // (with `fault` saying why) for a wrong magic or length, and from then on.
    Status next(std::string& body, std::string& fault);

private:
    std::string magic_;
    std::uint32_t max_body_;
    std::string buffer_;
    bool bad_ = false;
    std::string fault_;
};

// The fields of a body; nothing when it is too short or its lengths do not add up.
std::optional<Request> decode_request(std::string_view body);
std::optional<Response> decode_response(std::string_view body);

}  // namespace vorn::host_protocol
