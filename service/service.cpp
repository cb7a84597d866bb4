#include "service.h"

#include <cstdint>
#include <memory>
#include <thread>

#include "process.h"

namespace vorn {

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

Json H::dispatch(const Json& request, const PeerLookup& peer) const {
    const Json op = request.contains("op") ? request["op"] : Json();
    if (op == "recovery" || op == "reset") {
        // Any local program may connect, the AI software this isolation is against included:
        // only an administrator's program may take the steps out of it.
        const RequestPeer who = peer();
        if (!who.identity || !who.identity->privileged) {
            core_.audit("ACCESS_DENIED",
                        Json{{"op", op},
                             {"peer", who.endpoint},
                             {"account", who.identity ? who.identity->account : "unidentified"}});
            return Json{{"ok", false},
                        {"error", "FORBIDDEN"},
                        {"message", "Recovery and reset require an administrator."}};
        }
    }
    const auto with_status = [&](bool ok) {
        Json reply{{"ok", ok}};
        reply.update(core_.status());
        return reply;
    };
    if (op == "status") return with_status(true);
    if (op == "block") {
        Json reply{{"ok", true}};
        reply.update(core_.block());
        return reply;
    }
    if (op == "recovery") return with_status(core_.recovery());
    if (op == "reset") return with_status(core_.reset());
    if (op == "report") return Json{{"ok", true}, {"report", core_.report()}};
    if (op == "authorize") {
        const auto member = [&](const char* name, Json fallback) {
            return request.contains(name) ? request[name] : fallback;
        };
        const auto [allowed, reason] =
            core_.authorize(member("source", "AI"), member("action", ""), member("value", nullptr));
        return Json{{"ok", true}, {"allowed", allowed}, {"reason", reason}};
    }
    return Json{{"ok", false}, {"error", "UNKNOWN"}};
}

// One accepted connection, driven on the I/O thread: read the request line under the limits,
// hand it to a request thread, write the reply, then close.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(S& server, asio::ip::tcp::socket socket)
        : server_(server), socket_(std::move(socket)), timer_(server.io_) {
        asio::error_code remote_error, local_error;
        const auto remote = socket_.remote_endpoint(remote_error);
        const auto local = socket_.local_endpoint(local_error);
        // An end that cannot be read stays empty, and such a peer is never identified.
        if (!remote_error) client_ = TcpEndpoint{remote.address().to_string(), remote.port()};
        if (!local_error) server_end_ = TcpEndpoint{local.address().to_string(), local.port()};
    }

    void start() {
        timer_.expires_after(REQUEST_READ_LIMIT);
        timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
            if (!error && !self->line_taken_) self->finish_reading(H::bad_request());
        });
        read_more();
    }

private:
    // Looked up while the connection is open: the client's socket is still in the table.
    RequestPeer peer() const {
        RequestPeer who{client_.address + ":" + std::to_string(client_.port), std::nullopt};
        if (!client_.address.empty() && !server_end_.address.empty()) {
            who.identity = identify_peer(client_, server_end_);
        }
        return who;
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
            take_line();
        } else if (error) {
            line_taken_ = true;  // the peer is gone: nobody to answer
            close();
        } else {
            read_more();
        }
    }

    void take_line() {
        line_taken_ = true;
        timer_.cancel();
        server_.submit([self = shared_from_this()] {
            std::string reply =
                self->server_.handler_.handle(self->line_, [&self] { return self->peer(); });
            asio::post(self->server_.io_, [self, reply = std::move(reply)]() mutable {
                self->write_reply(std::move(reply));
            });
        });
    }

    void finish_reading(std::string reply) {
        line_taken_ = true;
        timer_.cancel();
        asio::error_code ignored;
        socket_.cancel(ignored);
        write_reply(std::move(reply));
    }

    void write_reply(std::string reply) {
        reply_ = std::move(reply);
        asio::async_write(socket_, asio::buffer(reply_),
                          [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                              if (error) return self->close();
                              self->linger();
                          });
    }

    // Closing with unread input makes the kernel reset the connection, which can destroy the
    // reply before the client reads it: send our end of the stream, then drain briefly.
    void linger() {
        asio::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        timer_.expires_after(std::chrono::seconds(2));
        timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
            if (!error) self->close();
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

    void close() {
        if (closed_) return;
        closed_ = true;
        asio::error_code ignored;
        timer_.cancel();
        socket_.close(ignored);
        server_.connection_closed();
    }

    S& server_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    std::array<char, 4096> chunk_{};
    std::string line_;
    std::string reply_;
    TcpEndpoint client_;
    TcpEndpoint server_end_;
    bool line_taken_ = false;
    bool closed_ = false;
};

S::S(H& handler) : handler_(handler), acceptor_(io_), accept_retry_(io_) {}

void S::bind() {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), PORT);
    acceptor_.open(endpoint.protocol());
    // Asio opens sockets inheritable; a PowerShell child holding this one would keep the port
    // bound after the service ended, and a restart could not listen.
    keep_from_children(static_cast<std::intptr_t>(acceptor_.native_handle()));
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
}

void S::serve_forever() {
    accept_next();
    for (;;) {
        try {
            io_.run();
            return;
        } catch (const std::exception&) {
            // A failing handler must not stop the server; keep serving.
        }
    }
}

void S::accept_next() {
    if (open_connections_ >= MAX_OPEN_CONNECTIONS) {
        accept_paused_ = true;  // the kernel's backlog holds the rest until a connection closes
        return;
    }
    acceptor_.async_accept([this](const asio::error_code& error, asio::ip::tcp::socket socket) {
        if (error) {
            // Out of descriptors or a transient failure: try again shortly instead of spinning.
            accept_retry_.expires_after(std::chrono::milliseconds(50));
            accept_retry_.async_wait([this](const asio::error_code&) { accept_next(); });
            return;
        }
        keep_from_children(static_cast<std::intptr_t>(socket.native_handle()));
        ++open_connections_;
        std::make_shared<Connection>(*this, std::move(socket))->start();
        accept_next();
    });
}

void S::connection_closed() {
    --open_connections_;
    if (accept_paused_) {
        accept_paused_ = false;
        accept_next();
    }
}

void S::submit(std::function<void()> request) {
    {
        std::lock_guard lock(requests_mutex_);
        if (request_threads_ >= MAX_REQUEST_THREADS) {
            waiting_.push_back(std::move(request));
            return;
        }
        ++request_threads_;
    }
    std::thread([this, first = std::move(request)]() mutable { run_requests(std::move(first)); }).detach();
}

void S::run_requests(std::function<void()> first) {
    std::function<void()> request = std::move(first);
    for (;;) {
        request();
        std::lock_guard lock(requests_mutex_);
        if (waiting_.empty()) {
            --request_threads_;
            return;
        }
        request = std::move(waiting_.front());
        waiting_.pop_front();
    }
}

}  // namespace vorn
