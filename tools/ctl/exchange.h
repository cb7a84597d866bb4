#pragma once
// One exchange of the control protocol from the client's side: connect to 127.0.0.1:8765, make
// sure the listener is the service, send one request line, read one reply line, all within one
// time limit. Keeps no state; safe to call from any thread.
//
// Any local program may listen on the port while the service is not running, and a fleet tool
// that believes a fake "blocked" would leave a machine open: the program that accepted the
// connection must be the service (service_listener.h).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vorn::ctl {

inline constexpr const char* HOST = "127.0.0.1";
inline constexpr unsigned short PORT = 8765;

struct Exchange {
    enum class Outcome {
        REPLY,        // a reply line came (it may still be empty or not JSON)
        UNREACHABLE,  // nothing accepted the connection
        NO_ANSWER,    // connected, but the listener was not named (a loaded service that has
                      // not accepted yet) or no whole reply came, within the limit
        IMPOSTOR,     // the listener is not owned by an account that may run the service
    };
    Outcome outcome = Outcome::UNREACHABLE;
    std::string reply;    // the reply line without its line end
    std::string problem;  // what went wrong, for the operator, when there is no reply
    std::string note;     // a warning about the service that replied (a demo service), or empty
};

// Sends `line` (a line feed is added) and waits at most `limit` for everything together. With
// `service_pid`, the listener must also be that process (IMPOSTOR otherwise).
Exchange exchange(const std::string& line, std::chrono::milliseconds limit,
                  std::optional<std::uint32_t> service_pid = std::nullopt);

}  // namespace vorn::ctl
