#pragma once
// Whether the program that accepted a connection to the service's port is the VORN service. Any
// local program may listen there while the service is down, and a tool that believed its
// "BLOCKED" would leave the machine open, so the console and vorn-ctl ask this before they send
// anything. Only the socket that accepted the caller's own connection counts: a listener on
// another address of the same port (any user may bind [::]:8765 beside the service) changes
// nothing.
//
// Windows (service_listener_windows.cpp): the process that holds the server side of the
// connection is the one the service control manager names as the running service VORN; any user
// may ask the manager, and no access to the service's process or token is needed.
// POSIX (service_listener_posix.cpp): the server side belongs to root. One of the caller's own
// account could be any program of that account, the isolated software included; it is believed
// only when VORN_DEMO=1 says the caller runs an unprivileged demo service, and then the check
// says so in `note`.
//
// Threading: no shared state; safe from any thread.

#include <chrono>
#include <cstdint>
#include <string>

#include "connection_table.h"

namespace vorn {

struct ListenerCheck {
    enum class Verdict {
        SERVICE,       // the VORN service accepted the connection
        STRANGER,      // another program did
        UNIDENTIFIED,  // the connection table never named the server side within the wait
    };
    Verdict verdict = Verdict::UNIDENTIFIED;
    std::string holder;  // who accepted, for the operator: "pid 4242 S-1-5-18", "uid 1000"
    std::string note;    // when believed only as a demo: the warning to give with its replies
};

// `server` and `client` are the two ends of the caller's connected socket. The table names the
// server side once the listener has accepted the connection, so it is asked again for up to
// `wait`.
ListenerCheck check_listener(const TcpEndpoint& server, const TcpEndpoint& client,
                             std::chrono::milliseconds wait);

// Whether process `pid` holds the server side of the caller's connection. A demo or a test that
// started a service of its own talks to that one only, never to another VORN service that holds
// the port. Linux: one of the process's descriptors is that socket (its own account and root can
// see them); Windows: the table names the process.
bool connection_served_by(std::uint32_t pid, const TcpEndpoint& server, const TcpEndpoint& client);

// Windows only (service_listener_windows.cpp): the verdict on the process that the table names
// as holding the server side.
ListenerCheck check_listener_process(const SocketProcess& process);

}  // namespace vorn
