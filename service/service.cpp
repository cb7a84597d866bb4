#include "service.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "heap.h"
#include "listen_socket.h"
#include "process.h"
#include "thread_name.h"
#include "unread_bytes.h"

namespace vorn {
namespace {

// ok only when every check passed; a check that cannot be made here is no pass. The counts go
// to the audit trail, where a self-test on a fleet machine is seen.
Json selftest_reply(const std::vector<CheckResult>& results, Core& core) {
    Json checks = Json::array();
    int passed = 0, failed = 0, not_checkable = 0;
    for (const CheckResult& result : results) {
        checks.push_back(to_json(result));
        (result.state == CheckState::ok ? passed : result.state == CheckState::failed ? failed : not_checkable) += 1;
    }
    core.audit("SELFTEST", Json{{"passed", passed}, {"failed", failed}, {"not_checkable", not_checkable}});
    return Json{{"ok", failed == 0 && not_checkable == 0}, {"checks", checks}};
}

}  // namespace

std::string H::bad_request() { return to_line(Json{{"ok", false}, {"error", "BAD_REQUEST"}}) + "\n"; }

std::string H::handle(std::string_view request, const PeerLookup& peer) const {
    try {
        const auto parsed = parse_json(request);
        if (!parsed || !parsed->is_object()) return bad_request();
        return to_line(dispatch(*parsed, peer)) + "\n";
    } catch (const std::exception&) {
        return bad_request();
    }
}

namespace {

Json member_or(const Json& request, const char* name, Json fallback) {
    return request.contains(name) ? request[name] : std::move(fallback);
}

Json with_ok(bool ok, const Json& rest) {
    Json reply{{"ok", ok}};
    reply.update(rest);
    return reply;
}

Json authorization_reply(const std::pair<bool, std::string>& decision) {
    return Json{{"ok", true}, {"allowed", decision.first}, {"reason", decision.second}};
}

const Json UNKNOWN_REPLY = Json{{"ok", false}, {"error", "UNKNOWN"}};

RecordOrigin origin_of(const RequestPeer& who) {
    if (!who.identity) return RecordOrigin{false, "unidentified"};
    return RecordOrigin{who.identity->privileged, who.identity->account};
}

// The last marker names the latest query of whichever program asked, another account's too:
// only an administrator's program reads it, any other peer sees the marker of a service that
// has had no query. While it is "NONE" nobody needs to be looked up.
Json status_seen_by(Json status, const PeerLookup& peer) {
    if (status["last"] == "NONE") return status;
    const RequestPeer who = peer();
    if (!who.identity || !who.identity->privileged) status["last"] = "NONE";
    return status;
}

}  // namespace

bool H::answer_now(std::string_view request, const PeerLookup& peer, const Reply& reply) const {
    std::string line;
    try {
        const auto parsed = parse_json(request);
        if (!parsed || !parsed->is_object()) {
            line = bad_request();
        } else {
            const Json& query = *parsed;
            const Json op = member_or(query, "op", Json());
            if (op == "authorize") {
                core_.authorize_then(member_or(query, "source", "AI"), member_or(query, "action", ""),
                                     member_or(query, "value", nullptr), [&] { return origin_of(peer()); },
                                     [reply](std::pair<bool, std::string> decision, std::exception_ptr failure) {
                                         reply(failure ? bad_request() : to_line(authorization_reply(decision)) + "\n");
                                     });
                return true;
            }
            // The transitions wait for the transition lock and may run PowerShell, and so does the
            // self-test; what is left (status, report, unknown operations) waits for nothing. An
            // I/O thread held up would hold up every connection of its loop, accepting included.
            if (op == "block" || op == "recovery" || op == "reset" || op == "selftest") return false;
            line = to_line(dispatch(query, peer)) + "\n";
        }
    } catch (const std::exception&) {
        line = bad_request();
    }
    reply(std::move(line));
    return true;
}

Json H::dispatch(const Json& request, const PeerLookup& peer) const {
    const Json op = request.contains("op") ? request["op"] : Json();
    if (op == "recovery" || op == "reset" || op == "selftest") {
        // Any local program may connect, the AI software this isolation is against included:
        // only an administrator's program may take the steps out of it, or make the service
        // act on the firewall for a self-test.
        const RequestPeer who = peer();
        if (!who.identity || !who.identity->privileged) {
            core_.audit_routine("ACCESS_DENIED",
                                Json{{"op", op}, {"peer", who.endpoint}, {"account", origin_of(who).account}},
                                Json(), op, [&] { return origin_of(who); });
            return Json{{"ok", false},
                        {"error", "FORBIDDEN"},
                        {"message", op == "selftest" ? "The self-test requires an administrator."
                                                     : "Recovery and reset require an administrator."}};
        }
    }
    if (op == "status") return with_ok(true, status_seen_by(core_.status(), peer));
    if (op == "block") return with_ok(true, status_seen_by(core_.block(), peer));
    if (op == "recovery") {
        const bool done = core_.recovery();
        return with_ok(done, core_.status());
    }
    if (op == "reset") {
        const bool done = core_.reset();
        return with_ok(done, core_.status());
    }
    if (op == "report") {
        // The report's paths, endpoints and error texts are other users' and the enterprise's:
        // only an administrator's program reads them, everyone else gets the counts.
        const RequestPeer who = peer();
        const bool privileged = who.identity && who.identity->privileged;
        const bool full = request.contains("full") && request["full"] == true;
        if (full && !privileged) {
            return Json{{"ok", false},
                        {"error", "FORBIDDEN"},
                        {"message", "The full report requires an administrator."}};
        }
        using View = BlockReport::View;
        Json reply{{"ok", true},
                   {"report", core_.report(!privileged ? View::COUNTS : full ? View::FULL : View::BOUNDED)}};
        if (!core_.started()) reply["starting"] = true;
        return reply;
    }
    if (op == "selftest") return selftest_reply(selftest_.run(), core_);
    if (op == "authorize") {
        return authorization_reply(core_.authorize(member_or(request, "source", "AI"), member_or(request, "action", ""),
                                                   member_or(request, "value", nullptr),
                                                   [&] { return origin_of(peer()); }));
    }
    return UNKNOWN_REPLY;
}

namespace {

// Enough I/O threads to accept, read and write for many clients at once; more than a few only
// add switching, since each one's work is short.
std::size_t io_thread_count() {
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
}

}  // namespace

RequestThreads::RequestThreads() {
    // Before the server's first threads start: the request and I/O threads share two heaps.
    limit_heap_arenas();
    std::lock_guard lock(mutex_);
    for (; threads_ < KEPT_REQUEST_THREADS; ++threads_) std::thread([this] { work(); }).detach();
}

RequestThreads::~RequestThreads() {
    std::unique_lock lock(mutex_);
    ending_ = true;
    wake_.notify_all();
    all_ended_.wait(lock, [&] { return threads_ == 0; });
}

void RequestThreads::submit(const std::string& account, std::function<void()> request) {
    std::lock_guard lock(mutex_);
    Line& line = lines_[account];
    if (line.waiting.empty()) turns_.push_back(account);
    line.waiting.push_back(std::move(request));
    if (line.running >= MAX_REQUESTS_PER_ACCOUNT) return;  // taken when one of its own ends
    // An idle thread takes one request; a burst that outnumbers them gets threads of its own,
    // or it would wait behind requests that may wait for a block.
    std::size_t runnable = 0;
    for (const std::string& waiting : turns_) {
        if (const Line& other = lines_[waiting]; other.running < MAX_REQUESTS_PER_ACCOUNT) runnable += other.waiting.size();
    }
    if (runnable <= idle_) {
        wake_.notify_one();
    } else if (threads_ < MAX_REQUEST_THREADS) {
        ++threads_;
        std::thread([this] { work(); }).detach();
    }
}

std::optional<std::pair<std::string, std::function<void()>>> RequestThreads::next_request() {
    for (auto turn = turns_.begin(); turn != turns_.end(); ++turn) {
        Line& line = lines_[*turn];
        if (line.running >= MAX_REQUESTS_PER_ACCOUNT) continue;
        std::pair<std::string, std::function<void()>> next{*turn, std::move(line.waiting.front())};
        line.waiting.pop_front();
        ++line.running;
        // Its next request comes after every other account's.
        if (line.waiting.empty()) {
            turns_.erase(turn);
        } else {
            turns_.splice(turns_.end(), turns_, turn);
        }
        return next;
    }
    return std::nullopt;
}

void RequestThreads::work() {
    set_current_thread_name("VORN-Request");
    std::unique_lock lock(mutex_);
    for (;;) {
        if (auto next = next_request()) {
            lock.unlock();
            next->second();
            next->second = nullptr;  // what the request holds goes before the lock is taken again
            lock.lock();
            Line& line = lines_[next->first];
            --line.running;
            if (line.running == 0 && line.waiting.empty()) lines_.erase(next->first);
            continue;
        }
        if (ending_) break;
        ++idle_;
        const bool woken = wake_.wait_for(lock, REQUEST_THREAD_IDLE_LIMIT, [&] {
            return ending_ || std::any_of(turns_.begin(), turns_.end(), [&](const std::string& account) {
                       return lines_[account].running < MAX_REQUESTS_PER_ACCOUNT;
                   });
        });
        --idle_;
        if (!woken && threads_ > KEPT_REQUEST_THREADS) break;
    }
    --threads_;
    // Notified under the lock: the destructor, which may free this object as soon as it sees
    // the count, can only look once this thread has let go of the lock and touches it no more.
    all_ended_.notify_all();
}

// One accepted connection: read the request line under the limits, hand it to a request thread,
// write the reply, then wait for the client to close. Every handler runs on the I/O thread of the
// socket's loop.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(S& server, asio::ip::tcp::socket socket, IoThreads::Share share)
        : server_(server),
          socket_(std::move(socket)),
          share_(std::move(share)),
          native_socket_(static_cast<std::uintptr_t>(socket_.native_handle())),
          timer_(socket_.get_executor()) {
        asio::error_code remote_error, local_error;
        const auto remote = socket_.remote_endpoint(remote_error);
        const auto local = socket_.local_endpoint(local_error);
        // An end that cannot be read stays empty, and such a peer is never identified.
        if (!remote_error) client_ = TcpEndpoint{remote.address().to_string(), remote.port()};
        if (!local_error) server_end_ = TcpEndpoint{local.address().to_string(), local.port()};
    }

