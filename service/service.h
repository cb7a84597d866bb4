#pragma once
// The control protocol: one TCP connection on 127.0.0.1:8765 carries one JSON request line and
// gets one JSON reply line. H turns a request into its reply; S accepts connections, reads each
// request line on its I/O thread and runs the request on a thread of its own, so an idle client
// never holds a thread and never delays a status poll.
//
// Threading: S::serve_forever runs the I/O on the calling thread; requests run on up to
// MAX_REQUEST_THREADS threads at once. H::handle is safe to call from any thread.

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core.h"
#include "peer_identity.h"

namespace vorn {

inline constexpr unsigned short PORT = 8765;
inline constexpr std::size_t MAX_REQUEST_BYTES = 64 * 1024;
inline constexpr std::chrono::seconds REQUEST_READ_LIMIT{10};
inline constexpr std::size_t MAX_REQUEST_THREADS = 64;
inline constexpr std::size_t MAX_OPEN_CONNECTIONS = 1024;

// Who sent a request: the client's end of the connection as text ("127.0.0.1:40112") and its
// account when the operating system could tell.
struct RequestPeer {
    std::string endpoint;
    std::optional<Peer> identity;
};
// Asked only for the operations that lift the isolation.
using PeerLookup = std::function<RequestPeer()>;

class H {
public:
    explicit H(Core& core) : core_(core) {}
    // The reply line, with its line feed, for the bytes of one request line. recovery and reset
    // are carried out only for a privileged peer; anyone may block, ask the status or authorize.
    std::string handle(std::string_view request, const PeerLookup& peer) const;
    static std::string bad_request();

private:
    Json dispatch(const Json& request, const PeerLookup& peer) const;
    Core& core_;
};

class S {
public:
    explicit S(H& handler);
    // Binds 127.0.0.1:8765 with address reuse; throws when the port cannot be had.
    void bind();
    // Serves until the process ends.
    void serve_forever();

private:
    friend class Connection;
    void accept_next();
    void submit(std::function<void()> request);
    void run_requests(std::function<void()> first);
    void connection_closed();

    H& handler_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer accept_retry_;
    std::size_t open_connections_ = 0;  // I/O thread only
    bool accept_paused_ = false;        // I/O thread only

    std::mutex requests_mutex_;
    std::size_t request_threads_ = 0;                // guarded by requests_mutex_
    std::deque<std::function<void()>> waiting_;      // guarded by requests_mutex_
};

}  // namespace vorn
