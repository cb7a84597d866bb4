// Endpoint names looked up side by side: the same map as looking them up one after another, on
// a table of domain lists, and lookups that really overlap.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <set>
#include <thread>

#include "harness.h"
#include "isolation.h"
#include "json_text.h"
#include "network.h"

namespace vorn::test {
namespace {

// Name i of the table: i % 4 picks IPv4 only, IPv6 only, both families with addresses that sort
// differently as text and as numbers, or no entry at all (the resolver fails it).
std::string name(int i) { return "host-" + std::to_string(i) + ".test"; }

std::string hosts_for(int names) {
    std::string hosts = "127.0.0.1 localhost\n";
    for (int i = 0; i < names; ++i) {
        const std::string n = std::to_string(i % 250 + 1);
        switch (i % 4) {
            case 0:
                hosts += "198.51.100." + n + " " + name(i) + "\n";
                break;
            case 1:
                hosts += "2001:db8::" + n + " " + name(i) + "\n";
                break;
            case 2:
                hosts += "9.0.0." + n + " " + name(i) + "\n10.0.0." + n + " " + name(i) +
                         "\n2001:db8:1::" + n + " " + name(i) + "\n9.0.0." + n + " " + name(i) +
                         "\n";
                break;
            default:
                break;
        }
    }
    return hosts;
}

std::vector<std::string> expected_addresses(int i) {
    const std::string n = std::to_string(i % 250 + 1);
    switch (i % 4) {
        case 0:
            return {"198.51.100." + n};
        case 1:
            return {"2001:db8::" + n};
        case 2:
            return {"10.0.0." + n, "2001:db8:1::" + n, "9.0.0." + n};
        default:
            return {};
    }
}

struct DomainCase {
    std::string name;
    int names;                    // host-0 .. host-(names-1), spread over providers and custom
    bool duplicates_in_capitals;  // each name again, upper-cased, under custom_endpoints
};

void PrintTo(const DomainCase& row, std::ostream* out) { *out << row.name; }

class ResolveSideBySide : public testing::TestWithParam<DomainCase> {
  protected:
    void SetUp() override {
        if (!isolate_process()) GTEST_SKIP() << "needs a private hosts file";
    }
    std::filesystem::path write(const Json& document) const {
        const auto file = dir_.path() / "endpoints.json";
        std::ofstream(file, std::ios::binary) << to_indented(document);
        return file;
    }
    TempDir dir_;
};

TEST_P(ResolveSideBySide, GivesTheMapOfTheOneAtATimeOrder) {
    const DomainCase& c = GetParam();
    set_hosts(hosts_for(c.names));
    Json providers = Json::object();
    Json custom = Json::array();
    ResolvedEndpoints expected;
    for (int i = 0; i < c.names; ++i) {
        if (i % 3 == 0) {
            custom.push_back(name(i));
        } else {
            providers["provider " + std::to_string(i % 3)].push_back(name(i));
        }
        if (c.duplicates_in_capitals) {
            std::string upper = name(i);
            for (char& ch : upper)
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            custom.push_back(" " + upper);
        }
        expected[name(i)] = expected_addresses(i);
    }
    const ResolvedEndpoints resolved = network::resolve_endpoints(
        write(Json{{"providers", providers}, {"custom_endpoints", custom}}));
    EXPECT_EQ(resolved, expected);

    // Each name looked up on its own, one after another, agrees name by name.
    ResolvedEndpoints one_by_one;
    for (const auto& [domain, addresses] : resolved) {
        one_by_one.merge(network::resolve_endpoints(write(Json{{"custom_endpoints", {domain}}})));
    }
    EXPECT_EQ(resolved, one_by_one);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResolveSideBySide,
                         testing::Values(DomainCase{"no_names", 0, false},
                                         DomainCase{"one_name", 1, false},
                                         DomainCase{"every_kind_once", 4, false},
                                         DomainCase{"thirty_with_duplicates_in_capitals", 30, true},
                                         DomainCase{"more_names_than_lookups_at_once", 75, false}),
                         [](const auto& row) { return row.param.name; });

// A name server on 127.0.0.1:53 (where the private resolv.conf points, with a 1 s timeout) that
// holds every query until it has seen queries for all the names it waits for, then answers
// them all. Lookups made one after another would each time out before the next one is asked.
class GatheringNameServer {
  public:
    explicit GatheringNameServer(std::set<std::string> names) : waiting_for_(std::move(names)) {
        fd_ = bind_udp_loopback(53);
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    GatheringNameServer(const GatheringNameServer&) = delete;
    GatheringNameServer& operator=(const GatheringNameServer&) = delete;
    ~GatheringNameServer() {
        thread_.request_stop();
        thread_.join();
        ::close(fd_);
    }

  private:
    struct Held {
        std::string query;
        sockaddr_in peer;
    };

    void serve(const std::stop_token& stop) {
        std::vector<Held> held;
        std::set<std::string> seen;
        while (!stop.stop_requested()) {
            pollfd waiting{fd_, POLLIN, 0};
            if (::poll(&waiting, 1, 20) <= 0) continue;
            char buffer[512];
            Held query{};
            socklen_t length = sizeof query.peer;
            const ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, 0,
                                           reinterpret_cast<sockaddr*>(&query.peer), &length);
            if (got < 17) continue;
            query.query.assign(buffer, static_cast<std::size_t>(got));
            seen.insert(question_name(query.query));
            held.push_back(std::move(query));
            if (!std::includes(seen.begin(), seen.end(), waiting_for_.begin(), waiting_for_.end()))
                continue;
            for (const Held& h : held) {
                const std::string reply = answer(h.query);
                ::sendto(fd_, reply.data(), reply.size(), 0,
                         reinterpret_cast<const sockaddr*>(&h.peer), sizeof h.peer);
            }
            held.clear();
        }
    }