    // Called on the accepting loop's thread.
    void start() {
        if (&asio::query(socket_.get_executor(), asio::execution::context) == &server_.io_.accepting()) return begin();
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->begin(); });
    }

    // Closes a connection that the server gave up while it was still reading, unless its whole
    // line has come after all. A read may already have taken the bytes out of the socket (a
    // speculative read, or an overlapped receive on Windows) with its completion still on the way
    // here: the read is ended instead, and its completion, with or without bytes, decides.
    void shed() {
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            if (self->line_taken_) return;
            self->shed_ = true;
            asio::error_code ignored;
            self->socket_.cancel(ignored);
        });
    }

private:
    friend class S;

    // Looked up while the connection is open, so the client's socket is still in the table.
    // The table names whoever holds the address pair now: the answer counts only if this
    // connection still holds the pair after the lookup, so that it cannot have passed to a new
    // connection meanwhile.
    RequestPeer peer() const {
        RequestPeer who{client_.address + ":" + std::to_string(client_.port), std::nullopt};
        if (client_.address.empty() || server_end_.address.empty()) return who;
        std::optional<Peer> owner = server_.peer_table_(client_, server_end_);
        if (owner && socket_still_connected(native_socket_)) {
            who.identity = std::move(owner);
        }
        // Read by write_reply, on the I/O thread, after the request that asked has ended.
        privileged_peer_ = who.identity && who.identity->privileged;
        return who;
    }

    // Whose line the request waits in. Only the order of requests rests on it, never a right:
    // the request looks its peer up afresh where that matters. The lookup costs microseconds.
    std::string account_for_turns() const {
        if (client_.address.empty() || server_end_.address.empty()) return "unidentified";
        const std::optional<SocketOwner> owner = connection_owner(client_, server_end_);
        return owner ? owner->account : "unidentified";
    }

    // Answers the request line again, now that there is room for its reply.
    void answer_again() {
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            if (self->closed_) return;
            self->write_reply(self->server_.handler_.handle(self->line_, [&self] { return self->peer(); }));
        });
    }

    void begin() {
        timer_.expires_after(REQUEST_READ_LIMIT);
        timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
            if (!error && !self->line_taken_) self->finish_reading(H::bad_request());
        });
        // The request line has usually come with the connection: taken at once, it is answered
        // before the next connection is placed, and waited for only when it has not come yet.
        asio::error_code error;
        socket_.non_blocking(true, error);
        const std::size_t n = error ? 0 : socket_.read_some(asio::buffer(chunk_), error);
        if (error == asio::error::would_block) return read_more();
        on_read(error, n);
    }

    void read_more() {
        socket_.async_read_some(asio::buffer(chunk_),
                                [self = shared_from_this()](const asio::error_code& error, std::size_t n) {
                                    self->on_read(error, n);
                                });
    }

    void on_read(const asio::error_code& error, std::size_t n) {
        if (line_taken_) return;
        const std::size_t scanned = line_.size();
        line_.append(chunk_.data(), n);
        if (const auto end = line_.find('\n', scanned); end != std::string::npos) {
            line_.resize(end + 1);  // anything after the first line is not read
            take_line();
        } else if (line_.size() > MAX_REQUEST_BYTES) {
            finish_reading(H::bad_request());
        } else if (error == asio::error::eof) {
            client_ended_ = true;
            take_line();
        } else if (shed_ && !has_unread_bytes(native_socket_)) {
            line_taken_ = true;  // given up with no whole line sent: reset unanswered
            reset();
        } else if (error && !(shed_ && error == asio::error::operation_aborted)) {
            line_taken_ = true;  // the peer is gone: nobody to answer
            close();
        } else {
            read_more();
        }
    }

    void take_line() {
        line_taken_ = true;
        timer_.cancel();
        // Shed or not, a connection whose whole line came is answered.
        server_.done_reading(*this);
        // Written at once when the answer comes on this I/O thread, queued to it from elsewhere.
        const H::Reply reply = [self = shared_from_this()](std::string line) {
            asio::dispatch(self->socket_.get_executor(), [self, line = std::move(line)]() mutable {
                self->write_reply(std::move(line));
            });
        };
        if (server_.handler_.answer_now(line_, [this] { return peer(); }, reply)) return;
        server_.requests_.submit(account_for_turns(), [self = shared_from_this(), reply] {
            reply(self->server_.handler_.handle(self->line_, [&self] { return self->peer(); }));
        });
    }

    void finish_reading(std::string reply) {
        line_taken_ = true;
        timer_.cancel();
        if (!server_.done_reading(*this)) return reset();
        asio::error_code ignored;
        socket_.cancel(ignored);
        write_reply(std::move(reply));
    }

    void write_reply(std::string reply) {
        if (closed_) return;
        if (reply.size() > SMALL_REPLY_BYTES && !privileged_peer_) {
            if (!server_.reserve_reply(*this, reply.size())) return;
            reserved_ = reply.size();
        }
        reply_ = std::move(reply);
        timer_.expires_after(REPLY_WRITE_LIMIT);
        timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
            if (!error) self->reset();
        });
        asio::async_write(socket_, asio::buffer(reply_),
                          [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                              self->release_reply();
                              if (error) return self->close();
                              self->await_client_close();
                          });
    }

    void release_reply() {
        std::string().swap(reply_);
        if (reserved_ == 0) return;
        server_.release_reply(std::exchange(reserved_, 0));
    }

    // The end that closes first waits out TIME_WAIT, which holds the address pair: the client
    // closes first, so that no connection of the service's port is left waiting, and a restarted
    // service gets its port with exclusive use at once. What the client sends meanwhile is read
    // and dropped (closing with unread input would reset the connection, which can destroy the
    // reply before the client reads it). A client still there after the limit is reset.
    void await_client_close() {
        if (client_ended_) return close();
        timer_.expires_after(CLIENT_CLOSE_LIMIT);
        timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
            if (!error) self->reset();
        });
        drain();
    }

    void drain() {
        socket_.async_read_some(asio::buffer(chunk_),
                                [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                                    if (error) return self->close();
                                    self->drain();
                                });
    }

    // Closed without the client's end of stream: an abortive close leaves no TIME_WAIT behind,
    // and a client that kept the connection past a limit has nothing more coming.
    void reset() {
        asio::error_code ignored;
        socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        close();
    }

    void close() {
        if (closed_) return;
        closed_ = true;
        asio::error_code ignored;
        timer_.cancel();
        socket_.close(ignored);
        share_.release();
        server_.connection_closed(*this);
        // A write cut short ends here; its completion finds nothing left to release.
        release_reply();
    }

    S& server_;
    asio::ip::tcp::socket socket_;
    IoThreads::Share share_;  // I/O thread only: released when closed
    const std::uintptr_t native_socket_;  // open until close(), which no request outlives
    asio::steady_timer timer_;
    std::array<char, 4096> chunk_{};
    std::string line_;
    std::string reply_;
    TcpEndpoint client_;
    TcpEndpoint server_end_;
    bool line_taken_ = false;    // I/O thread only
    bool shed_ = false;          // I/O thread only: given up by the server while reading
    bool client_ended_ = false;  // I/O thread only: the client's end of stream has come
    bool closed_ = false;        // I/O thread only
    std::size_t reserved_ = 0;   // I/O thread only: this reply's room among the unsent bytes
    // Set by peer() in the request, read by write_reply after it.
    mutable std::atomic<bool> privileged_peer_{false};
    // Guarded by the server's connections_mutex_:
    bool counted_ = true;  // among the server's open connections
    std::list<std::shared_ptr<Connection>>::iterator reader_entry_;
    bool reading_ = false;  // reader_entry_ is valid
};

