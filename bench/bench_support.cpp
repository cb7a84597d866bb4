/*
 * Sends single requests over loopback, runs the service program as a child process and provides
 * the small helpers that report results. ServiceProcess builds the child's environment, spawns it
 * and then uses exchange() to ask for status until a reply comes, so a finished constructor means
 * the service is answering. SilentNameServer keeps a thread that shares its socket with the owning
 * object, which fixes the order of its shutdown. Measured numbers become text through fixed() and
 * reach stdout through print_table().
 */
#include "bench_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace vorn::bench {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string exchange(unsigned short port, std::string_view bytes, std::chrono::milliseconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
        // One deadline covers the whole reply, however many pieces it arrives in; connecting and
        // sending are outside it.
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd waiting{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&waiting, 1, static_cast<int>(left)) <= 0) break;
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // Zero means the peer closed, which ends a normal reply; a negative value is an error.
            // Either way the bytes read so far are kept.
            if (n <= 0) break;
            reply.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Closing with a reset leaves no TIME_WAIT entry behind: hundreds of thousands of short
    // connections would otherwise use up the ephemeral ports within one run.
    const linger abort_close{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    ::close(fd);
    return reply;
}

TempDir::TempDir() {
    // A writable array, because mkdtemp puts the chosen name over the X characters.
    char pattern[] = "/tmp/vorn-bench-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Taking the error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void write_text(const std::filesystem::path& path, std::string_view content) {
    // In place, not replaced: the private /etc/hosts is a bind mount of this very inode.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Flushing here brings a write error to light; the stream's destructor would swallow it.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

ServiceProcess::ServiceProcess(const std::filesystem::path& programdata,
                               const std::filesystem::path& machine) {
    const char* path = std::getenv("PATH");
    const std::map<std::string, std::string> overrides = {
        {"PROGRAMDATA", programdata.string()},
        {"VORN_SIM_DIR", machine.string()},
        {"PATH", std::string(VORN_SIM_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin")}};
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // Inherited values of the overridden names are dropped so each appears once:
        // "PATH=/usr/bin" is looked up as "PATH" and skipped.
        if (!overrides.count(text.substr(0, text.find('=')))) entries.push_back(text);
    }
    for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    // These pointers lead into the strings of entries, which must not change or grow until the
    // spawn is done.
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::string program = VORN_SERVICE_BINARY;
    char* argv[] = {program.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
        throw std::runtime_error("cannot start " + program);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (exchange(SERVICE_PORT, "{\"op\": \"status\"}\n").empty()) {
        int raw = 0;
        // WNOHANG makes this a check without waiting. A child that has ended is reaped here, so
        // its pid is forgotten.
        if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the service ended before it listened");
        }
        if (Clock::now() > deadline) throw std::runtime_error("the service did not come up");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ServiceProcess::~ServiceProcess() {
    // Without a child there is nothing to stop, and kill with -1 would signal every process it may
    // reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
}

SilentNameServer::SilentNameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("cannot bind 127.0.0.1:53 (run the benchmark through scripts/bench.sh)");
    }
    thread_ = std::jthread([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
            pollfd waiting{fd_, POLLIN, 0};
            // The 50 ms limit lets the loop notice a stop request even when no query arrives.
            if (::poll(&waiting, 1, 50) <= 0) continue;
            char query[1500];
            ::recv(fd_, query, sizeof query, 0);
        }
    });
}

SilentNameServer::~SilentNameServer() {
    // The thread must be over before the descriptor is closed, or it could poll a number already
    // reused for something else.
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
}

double quantile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    // With 4 samples and p = 0.5 the rank is 2, so index 1 is returned; p = 0 gives rank 0, which
    // the clamp raises to 1.
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(samples.size())));
    return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

void print_table(const std::vector<std::string>& header,
                 const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths(header.size());
    for (std::size_t c = 0; c < header.size(); ++c) {
        widths[c] = header[c].size();
        // Each row needs exactly as many cells as the header, since widths and cells are indexed
        // together.
        for (const auto& row : rows) widths[c] = std::max(widths[c], row[c].size());
    }
    const auto print_row = [&](const std::vector<std::string>& cells) {
        std::printf("|");
        for (std::size_t c = 0; c < cells.size(); ++c) {
            std::printf(" %-*s |", static_cast<int>(widths[c]), cells[c].c_str());
        }
        std::printf("\n");
    };
    print_row(header);
    std::printf("|");
    // The extra 2 covers the space print_row puts on either side of a cell.
    for (const std::size_t width : widths) std::printf("%s|", std::string(width + 2, '-').c_str());
    std::printf("\n");
    for (const auto& row : rows) print_row(row);
    std::fflush(stdout);
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace vorn::bench
