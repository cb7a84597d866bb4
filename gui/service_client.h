#pragma once
// The console's side of the control protocol: one connection, one request line, one reply line.
// `call` keeps no state and may run on any thread at the same time as other calls.

#include <stdexcept>

#include "console_settings.h"
#include "json_text.h"

namespace vorn {

// Any failure of an exchange with the service: no connection, a wait that ran out, an empty
// reply, or reply bytes that are not UTF-8 JSON.
class CallError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The port is held by a program that the connection table does not attribute to a privileged
// account (or attributes to nobody): it may be an impostor that answers "BLOCKED" while nothing
// is blocked. The text names the listener's owner, for the operator.
class UntrustedService : public CallError {
  public:
    using CallError::CallError;
};

// The request was sent, but no reply data came within the limit: the service may still be
// working on it.
class ReplyTimeout : public CallError {
  public:
    using CallError::CallError;
};

// Sends `payload` to HOST:PORT and returns the parsed reply; nothing is sent unless every
// listener on the port belongs to a privileged account (POSIX: uid 0 or this console's own
// uid; Windows: LocalSystem or an elevated administrator). Connecting, each send and each wait
// for reply data may each last at most `timeout` seconds. Throws CallError (ReplyTimeout when
// the request was sent but no reply came) or UntrustedService.
Json call(const Json& payload, double timeout = STATUS_TIMEOUT);

// As above, with one limit for connecting and sending and another for each wait for reply data.
Json call(const Json& payload, double connect_timeout, double reply_timeout);

}  // namespace vorn