S::S(H& handler, PeerTable peer_table)
    : handler_(handler),
      peer_table_(std::move(peer_table)),
      io_(io_thread_count()),
      acceptor_(io_.accepting()),
      accept_retry_(io_.accepting()),
      bind_retry_(io_.accepting()) {}

std::error_code S::try_bind() {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), PORT);
    asio::error_code error;
    acceptor_.open(endpoint.protocol(), error);
    if (error) return error;
    // Asio opens sockets inheritable; a PowerShell child holding this one would keep the port
    // bound after the service ended, and a restart could not listen.
    keep_from_children(static_cast<std::intptr_t>(acceptor_.native_handle()));
    error = claim_address(static_cast<std::uintptr_t>(acceptor_.native_handle()));
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        asio::error_code ignored;
        acceptor_.close(ignored);
    }
    return error;
}

void S::bind() {
    if (const std::error_code error = try_bind()) throw std::system_error(error, "bind 127.0.0.1:8765");
    bound_ = true;
}

bool S::bind_when_free(PortHeld held) {
    port_held_ = std::move(held);
    return bound_ = bind_or_wait();
}

bool S::bind_or_wait() {
    // At most one try again at once: a holder that lingers is waited for like any other.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::error_code error = try_bind();
        if (!error) return true;
        if (!port_held_(error)) break;
    }
    // The timer is the io context's work until the port is had, so serving goes on meanwhile.
    bind_retry_.expires_after(BIND_RETRY_PERIOD);
    bind_retry_.async_wait([this](const asio::error_code& error) {
        if (!error && bind_or_wait()) accept_next();
    });
    return false;
}