    static std::size_t question_end(const std::string& query, std::string* name) {
        std::size_t pos = 12;
        while (pos < query.size() && query[pos] != 0) {
            const std::size_t label = static_cast<unsigned char>(query[pos++]);
            if (name && !name->empty()) *name += '.';
            if (name) *name += query.substr(pos, label);
            pos += label;
        }
        return pos + 5;  // zero byte, type, class
    }

    static std::string question_name(const std::string& query) {
        std::string name;
        question_end(query, &name);
        return name;
    }

    // An A record 203.0.113.7 for an A question; no records (but no error) for anything else.
    static std::string answer(const std::string& query) {
        const std::size_t end = question_end(query, nullptr);
        std::string reply = query.substr(0, end);
        const bool type_a = end <= query.size() && query[end - 4] == 0 && query[end - 3] == 1;
        reply[2] = static_cast<char>(0x81);
        reply[3] = static_cast<char>(0x80);
        reply[6] = 0;
        reply[7] = type_a ? 1 : 0;
        reply[8] = reply[9] = reply[10] = reply[11] = 0;
        if (type_a) {
            const unsigned char record[] = {0xc0, 0x0c, 0, 1, 0,   1, 0,   0,
                                            0,    60,   0, 4, 203, 0, 113, 7};
            reply.append(reinterpret_cast<const char*>(record), sizeof record);
        }
        return reply;
    }

    std::set<std::string> waiting_for_;
    int fd_ = -1;
    std::jthread thread_;
};

TEST(ResolveOverlap, NamesAreAskedForTogetherNotOneAfterAnother) {
    if (!isolate_process()) GTEST_SKIP() << "needs a private name server address";
    set_hosts("127.0.0.1 localhost\n");
    std::set<std::string> names;
    for (int i = 0; i < 12; ++i) names.insert("gathered-" + std::to_string(i) + ".test");
    const GatheringNameServer server(names);
    TempDir dir;
    const auto file = dir.path() / "endpoints.json";
    std::ofstream(file, std::ios::binary) << to_line(Json{{"custom_endpoints", names}});
    const ResolvedEndpoints resolved = network::resolve_endpoints(file);
    ResolvedEndpoints expected;
    for (const auto& n : names) expected[n] = {"203.0.113.7"};
    EXPECT_EQ(resolved, expected);
}

}  // namespace
}  // namespace vorn::test
