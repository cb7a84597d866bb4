#pragma once
// The control protocol: one TCP connection on 127.0.0.1:8765 carries one JSON request line and
// gets one JSON reply line. H turns a request into its reply; S accepts connections and reads
// each request line on a pool of I/O threads. A request that waits for nothing is answered right
// there; one that may run PowerShell or wait for the transition lock runs on a request thread.
// So an idle client never holds a thread, and a slow request never delays a status poll.
//
// Threading: S::serve_forever runs the I/O threads (the calling one among them), each with an
// event loop of its own; each connection's handlers run on the thread of the loop it was placed on. Requests run on up to
// MAX_REQUEST_THREADS threads at once. H's members are safe to call from any thread.

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core.h"
#include "io_threads.h"
#include "peer_identity.h"
#include "selftest.h"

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

// Replies a peer does not read stay in the service's memory once the kernel's buffers are full.
// Peers other than administrators may leave at most this many bytes unsent in all; a larger
// reply waits for room before it is written (only a report can be larger than
// SMALL_REPLY_BYTES, and answering it again later changes nothing), and replies up to
// SMALL_REPLY_BYTES need none, so status polls and transitions never wait for it.
inline constexpr std::size_t MAX_UNSENT_REPLY_BYTES = 8 * 1024 * 1024;
inline constexpr std::size_t SMALL_REPLY_BYTES = 4 * 1024;
// A connection that has not taken its whole reply by then is closed: a reply of the console's
// size takes microseconds to read, and a peer that never reads would hold its bytes for good.
inline constexpr std::chrono::seconds REPLY_WRITE_LIMIT{5};
// After its reply, a client that has not closed its end by then is reset.
inline constexpr std::chrono::seconds CLIENT_CLOSE_LIMIT{2};

// Who sent a request: the client's end of the connection as text ("127.0.0.1:40112") and its
// account when the operating system could tell.
struct RequestPeer {
    std::string endpoint;
    std::optional<Peer> identity;
};
// Asked for the operations that lift the isolation, and for an authorization once records of
// its kind come fast enough to be coalesced.
using PeerLookup = std::function<RequestPeer()>;

// Names the owner of the socket with local end `client` and remote end `server`.
using PeerTable = std::function<std::optional<Peer>(const TcpEndpoint& client,
                                                    const TcpEndpoint& server)>;

class H {
public:
    explicit H(Core& core) : core_(core), selftest_(core.data_dir(), PORT) {}
    // The reply line, with its line feed, for the bytes of one request line. recovery, reset and
    // selftest are carried out only for a privileged peer; anyone may block, ask the status or
    // authorize.
    std::string handle(std::string_view request, const PeerLookup& peer) const;
    static std::string bad_request();

    // Takes a reply line once it is known; safe to call from any thread.
    using Reply = std::function<void(std::string line)>;
    // Answers at once what handle() would answer without waiting for PowerShell or the
    // transition lock: status, report, authorize, and malformed and unknown requests. An audited
    // authorization is answered from the audit writer once its record is in the trail. False,
    // with `reply` untouched, for a request that must go through handle() on a request thread.
    bool answer_now(std::string_view request, const PeerLookup& peer, const Reply& reply) const;

private:
    Json dispatch(const Json& request, const PeerLookup& peer) const;
    Core& core_;
    mutable SelfTest selftest_;
};

// At most this many requests of one account run at once, so that however many one account
// sends, the others' requests find a free thread.
inline constexpr std::size_t MAX_REQUESTS_PER_ACCOUNT = MAX_REQUEST_THREADS / 2;

// Threads that run requests: up to MAX_REQUEST_THREADS at once. Requests wait in one line per
// account, in arrival order within it, and the lines take turns, each with at most
// MAX_REQUESTS_PER_ACCOUNT running: a thousand requests queued by the isolated software's
// account delay an operator's request by none of theirs. Safe to call from any thread; the
// destructor waits for the running requests.
class RequestThreads {
public:
    RequestThreads();
    RequestThreads(const RequestThreads&) = delete;
    RequestThreads& operator=(const RequestThreads&) = delete;
    ~RequestThreads();
    // `account` names whose request it is ("uid 0", "unidentified"...).
    void submit(const std::string& account, std::function<void()> request);

private:
    struct Line {
        std::deque<std::function<void()>> waiting;
        std::size_t running = 0;
    };
    void work();
    // The next request that may run, taken from its line, or nothing. REQUIRES: mutex_ held.
    std::optional<std::pair<std::string, std::function<void()>>> next_request();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable all_ended_;
    std::map<std::string, Line> lines_;  // guarded by mutex_
    std::list<std::string> turns_;       // guarded by mutex_: accounts with waiting requests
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
    void on_accepted(const asio::error_code& error, asio::ip::tcp::socket socket, IoThreads::Share share);
    // The oldest connection still reading its request line with nothing unread in its socket is
    // closed; false when there is none.
    // REQUIRES: connections_mutex_ held.
    bool shed_oldest_reader();
    // A connection has its request line (or will never have it): it can no longer be shed.
    // False when it was shed meanwhile.
    bool done_reading(Connection& connection);
    void connection_closed(Connection& connection);
    // Room for `bytes` of unsent reply; when there is none the connection waits in line and is
    // answered again once earlier replies are gone.
    bool reserve_reply(Connection& connection, std::size_t bytes);
    void release_reply(std::size_t bytes);

    H& handler_;
    const PeerTable peer_table_;
    IoThreads io_;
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

    std::mutex replies_mutex_;
    std::size_t unsent_reply_bytes_ = 0;                      // guarded by replies_mutex_
    std::deque<std::weak_ptr<Connection>> waiting_for_room_;  // guarded by replies_mutex_
};

}  // namespace vorn