void S::serve_forever() {
    if (bound_) accept_next();
    io_.run();
}

void S::stop() { io_.stop(); }

void S::accept_next() {
    {
        std::lock_guard lock(connections_mutex_);
        if (open_connections_ >= MAX_OPEN_CONNECTIONS && readers_.empty()) {
            accept_paused_ = true;  // the kernel's backlog holds the rest until a connection closes
            return;
        }
    }
    IoThreads::Placement placement = io_.place();
    acceptor_.async_accept(placement.context, [this, share = std::move(placement.share)](
                                                  const asio::error_code& error, asio::ip::tcp::socket socket) mutable {
        on_accepted(error, std::move(socket), std::move(share));
    });
}

void S::on_accepted(const asio::error_code& error, asio::ip::tcp::socket socket, IoThreads::Share share) {
    if (error) {
        // Out of descriptors: give up the oldest connection still reading, whose descriptor is
        // free once it has closed. Otherwise a transient failure: try again shortly instead of
        // spinning.
        bool shed = false;
        if (error == asio::error::no_descriptors) {
            std::lock_guard lock(connections_mutex_);
            shed = shed_oldest_reader();
        }
        accept_retry_.expires_after(std::chrono::milliseconds(shed ? 1 : 50));
        accept_retry_.async_wait([this](const asio::error_code&) { accept_next(); });
        return;
    }
    keep_from_children(static_cast<std::intptr_t>(socket.native_handle()));
    auto connection = std::make_shared<Connection>(*this, std::move(socket), std::move(share));
    {
        std::lock_guard lock(connections_mutex_);
        // Made room for before the new connection joins the readers, so it is never the one shed.
        if (open_connections_ >= MAX_OPEN_CONNECTIONS) shed_oldest_reader();
        ++open_connections_;
        connection->reader_entry_ = readers_.insert(readers_.end(), connection);
        connection->reading_ = true;
    }
    connection->start();
    accept_next();
}

