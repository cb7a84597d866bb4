/*
 * Runs one request and its reply as a chain of asio callbacks on a private io_context: connect,
 * check who accepted, write the line, read up to a line feed. A timer runs beside the chain, and
 * whichever ends first calls the shared finish step, which fixes the result and closes the socket.
 * The callbacks share their flags without a lock because they run only on the thread inside
 * io.run(). No byte of the request is written until the listener check has passed.
 */
#include "exchange.h"

#include <asio.hpp>

#include <algorithm>

#include "service_listener.h"

namespace vorn::ctl {

namespace {

// Who accepted this very connection, asked again until the deadline: a service that is slow to
// accept under load is named only once it has. With `service_pid`, it must be that process too.
ListenerCheck listener_of(const asio::ip::tcp::socket& socket, std::chrono::steady_clock::time_point deadline,
                          std::optional<std::uint32_t> service_pid) {
    asio::error_code local_error, remote_error;
    const auto local = socket.local_endpoint(local_error);
    const auto remote = socket.remote_endpoint(remote_error);
    if (local_error || remote_error) return {};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const TcpEndpoint server{remote.address().to_string(), remote.port()};
    const TcpEndpoint client{local.address().to_string(), local.port()};
    // A wait in here holds up the io_context thread, so the timer callback cannot run meanwhile;
    // passing only the time left keeps the limit. A deadline already past gives a negative
    // difference, which is raised to zero.
    ListenerCheck check = check_listener(server, client, std::max(left, std::chrono::milliseconds(0)));
    if (check.verdict == ListenerCheck::Verdict::SERVICE && service_pid &&
        !connection_served_by(*service_pid, server, client)) {
        check.verdict = ListenerCheck::Verdict::STRANGER;
        check.holder += ", a process other than pid " + std::to_string(*service_pid);
    }
    return check;
}

}  // namespace

Exchange exchange(const std::string& line, std::chrono::milliseconds limit,
                  std::optional<std::uint32_t> service_pid) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    asio::steady_timer timer(io);
    const std::string request = line + "\n";
    std::string reply;
    Exchange result;
    bool connected = false;
    bool finished = false;

    const auto finish = [&](Exchange::Outcome outcome, std::string problem) {
        // The first caller wins. Closing the socket makes pending operations complete with an
        // error, and a timer callback already queued may still run; neither may overwrite the
        // result.
        if (finished) return;
        finished = true;
        result.outcome = outcome;
        result.problem = std::move(problem);
        timer.cancel();
        asio::error_code ignored;
        socket.close(ignored);
    };

    const auto deadline = std::chrono::steady_clock::now() + limit;
    timer.expires_at(deadline);
    timer.async_wait([&](const asio::error_code& error) {
        if (error) return;
        const std::string within = " within " + std::to_string(limit.count()) + " ms";
        if (connected) return finish(Exchange::Outcome::NO_ANSWER, "no reply" + within);
        finish(Exchange::Outcome::UNREACHABLE, "the connection was not accepted" + within);
    });
    const asio::ip::tcp::endpoint service(asio::ip::make_address_v4(HOST), PORT);
    socket.async_connect(service, [&](const asio::error_code& error) {
        if (finished) return;
        if (error) return finish(Exchange::Outcome::UNREACHABLE, error.message());
        connected = true;
        const ListenerCheck listener = listener_of(socket, deadline, service_pid);
        // Nobody named is no impostor: a loaded service has not taken the connection yet, or
        // the table could not be read. Nothing is sent to a listener that cannot be told.
        if (listener.verdict == ListenerCheck::Verdict::UNIDENTIFIED) {
            return finish(Exchange::Outcome::NO_ANSWER,
                          "the listener did not take the connection within " +
                              std::to_string(limit.count()) + " ms");
        }
        if (listener.verdict == ListenerCheck::Verdict::STRANGER) {
            return finish(Exchange::Outcome::IMPOSTOR,
                          "the listener is not the VORN service (owner: " + listener.holder + ")");
        }
        result.note = listener.note;
        asio::async_write(socket, asio::buffer(request), [&](const asio::error_code& write_error, std::size_t) {
            if (finished) return;
            if (write_error) return finish(Exchange::Outcome::NO_ANSWER, write_error.message());
            asio::async_read_until(
                socket, asio::dynamic_buffer(reply), '\n',
                [&](const asio::error_code& read_error, std::size_t length) {
                    if (finished) return;
                    // A reply without a line end is taken as it stands when the stream ends.
                    if (read_error && read_error != asio::error::eof) {
                        return finish(Exchange::Outcome::NO_ANSWER, read_error.message());
                    }
                    // length counts the line feed, and the buffer may hold bytes after it; cutting
                    // to length - 1 drops both. For "ok\r\n" the length is 4, which leaves "ok\r"
                    // for the carriage return step below.
                    if (!read_error) reply.resize(length - 1);
                    // An empty line counts as a reply; a stream that ends with nothing read does
                    // not.
                    if (reply.empty() && read_error) {
                        return finish(Exchange::Outcome::NO_ANSWER, "the service closed without a reply");
                    }
                    if (!reply.empty() && reply.back() == '\r') reply.pop_back();
                    result.reply = reply;
                    finish(Exchange::Outcome::REPLY, "");
                });
        });
    });
    // The callbacks hold references to this function's locals, so run() has to finish with no
    // handler left before they go out of scope.
    io.run();
    return result;
}

}  // namespace vorn::ctl
