// Name resolution through the system resolver, fed by this process's private hosts file.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <map>
#include <thread>

#include "harness.h"
#include "isolation.h"
#include "network.h"

namespace vorn::network {
namespace {

// A name server on 127.0.0.1:53 (the private resolv.conf points there) that answers A queries
// from its table and NXDOMAIN for everything else, so lookups that go past the hosts file reach
// a real server through the system resolver.
class DnsResponder {
  public:
    // The socket is bound before the thread starts, so a query sent as soon as the constructor
    // returns waits in the socket until serve() reads it. The table does not change after that, so
    // the thread reads it without a lock.
    explicit DnsResponder(std::map<std::string, std::string> a_records)
        : records_(std::move(a_records)) {
        fd_ = test::bind_udp_loopback(53);
        thread_ = std::thread([this] { serve(); });
    }
    DnsResponder(const DnsResponder&) = delete;
    DnsResponder& operator=(const DnsResponder&) = delete;
    // The order matters: the flag ends the loop in serve(), the join waits for it (one poll of up
    // to 50 ms), and only then is the socket closed. Closing first would leave the thread polling
    // a descriptor that may already belong to something else.
    ~DnsResponder() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd waiting{fd_, POLLIN, 0};
            // The short timeout is what lets the loop see stop_ when no query comes. A timeout (0)
            // and a failed poll (-1) both just go round again.
            if (::poll(&waiting, 1, 50) <= 0) continue;
            unsigned char query[512];
            sockaddr_in peer{};
            socklen_t peer_length = sizeof peer;
            const ssize_t got = ::recvfrom(fd_, query, sizeof query, 0,
                                           reinterpret_cast<sockaddr*>(&peer), &peer_length);
            // 17 bytes is the shortest possible question: a 12-byte header, the zero byte of an
            // empty name, two bytes of type and two of class.
            if (got < 17) continue;
            const std::string reply = answer(query, static_cast<std::size_t>(got));
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                     peer_length);
        }
    }

    std::string answer(const unsigned char* query, std::size_t length) const {
        std::size_t pos = 12;
        std::string name;
        // Each label is a length byte followed by its text, and a zero byte ends the name. The
        // labels are joined in lower case without a final dot, so a query for "Rooted.test." is
        // looked up as "rooted.test" and table keys must be written that way.
        while (pos < length && query[pos] != 0) {
            const std::size_t label = query[pos++];
            if (!name.empty()) name += '.';
            for (std::size_t i = 0; i < label && pos < length; ++i, ++pos) {
                name += static_cast<char>(std::tolower(query[pos]));
            }
        }
        // For "rooted.test" the name starts at 12, its zero byte is at 24, and the question ends
        // at 29.
        const std::size_t question_end = pos + 5;  // zero byte, type, class
        const bool type_a = question_end <= length && query[pos + 1] == 0 && query[pos + 2] == 1;
        const auto record = records_.find(name);
        // Starting from a copy of the query keeps its id and question, by which the resolver
        // matches the reply to what it asked.
        std::string reply(reinterpret_cast<const char*>(query), question_end);
        reply[2] = static_cast<char>(0x81);  // response, recursion desired
        reply[3] = static_cast<char>(record == records_.end() ? 0x83 : 0x80);  // NXDOMAIN / OK
        reply[6] = 0;
        // A listed name asked for another type, such as AAAA, gets the OK code with no answers.
        // NXDOMAIN there would deny the whole name, its A record included.
        reply[7] = record != records_.end() && type_a ? 1 : 0;
        // Nothing after the question is copied, so the authority and additional counts must be
        // zero too.
        reply[8] = reply[9] = reply[10] = reply[11] = 0;
        if (reply[7] == 1) {
            in_addr address{};
            ::inet_pton(AF_INET, record->second.c_str(), &address);
            // The answer's name is a pointer to offset 12, the name in the question; then type A,
            // class IN, 60 seconds to live and 4 bytes of data.
            const unsigned char head[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
            reply.append(reinterpret_cast<const char*>(head), sizeof head);
            reply.append(reinterpret_cast<const char*>(&address), 4);
        }
        return reply;
    }

    std::map<std::string, std::string> records_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class ResolveEndpoints : public testing::Test {
  protected:
    void SetUp() override {
        // The skip returns from SetUp, so the hosts file is never set in a process that could not
        // be isolated.
        if (!test::isolate_process()) GTEST_SKIP() << "needs a private hosts file";
        test::set_hosts(
            "127.0.0.1 localhost\n"
            "192.0.2.10 dual.test\n"
            "2001:DB8:0::10 dual.test\n"
            "10.0.0.1 dual.test\n"
            "9.0.0.1 dual.test\n"
            "192.0.2.10 dual.test alias.test\n"
            "198.51.100.7 xn--bcher-kva.test\n"
            "2001:db8::6 only6.test\n");
    }

    // The stream is a temporary, so the content is flushed and closed before resolve_endpoints
    // opens the file.
    ResolvedEndpoints resolve(std::string_view content) {
        const auto file = dir_.path() / "endpoints.json";
        std::ofstream(file, std::ios::binary) << content;
        return resolve_endpoints(file);
    }

    test::TempDir dir_;
};

TEST_F(ResolveEndpoints, BothFamiliesInOneSortedDistinctList) {
    const ResolvedEndpoints resolved = resolve(
        R"({"providers": {"a": ["DUAL.test"], "b": ["alias.test"]},
            "custom_endpoints": ["only6.test"]})");
    const ResolvedEndpoints expected{
        {"alias.test", {"192.0.2.10"}},
        {"dual.test", {"10.0.0.1", "192.0.2.10", "2001:db8::10", "9.0.0.1"}},
        {"only6.test", {"2001:db8::6"}},
    };
    EXPECT_EQ(resolved, expected);
}

TEST_F(ResolveEndpoints, UnknownNameGetsAnEmptyListAndTheOthersStillResolve) {
    const ResolvedEndpoints resolved =
        resolve(R"({"custom_endpoints": ["nowhere.test", "alias.test"]})");
    const ResolvedEndpoints expected{{"alias.test", {"192.0.2.10"}}, {"nowhere.test", {}}};
    EXPECT_EQ(resolved, expected);
}

// The hosts file of this resolver matches no rooted name, so the name server answers it.
TEST_F(ResolveEndpoints, TrailingDotNameIsLookedUpUnderItsListedKey) {
    const DnsResponder server(std::map<std::string, std::string>{{"rooted.test", "203.0.113.5"}});
    const ResolvedEndpoints resolved =
        resolve(R"({"custom_endpoints": ["rooted.test.", "missing.test."]})");
    const ResolvedEndpoints expected{{"missing.test.", {}}, {"rooted.test.", {"203.0.113.5"}}};
    EXPECT_EQ(resolved, expected);
}

TEST_F(ResolveEndpoints, InternationalNameIsLookedUpInAsciiAndKeptAsListed) {
    const ResolvedEndpoints resolved = resolve(R"({"custom_endpoints": ["B\u00fccher.test"]})");
    // A u8 literal has char8_t elements, so its UTF-8 bytes are copied one by one into the
    // std::string key.
    const std::u8string key = u8"bücher.test";
    const ResolvedEndpoints expected{{std::string(key.begin(), key.end()), {"198.51.100.7"}}};
    EXPECT_EQ(resolved, expected);
}

TEST_F(ResolveEndpoints, EmptyFileMembersGiveAnEmptyMap) {
    EXPECT_TRUE(resolve(R"({"providers": {}, "custom_endpoints": []})").empty());
}

}  // namespace
}  // namespace vorn::network