bool S::shed_oldest_reader() {
    // A reader with bytes in its socket may have sent its whole line already, which the I/O
    // threads are about to read: it is answered, never shed.
    const auto idle = std::find_if(readers_.begin(), readers_.end(), [](const std::shared_ptr<Connection>& reader) {
        return !has_unread_bytes(reader->native_socket_);
    });
    if (idle == readers_.end()) return false;
    std::shared_ptr<Connection> oldest = std::move(*idle);
    readers_.erase(idle);
    oldest->reading_ = false;
    oldest->counted_ = false;
    --open_connections_;
    oldest->shed();
    return true;
}

bool S::done_reading(Connection& connection) {
    std::lock_guard lock(connections_mutex_);
    if (!connection.counted_) return false;
    if (connection.reading_) {
        readers_.erase(connection.reader_entry_);
        connection.reading_ = false;
    }
    return true;
}

bool S::reserve_reply(Connection& connection, std::size_t bytes) {
    std::lock_guard lock(replies_mutex_);
    // With nothing else unsent even a reply larger than the whole room goes.
    if (unsent_reply_bytes_ == 0 || unsent_reply_bytes_ + bytes <= MAX_UNSENT_REPLY_BYTES) {
        unsent_reply_bytes_ += bytes;
        return true;
    }
    waiting_for_room_.push_back(connection.weak_from_this());
    return false;
}

void S::release_reply(std::size_t bytes) {
    std::vector<std::shared_ptr<Connection>> next;
    {
        std::lock_guard lock(replies_mutex_);
        unsent_reply_bytes_ -= bytes;
        // Those waiting are answered again in turn; each asks for its room anew.
        while (!waiting_for_room_.empty() && next.size() < 4) {
            if (auto connection = waiting_for_room_.front().lock()) next.push_back(std::move(connection));
            waiting_for_room_.pop_front();
        }
    }
    for (const auto& connection : next) connection->answer_again();
}

void S::connection_closed(Connection& connection) {
    bool resume = false;
    {
        std::lock_guard lock(connections_mutex_);
        if (connection.reading_) {
            readers_.erase(connection.reader_entry_);
            connection.reading_ = false;
        }
        if (connection.counted_) {
            connection.counted_ = false;
            --open_connections_;
        }
        resume = accept_paused_;
        accept_paused_ = false;
    }
    if (resume) asio::post(acceptor_.get_executor(), [this] { accept_next(); });
}

}  // namespace vorn
