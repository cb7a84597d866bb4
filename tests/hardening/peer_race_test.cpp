// The address-pair race on a request that lifts the isolation: an unprivileged program sends
// `recovery`, resets its connection while the request waits, and a privileged program's new
// connection gets the same address pair before the service looks the peer up. The lookup is
// held back by a seam so the race happens every time.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "other_account.h"
#include "service.h"
#include "service_fixture.h"

namespace vorn::test {
namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A forked client of another account: connects, reports its port, sends `line`, and resets the
// connection when told to. Only system calls in the child.
class ResettingClient {
  public:
    ResettingClient(uid_t account, const std::string& line) {
        if (::pipe(report_) != 0 || ::pipe(command_) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) run(account, line);
        ::close(report_[1]);
        ::close(command_[0]);
    }
    ~ResettingClient() {
        ::close(command_[1]);
        ::close(report_[0]);
        ::waitpid(pid_, nullptr, 0);
    }
    std::uint16_t port() {
        std::uint16_t port = 0;
        return ::read(report_[0], &port, sizeof port) == sizeof port ? port : 0;
    }
    // Resets the connection and waits until the child has ended.
    void reset() {
        if (::write(command_[1], "r", 1) != 1) ADD_FAILURE() << "the client is gone";
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    [[noreturn]] void run(uid_t account, const std::string& line) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(account) != 0 || ::setuid(account) != 0)
            ::_exit(2);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in service = loopback(PORT);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&service), sizeof service) != 0)
            ::_exit(3);
        sockaddr_in mine{};
        socklen_t length = sizeof mine;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &length);
        const std::uint16_t port = ntohs(mine.sin_port);
        if (::write(report_[1], &port, sizeof port) != sizeof port) ::_exit(4);
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        char command = 0;
        if (::read(command_[0], &command, 1) != 1) ::_exit(5);
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
        ::_exit(0);
    }

    int report_[2] = {-1, -1};
    int command_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// Runs the server on a thread of its own until it goes out of scope.
class Serving {
  public:
    explicit Serving(S& server) : server_(server), thread_([&server] { server.serve_forever(); }) {}
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;
    ~Serving() { server_.stop(); }

  private:
    S& server_;
    std::jthread thread_;
};

class PeerRace : public ServiceTest {};

TEST_F(PeerRace, AddressPairTakenOverDuringTheLookupIsNotBelieved) {
    write_state("{\"mode\": \"BLOCKED\", \"reason\": \"HUMAN_EMERGENCY\"}");
    for (const auto& [name, value] : environment()) ::setenv(name.c_str(), value.c_str(), 1);
    Core core(data());
    H handler(core);

    std::promise<void> looking, go;
    std::shared_future<void> released = go.get_future().share();
    std::optional<Peer> named;
    S server(handler, [&](const TcpEndpoint& client, const TcpEndpoint& server_end) {
        looking.set_value();
        released.wait();
        named = connection_owner(client, server_end);
        return named;
    });
    server.bind();
    const Serving serving(server);

    ResettingClient intruder(NOBODY, "{\"op\": \"recovery\"}\n");
    const std::uint16_t port = intruder.port();
    ASSERT_NE(port, 0);
    ASSERT_EQ(looking.get_future().wait_for(10s), std::future_status::ready);
    intruder.reset();

    // The privileged program's connection from the very same port.
    const int console = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(console, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const sockaddr_in from = loopback(port), to = loopback(PORT);
    ASSERT_EQ(::bind(console, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
    ASSERT_EQ(::connect(console, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    go.set_value();

    ASSERT_TRUE(wait_for([&] {
        return !audit_records("ACCESS_DENIED").empty() || !audit_records("RECOVERY").empty();
    })) << "the request did not run";
    ASSERT_TRUE(named.has_value() && named->privileged)
        << "the table named the privileged program's socket: the race took place";
    ASSERT_EQ(audit_records("ACCESS_DENIED").size(), 1u);
    EXPECT_EQ(to_line(audit_records("ACCESS_DENIED")[0]["detail"]),
              to_line(Json{{"op", "recovery"},
                           {"peer", "127.0.0.1:" + std::to_string(port)},
                           {"account", "unidentified"}}));
    EXPECT_EQ(core.status()["mode"], "BLOCKED");
    EXPECT_TRUE(audit_records("RECOVERY").empty());

    // The privileged program's own request on that connection is served as usual.
    const std::string status = "{\"op\": \"status\"}\n";
    ASSERT_EQ(::send(console, status.data(), status.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(status.size()));
    std::string reply;
    char buffer[1024];
    for (ssize_t n; reply.find('\n') == std::string::npos && (n = ::recv(console, buffer, sizeof buffer, 0)) > 0;)
        reply.append(buffer, static_cast<std::size_t>(n));
    ::close(console);
    EXPECT_EQ(reply.substr(0, 31), "{\"ok\": true, \"mode\": \"BLOCKED\",");
}

}  // namespace
}  // namespace vorn::test
