#pragma once
// vorn-ctl's logic apart from the network: the command line turned into one request, and a
// reply turned into words and an exit status. Pure functions; safe from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json_text.h"

namespace vorn::ctl {

// Exit statuses: the request was carried out (or the query allowed), the service refused it,
// and the service could not be asked (not reachable, no answer in time, or a wrong command line).
inline constexpr int DONE = 0;
inline constexpr int REFUSED = 1;
inline constexpr int NOT_ASKED = 2;
// selftest only: nothing failed, but some checks cannot be made on this machine.
inline constexpr int NOT_CHECKABLE = 3;
// status and block: the mode is as asked, but the firewall does not apply the rules (a profile
// off, a policy that ignores local rules), or whether it does could not be verified.
inline constexpr int NOT_ENFORCED = 4;

inline constexpr std::chrono::seconds DEFAULT_LIMIT{30};
// A self-test is a dozen PowerShell runs, each of which may take a cold start.
inline constexpr std::chrono::seconds SELFTEST_LIMIT{300};

extern const char* const USAGE;

struct Invocation {
    Json request;
    bool json = false;  // print the reply line as it came
    std::chrono::milliseconds limit = DEFAULT_LIMIT;
    std::optional<std::uint32_t> service_pid;  // only the service of this process is asked
};

// The invocation, or nothing for a command line that is not one (the caller prints USAGE).
std::optional<Invocation> parse_arguments(const std::vector<std::string>& arguments);

struct Outcome {
    std::string text;  // for the operator, ending with a line feed
    int status = REFUSED;
};

// What a reply line means for the request it answers.
Outcome describe(const Json& request, const std::string& reply_line);

}  // namespace vorn::ctl
