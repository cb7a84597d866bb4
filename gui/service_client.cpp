#include "service_client.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "service_listener.h"

namespace vorn {
namespace {

// The first line end of a reply: a line feed, or a carriage return alone or before one.
qsizetype _line_end(const QByteArray& bytes) {
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n' || bytes[i] == '\r') return i;
    }
    return -1;
}

// Checked once connected, on the socket that accepted this very connection. A connection the
// table does not name within `wait` is one a loaded service has not taken yet (or a table that
// could not be read): a service not answering, never an impostor. Nothing is sent to it.
void _require_trusted_listener(const QTcpSocket& socket, std::chrono::milliseconds wait) {
    const TcpEndpoint server{socket.peerAddress().toString().toStdString(), socket.peerPort()};
    const TcpEndpoint client{socket.localAddress().toString().toStdString(), socket.localPort()};
    const ListenerCheck listener = check_listener(server, client, wait);
    if (listener.verdict == ListenerCheck::Verdict::UNIDENTIFIED) {
        throw ListenerUnknown("VORNCore is not answering: the connection table did not name the "
                              "program that took the connection on port " + std::to_string(PORT) + " in time.");
    }
    if (listener.verdict == ListenerCheck::Verdict::STRANGER) {
        throw UntrustedService("VORNCore is not trusted: port " + std::to_string(PORT) +
                               " is held by " + listener.holder + ", not by the VORN service.");
    }
    if (!listener.note.empty()) {
        // Said once: the console asks at every poll.
        static std::once_flag said;
        std::call_once(said, [&] { std::fprintf(stderr, "vorn-console: note: %s\n", listener.note.c_str()); });
    }
}

}  // namespace

Json call(const Json& payload, double timeout) { return call(payload, timeout, timeout); }

Json call(const Json& payload, double connect_timeout, double reply_timeout) {
    const int wait_ms = static_cast<int>(connect_timeout * 1000);
    const int reply_ms = static_cast<int>(reply_timeout * 1000);
    // The socket lives in the calling thread and is used only through its blocking waits, so
    // no event loop is needed; its destructor closes the connection on every path.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress(QString::fromLatin1(HOST)), PORT);
    if (!socket.waitForConnected(wait_ms)) {
        throw CallError("Cannot connect to VORNCore: " + socket.errorString().toStdString());
    }
    _require_trusted_listener(socket, std::chrono::milliseconds(wait_ms));

    const std::string line = to_line(payload) + "\n";
    socket.write(line.data(), static_cast<qint64>(line.size()));
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(wait_ms)) {
            throw CallError("Cannot send to VORNCore: " + socket.errorString().toStdString());
        }
    }

    QByteArray reply;
    bool read_any = false;
    for (;;) {
        if (socket.bytesAvailable() > 0) {
            const QByteArray chunk = socket.readAll();
            read_any = true;
            const qsizetype end = _line_end(chunk);
            if (end >= 0) {
                reply += chunk.left(end);
                break;
            }
            reply += chunk;
            continue;
        }
        if (socket.state() != QAbstractSocket::ConnectedState) break;  // end of stream
        if (!socket.waitForReadyRead(reply_ms)) {
            if (socket.bytesAvailable() > 0) continue;
            if (socket.error() == QAbstractSocket::RemoteHostClosedError ||
                socket.state() != QAbstractSocket::ConnectedState) {
                break;
            }
            throw ReplyTimeout("No reply from VORNCore: " + socket.errorString().toStdString());
        }
    }
    if (!read_any) throw CallError("Empty response from VORNCore");

    std::optional<Json> parsed = parse_json(std::string_view(reply.constData(), reply.size()));
    if (!parsed) throw CallError("The reply of VORNCore is not UTF-8 JSON");
    return std::move(*parsed);
}

}  // namespace vorn
