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

// The connection was accepted by a program that is not the service (or that the connection
// table names not at all): it may be an impostor that answers "BLOCKED" while nothing
// is blocked. The text names the listener's owner, for the operator.
class UntrustedService : public CallError {
  public:
    using CallError::CallError;
};

// The connection table could not name the listener in time (a table read that failed under
// load): nothing was sent, and the service may be busy rather than an impostor.
class ListenerUnknown : public CallError {
  public:
    using CallError::CallError;
};

// The request was sent, but no reply data came within the limit: the service may still be
// working on it.
class ReplyTimeout : public CallError {
  public:
    using CallError::CallError;
};

// Sends `payload` to HOST:PORT and returns the parsed reply; nothing is sent unless the program
// that accepted the connection is the service (service_listener.h). Connecting, each send and each wait
// for reply data may each last at most `timeout` seconds. Throws CallError (ReplyTimeout when
// the request was sent but no reply came; ListenerUnknown when the listener could not be told)
// or UntrustedService.
Json call(const Json& payload, double timeout = STATUS_TIMEOUT);

// As above, with one limit for connecting and sending and another for each wait for reply data.
Json call(const Json& payload, double connect_timeout, double reply_timeout);

}  // namespace vorn
