#pragma once
// The control protocol: one TCP connection on 127.0.0.1:8765 carries one JSON request line and
// gets one JSON reply line. H turns a request into its reply; S accepts connections, reads each
// request line on a pool of I/O threads and runs the request on a request thread, so an idle
// client never holds a thread and never delays a status poll.
//
// Threading: S::serve_forever runs IO_THREADS I/O threads (the calling one among them); each
// connection's handlers run one at a time on its own strand. Requests run on up to
// MAX_REQUEST_THREADS threads at once. H::handle is safe to call from any thread.

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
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
// Request threads that always wait for work (started at once), and how long a further one
// waits before it ends.
inline constexpr std::size_t KEPT_REQUEST_THREADS = 4;
inline constexpr std::chrono::seconds REQUEST_THREAD_IDLE_LIMIT{2};
// At this many open connections the oldest one still sending its request line is closed for
// each new one; only when none is left does accepting wait for a connection to end.
inline constexpr std::size_t MAX_OPEN_CONNECTIONS = 1024;
// While another program holds the port, the bind is tried again this often.
inline constexpr std::chrono::seconds BIND_RETRY_PERIOD{1};

// Who sent a request: the client's end of the connection as text ("127.0.0.1:40112") and its
// account when the operating system could tell.
struct RequestPeer {
    std::string endpoint;
    std::optional<Peer> identity;
};
// Asked only for the operations that lift the isolation.
using PeerLookup = std::function<RequestPeer()>;

// Names the owner of the socket with local end `client` and remote end `server`.
using PeerTable = std::function<std::optional<Peer>(const TcpEndpoint& client,
                                                    const TcpEndpoint& server)>;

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

// Threads that run requests: up to MAX_REQUEST_THREADS at once, then requests wait in arrival
// order. Safe to call from any thread; the destructor waits for the running requests.
class RequestThreads {
public:
    RequestThreads();
    RequestThreads(const RequestThreads&) = delete;
    RequestThreads& operator=(const RequestThreads&) = delete;
    ~RequestThreads();
    void submit(std::function<void()> request);

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable all_ended_;
    std::deque<std::function<void()>> waiting_;  // guarded by mutex_
    std::size_t threads_ = 0;                    // guarded by mutex_
    std::size_t idle_ = 0;                       // guarded by mutex_
    bool ending_ = false;                        // guarded by mutex_
};

class Connection;

class S {
public:
    // `peer_table` names who holds a client's socket; tests wrap it to widen the time between
    // a request's arrival and the lookup.
    explicit S(H& handler, PeerTable peer_table = connection_owner);
    // Binds 127.0.0.1:8765 (see claim_address); throws when the port cannot be had.
    void bind();
    // What to do when the port cannot be had: told the error, it may end the holder and return
    // true to have the bind tried again at once (once); otherwise the next try is
    // BIND_RETRY_PERIOD later.
    using PortHeld = std::function<bool(const std::error_code& error)>;
    // Binds 127.0.0.1:8765 now or, while another program holds it, keeps trying from
    // serve_forever's threads and serves from the first success on. True when bound at once.
    bool bind_when_free(PortHeld held);
    // Serves until stop() is called, which in the service program never happens.
    void serve_forever();
    void stop();

private:
    friend class Connection;
    void accept_next();
    // One bind attempt; the acceptor is closed again when it fails.
    std::error_code try_bind();
    // Binds, or tells port_held_ and, unless it asks for another try at once, sets the timer for
    // the next one, which starts accepting once it binds.
    bool bind_or_wait();
    void on_accepted(const asio::error_code& error, asio::ip::tcp::socket socket);
    // The oldest connection still reading its request line is closed; false when there is none.
    // REQUIRES: connections_mutex_ held.
    bool shed_oldest_reader();
    // A connection has its request line (or will never have it): it can no longer be shed.
    // False when it was shed meanwhile.
    bool done_reading(Connection& connection);
    void connection_closed(Connection& connection);

    H& handler_;
    const PeerTable peer_table_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer accept_retry_;
    asio::steady_timer bind_retry_;
    PortHeld port_held_;
    bool bound_ = false;  // bound before serve_forever
    RequestThreads requests_;

    std::mutex connections_mutex_;
    std::size_t open_connections_ = 0;                // guarded by connections_mutex_
    std::list<std::shared_ptr<Connection>> readers_;  // guarded by connections_mutex_; oldest first
    bool accept_paused_ = false;                      // guarded by connections_mutex_
};

}  // namespace vorn
