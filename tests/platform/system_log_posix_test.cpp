#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "system_log.h"
#include "temp_dir.h"

namespace vorn {
namespace {

using test::TempDir;

// A datagram socket bound at `path`, as a syslog daemon listens on /dev/log.
int bind_log_socket(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    return fd;
}

// Starts `body` in a child whose /dev is a private, empty tmpfs in a mount namespace of its own:
// /dev/log there leads to `log_socket`, or is absent when that is empty, so nothing reaches the
// machine's own log. Call it while the test runs no thread besides its own: the child has only
// the forking thread, and a lock another thread held at the fork (one of AddressSanitizer's
// allocator, which does not take them around fork) is never released in it.
template <typename Body>
pid_t start_child_with_private_dev(const std::filesystem::path& log_socket, Body body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) {
            ::_exit(100);
        }
        if (!log_socket.empty() && ::symlink(log_socket.c_str(), "/dev/log") != 0) ::_exit(100);
        ::_exit(body());
    }
    return child;
}

// The exit code of a child of start_child_with_private_dev, or -1 when the namespace could not
// be made.
int child_code(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    return code == 100 ? -1 : code;
}

template <typename Body>
int in_child_with_private_dev(const std::filesystem::path& log_socket, Body body) {
    return child_code(start_child_with_private_dev(log_socket, body));
}

std::vector<std::string> received(int fd) {
    std::vector<std::string> datagrams;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) datagrams.emplace_back(buffer, n);
    return datagrams;
}

using Call = std::tuple<SystemLogLevel, std::uint32_t, std::string>;

TEST(SystemLogPosix, EachMessageReachesSyslogAsTheDaemonFacilityWithItsPriority) {
    TempDir dir;
    const int fd = bind_log_socket(dir / "log");
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::vector<Call> calls = {
        {SystemLogLevel::information, 100, R"({"ts": "x", "event": "RECOVERY", "detail": {}, "mac": "0"})"},
        {SystemLogLevel::warning, 102, "a warning"},
        {SystemLogLevel::error, 111, "an error: 100% \\ %s"},
    };
    const int code = in_child_with_private_dev(dir / "log", [&] {
        std::vector<Call> observed;
        set_system_log_observer([&](SystemLogLevel level, std::uint32_t id, const std::string& message) {
            observed.emplace_back(level, id, message);
        });
        for (const auto& [level, id, message] : calls) write_system_log(level, id, message);
        if (!flush_system_log(std::chrono::seconds(10))) return 2;
        return observed == calls ? 0 : 1;
    });
    if (code == -1) GTEST_SKIP() << "needs a private mount namespace";
    EXPECT_EQ(code, 0) << "the observer sees every call as it was made";
    const auto datagrams = received(fd);
    ::close(fd);
    ASSERT_EQ(datagrams.size(), calls.size());
    // <facility * 8 + severity>, a time stamp, then "VORN[pid]: " and the message as given.
    const char* const priorities[] = {"<30>", "<28>", "<27>"};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_TRUE(datagrams[i].starts_with(priorities[i])) << datagrams[i];
        const std::size_t tag = datagrams[i].find(" VORN[");
        ASSERT_NE(tag, std::string::npos) << datagrams[i];
        const std::size_t text = datagrams[i].find("]: ", tag);
        ASSERT_NE(text, std::string::npos) << datagrams[i];
        EXPECT_EQ(datagrams[i].substr(text + 3), std::get<2>(calls[i]));
    }
}

// A log daemon that stops reading fills its socket; the messages past the queue's bound are
// dropped, the callers never wait, and once the reader is back one message counts the loss.
TEST(SystemLogPosix, AReaderThatStopsReadingNeverHoldsUpTheCallerAndEveryLossIsCounted) {
    TempDir dir;
    const int fd = bind_log_socket(dir / "log");
    ASSERT_GE(fd, 0) << std::strerror(errno);
    int written[2];
    ASSERT_EQ(::pipe(written), 0);
    constexpr int SENT = 3 * static_cast<int>(MAX_QUEUED_SYSTEM_LOG_MESSAGES);
    // The reader starts only once the child has made every call, and reads until every message
    // has come through or been counted as dropped.
    const std::string DROPPED = " messages were not written to the system log, which did not take them in time; the "
                                "audit trail holds every record";
    const auto text = [](const std::string& datagram) { return datagram.substr(datagram.find("]: ") + 3); };
    std::vector<std::string> through;
    std::vector<long> drops;
    bool calls_returned = false;
    // Forked before the reader thread starts.
    const pid_t child = start_child_with_private_dev(dir / "log", [&] {
        // Were a call to wait for the reader, the child would hang here until the alarm.
        ::alarm(60);
        for (int i = 0; i < SENT; ++i) write_system_log(SystemLogLevel::information, 8, "record " + std::to_string(i));
        const char done = 1;
        if (::write(written[1], &done, 1) != 1) return 3;
        return flush_system_log(std::chrono::seconds(30)) ? 0 : 2;
    });
    std::thread reader([&] {
        char done = 0;
        calls_returned = ::read(written[0], &done, 1) == 1;
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buffer[4096];
        long accounted = 0;
        for (ssize_t n; accounted < SENT && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
            const std::string datagram(buffer, static_cast<std::size_t>(n));
            if (datagram.ends_with(DROPPED)) {
                EXPECT_TRUE(datagram.starts_with("<28>")) << "a warning: " << datagram;
                drops.push_back(std::stol(text(datagram)));
                accounted += drops.back();
            } else {
                through.push_back(text(datagram));
                ++accounted;
            }
        }
    });
    const int code = child_code(child);
    if (code == -1) {
        ::close(written[1]);
        reader.join();
        GTEST_SKIP() << "needs a private mount namespace";
    }
    ::close(written[1]);
    reader.join();
    ::close(written[0]);
    ::close(fd);
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(calls_returned) << "every call came back while nobody read the log";
    ASSERT_FALSE(drops.empty()) << "the stalled reader made the queue overflow";
    long counted = 0;
    for (const long dropped : drops) counted += dropped;
    EXPECT_EQ(counted + static_cast<long>(through.size()), SENT) << "every message came through or was counted";
    EXPECT_GE(through.size(), MAX_QUEUED_SYSTEM_LOG_MESSAGES) << "the queue is written out once the reader is back";
    // What came through is in the order of the calls.
    for (std::size_t i = 1; i < through.size(); ++i) {
        ASSERT_LT(std::stoi(through[i - 1].substr(7)), std::stoi(through[i].substr(7))) << through[i];
    }
}

TEST(SystemLogPosix, NoSyslogDaemonIsNotAnError) {
    const int code = in_child_with_private_dev({}, [] {
        write_system_log(SystemLogLevel::error, 1, "nobody listens");
        write_system_log(SystemLogLevel::information, 2, "still nobody");
        return 0;
    });
    if (code == -1) GTEST_SKIP() << "needs a private mount namespace";
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace vorn
