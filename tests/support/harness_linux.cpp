#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "harness.h"
#include "service_listener.h"

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace vorn::test {

// The engine stand-in (VORN_TEST_POWERSHELL=engine) starts PowerShell 7 for every run, about a
// second where the strict stand-in takes milliseconds, so what a test waits for gets longer.
namespace {
// Only wait_for() stretches its time this way: 20 s becomes 80 s with the engine. The reply
// timeout in exchange() is used as given.
std::chrono::milliseconds _for_the_stand_in(std::chrono::milliseconds timeout) {
    const char* choice = std::getenv("VORN_TEST_POWERSHELL");
    return choice && std::string_view(choice) == "engine" ? timeout * 4 : timeout;
}
}  // namespace

// The condition is tested before the clock, so it runs at least once even with a zero timeout, and
// once more after the last sleep. A slow condition is not interrupted and can overrun the
// deadline.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + _for_the_stand_in(timeout);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// Reads to the end of the stream without asking for the size, which matters for /proc files, since
// they report a size of 0.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

int connect_to_service() {
    // Close-on-exec keeps the socket out of a service spawned later; an inherited copy would hold
    // the connection open after this side closed it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8765);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int bind_udp_loopback(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket test comes first, so bind is never called on -1, and the descriptor is closed
    // before the throw because the caller gets none to close.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(port));
    }
    return fd;
}

// The probe connects and closes without sending anything. It says only that some program is
// listening, not which one.
bool port_open() {
    const int fd = connect_to_service();
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::string exchange(std::string_view bytes, std::chrono::milliseconds timeout, bool end_stream) {
    const int fd = connect_to_service();
    if (fd < 0) return {};
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
        // closed early by the service into an error return instead of a SIGPIPE that would end the
        // test program; a reply already sent can still be read below.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    if (end_stream) ::shutdown(fd, SHUT_WR);
    std::string reply;
    bool closed_after_reply = end_stream;
    // One deadline, counted from the end of sending, covers the whole reply, so data arriving in
    // small pieces does not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Also keeps a negative value from poll, which would take it as a wait without limit.
        if (left.count() <= 0) break;
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the service closed its side, the normal end; an error ends the loop too, and
        // what has arrived so far is returned.
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
        // As a client should, we end our side once the reply line is in; the service closes
        // its side after ours, and whatever it sent until then is still read.
        if (!closed_after_reply && reply.find('\n') != std::string::npos) {
            ::shutdown(fd, SHUT_WR);
            closed_after_reply = true;
        }
    }
    ::close(fd);
    return reply;
}

Json request(const Json& payload, std::chrono::milliseconds timeout) {
    const std::string reply = exchange(to_line(payload) + "\n", timeout);
    auto parsed = parse_json(reply);
    // The raw text goes into the message so that a cut-off or missing reply shows in the test's
    // output.
    if (!parsed) throw std::runtime_error("reply is not JSON: '" + reply + "'");
    return *parsed;
}

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Only all-digit names are processes. One that ends during the scan gives no readable stat
        // text and is passed over below.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The fields after the command name, which may itself hold blanks and parentheses.
        const std::string stat = slurp(entry.path() / "stat");
        // Searching from the right finds the true end of the name: in "42 (a) b) S 7" the rest is
        // " S 7", giving state S and parent 7.
        const auto end_of_name = stat.rfind(')');
        if (end_of_name == std::string::npos) continue;
        std::istringstream fields(stat.substr(end_of_name + 1));
        std::string state;
        pid_t ppid = 0;
        if (fields >> state >> ppid && ppid == parent) children.push_back(std::stoi(name));
    }
    return children;
}

ServiceProcess::ServiceProcess(const std::filesystem::path& programdata,
                               std::map<std::string, std::string> environment,
                               const std::filesystem::path& standard_error) {
    environment["PROGRAMDATA"] = programdata.string();
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // Inherited variables are dropped when the caller sets the same name, as two entries for
        // PATH would leave the choice to whoever reads them.
        if (!environment.count(text.substr(0, text.find('=')))) entries.push_back(text);
    }
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    // These pointers lead into the strings of entries, which must not grow or be destroyed before
    // the spawn.
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::string program = VORN_SERVICE_BINARY;
    char* argv[] = {program.data(), nullptr};
    // A group of its own, so that killing the service ends every process it started.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means the child's own pid becomes its group id, which is what lets kill() address
    // the group as -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!standard_error.empty()) {
        posix_spawn_file_actions_addopen(&actions, 2, standard_error.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    // posix_spawn returns the error number itself. Both helper objects are released before the
    // throw, since a constructor that throws gets no destructor call.
    const int error = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw std::runtime_error("cannot start " + program);
}

ServiceProcess::~ServiceProcess() { kill(); }

// WNOHANG returns 0 while the program runs. Once it has ended, waitpid reaps it and a second call
// would fail, so the result is stored. Death by a signal is reported as 128 plus its number, so
// SIGKILL gives 137.
std::optional<int> ServiceProcess::exit_status() {
    if (!status_ && pid_ > 0) {
        int raw = 0;
        if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
    }
    return status_;
}

bool accepted_by(pid_t pid) {
    const int fd = connect_to_service();
    if (fd < 0) return false;
    sockaddr_in local{};
    sockaddr_in remote{};
    socklen_t local_size = sizeof local;
    socklen_t remote_size = sizeof remote;
    bool ours = false;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) == 0 &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) == 0) {
        // Seen from this end the local address is the client and the remote one the server;
        // swapped, the lookup would be for the test's own side.
        const TcpEndpoint client{"127.0.0.1", ntohs(local.sin_port)};
        const TcpEndpoint server{"127.0.0.1", ntohs(remote.sin_port)};
        // The table names the service's side once the service has accepted the connection.
        ours = wait_for([&] { return connection_served_by(static_cast<std::uint32_t>(pid), server, client); }, 2s);
    }
    ::close(fd);
    return ours;
}

bool ServiceProcess::wait_listening(std::chrono::milliseconds timeout) {
    // The service answers while its start sequence still runs, saying so. Asked for its report,
    // which unlike a status in BLOCKED starts no sweep.
    const auto started = [&] {
        // Ownership is settled before anything is sent. Each check opens its own connection, as
        // does the exchange that follows.
        if (!port_open() || !accepted_by(pid_)) return false;
        const auto reply = parse_json(exchange("{\"op\": \"report\"}\n"));
        return reply && reply->is_object() && !reply->contains("starting");
    };
    // An early exit ends the wait at once rather than using up the timeout, and the second check
    // then turns that outcome into false.
    return wait_for([&] { return exit_status().has_value() || started(); }, timeout) &&
           !exit_status().has_value();
}

void ServiceProcess::kill() {
    if (pid_ <= 0) return;
    // The service's PowerShell runs have process groups of their own; they end with it here,
    // or they would go on writing into the test's folders. Stopped first, the service starts
    // no further run meanwhile.
    if (!status_) {
        ::kill(pid_, SIGSTOP);
        // Each child leads its own group, so the negative pid reaches what that child started as
        // well. SIGKILL works on stopped processes, so the service needs no SIGCONT.
        for (const pid_t child : children_of(pid_)) ::kill(-child, SIGKILL);
    }
    ::kill(-pid_, SIGKILL);
    // A stored status means the service was already reaped, and there is nothing left to wait for.
    if (status_) return;
    // Waiting until the process is gone frees the port before a restart binds it again. The stored
    // 137 then keeps later exit_status() calls from waiting on a reaped pid.
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    status_ = 128 + SIGKILL;
}

}  // namespace vorn::test
