/*
 * These tests check which accounts may operate the service: block, status and authorize are open
 * to other accounts, while recovery and reset pass for root and for the account the service runs
 * under. The Access tests write a state file, start the service on it, send requests from a child
 * process under another uid, and compare the reply with the mode, the state file and the audit
 * records. The state has to be written before the start, and the tests' own requests count as
 * root's. The ConnectionTable tests need no service: they pass hand-built kernel table text to
 * socket_owner_in_table, which finds the uid behind a connection.
 */
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>

#include "other_account.h"
#include "peer_identity.h"
#include "service_fixture.h"

namespace vorn::test {
namespace {

const char* const BLOCKED_STATE = "{\"mode\": \"BLOCKED\", \"reason\": \"HUMAN_EMERGENCY\"}";
const char* const RECOVERY_STATE = "{\"mode\": \"RECOVERY\", \"reason\": \"HUMAN_RECOVERY\"}";
const char* const ENABLED_STATE = "{\"mode\": \"ENABLED\", \"reason\": \"HUMAN_RESET\"}";
// Compared as a whole string, so the order of the fields, the spacing and the closing line feed
// all count.
const std::string FORBIDDEN =
    "{\"ok\": false, \"error\": \"FORBIDDEN\", \"message\": \"Recovery and reset require an "
    "administrator.\"}\n";

std::string line_of(const char* op) { return to_line(Json{{"op", op}}) + "\n"; }

class Access : public ServiceTest {
  protected:
    // Asks the running service rather than reading the file, so it also shows that the service
    // still answers after a refusal.
    std::string mode() { return request(Json{{"op", "status"}})["mode"]; }
};

struct Refusal {
    const char* name;
    const char* state;
    const char* op;
    // The mode expected after the refusal, which is the one the row started in.
    const char* mode;
    // GoogleTest calls this to print a parameter, so a failure shows the row's name instead of raw
    // bytes.
    friend void PrintTo(const Refusal& row, std::ostream* out) { *out << row.name; }
};

class AccessRefusal : public Access, public testing::WithParamInterface<Refusal> {};

TEST_P(AccessRefusal, UnprivilegedPeerChangesNothingAndIsAuditedWhileRootPasses) {
    write_state(GetParam().state);
    // Plants one block rule before the start, so that a reset which took effect despite the
    // refusal would be noticed by the missing rule.
    machine_.update([](sim::Machine& machine) {
        sim::Rule rule;
        rule.display_name = "VORN - AI BLOCK - 001";
        rule.program = "C:\\a.exe";
        machine.rules.push_back(rule);
    });
    start();
    // Read after the start, so anything the service writes while starting is not mistaken for an
    // effect of the refused request.
    const std::string state_before = slurp(data() / "state.json");

    const ChildExchange child = exchange_as(NOBODY, line_of(GetParam().op));
    ASSERT_TRUE(child.connected);
    EXPECT_EQ(child.reply, FORBIDDEN);
    EXPECT_EQ(mode(), GetParam().mode);
    EXPECT_EQ(slurp(data() / "state.json"), state_before);
    // The conversion to std::string makes this compare the text; two const char pointers would
    // compare addresses.
    if (GetParam().mode == std::string("RECOVERY")) {
        EXPECT_EQ(machine_.machine().rules.size(), 1u) << "a refused reset removes no rule";
    }
    // Exactly one record is expected, and the child's own port in it ties the record to this
    // connection.
    const auto denied = audit_records("ACCESS_DENIED");
    ASSERT_EQ(denied.size(), 1u);
    EXPECT_EQ(to_line(denied[0]["detail"]),
              to_line(Json{{"op", GetParam().op},
                           {"peer", "127.0.0.1:" + std::to_string(child.port)},
                           {"account", "uid 65534"}}));
    EXPECT_TRUE(audit_records("RECOVERY").empty() && audit_records("ENABLE").empty());

    // The same operation from the same mode succeeds for the test's own account, so the refusal
    // above came from the caller's account and not from the mode.
    EXPECT_EQ(request(Json{{"op", GetParam().op}})["ok"], true) << "root may";
}

// Each operation starts from the mode in which it is allowed, recovery from BLOCKED and reset from
// RECOVERY, so the account is the only ground for refusing it.
INSTANTIATE_TEST_SUITE_P(Cases, AccessRefusal,
                         testing::Values(Refusal{"recovery", BLOCKED_STATE, "recovery", "BLOCKED"},
                                         Refusal{"reset", RECOVERY_STATE, "reset", "RECOVERY"}),
                         [](const auto& row) { return std::string(row.param.name); });

// A client that closes at once leaves a socket no process holds, and the kernel lists some of
// those under uid 0: they must not pass for root.
TEST_F(Access, PeerThatHangsUpAtOnceIsStillRefused) {
    write_state(RECOVERY_STATE);
    start();
    // Whether the client's socket is still listed when the service looks it up depends on timing,
    // so the exchange is repeated to meet more than one outcome.
    constexpr std::size_t TRIES = 10;
    for (std::size_t i = 0; i < TRIES; ++i) {
        // Without a line feed the request is taken at the end of the stream, after the hang-up.
        ASSERT_TRUE(exchange_as(NOBODY, "{\"op\": \"reset\"}", true).connected);
    }
    // The children do not wait for an answer, so the records may appear after the loop has ended.
    ASSERT_TRUE(wait_for([&] { return audit_records("ACCESS_DENIED").size() == TRIES; }));
    for (const auto& record : audit_records("ACCESS_DENIED")) {
        const std::string account = record["detail"]["account"];
        // Either the lookup still finds the client's uid or it finds no owner. Both must lead to a
        // refusal; "uid 0" would fail here.
        EXPECT_TRUE(account == "uid 65534" || account == "unidentified") << account;
    }
    EXPECT_EQ(mode(), "RECOVERY");
    EXPECT_TRUE(audit_records("ENABLE").empty());
}

TEST_F(Access, EmergencyStopStatusAndAuthorizationStayOpenToEveryone) {
    write_state(ENABLED_STATE);
    start();
    const std::string authorize =
        to_line(Json{{"op", "authorize"}, {"source", "AI"}, {"action", "STOP"}}) + "\n";
    // Asked first, while the mode is still ENABLED, because the block on the next line changes it.
    EXPECT_EQ(exchange_as(NOBODY, authorize).reply,
              "{\"ok\": true, \"allowed\": true, \"reason\": \"ALLOW\"}\n");
    EXPECT_EQ(Json::parse(exchange_as(NOBODY, line_of("block")).reply)["mode"], "BLOCKED");
    EXPECT_EQ(Json::parse(exchange_as(NOBODY, line_of("status")).reply)["ok"], true);
    EXPECT_TRUE(audit_records("ACCESS_DENIED").empty());
}

TEST_F(Access, ServiceAccountItselfMayRecoverAndOthersMayNot) {
    write_state(BLOCKED_STATE);
    // The service runs as NOBODY here and keeps its state and audit files in this folder, so the
    // folder must change owner before the service starts.
    give_to(programdata_.path(), NOBODY);
    ServiceAs service(NOBODY, programdata_.path(), environment());
    ASSERT_TRUE(service.wait_listening());
    // NOBODY - 1 is neither root nor the service's account. Its refused recovery comes first and
    // leaves BLOCKED in place, so the accepted recovery and then the reset can follow in their
    // required order.
    EXPECT_EQ(exchange_as(NOBODY - 1, line_of("recovery")).reply, FORBIDDEN);
    EXPECT_EQ(Json::parse(exchange_as(NOBODY, line_of("recovery")).reply)["mode"], "RECOVERY");
    EXPECT_EQ(Json::parse(exchange_as(NOBODY, line_of("reset")).reply)["mode"], "ENABLED");
}

// Rows as the kernel writes them on this machine: each 32-bit word of an address in the
// machine's byte order, ports in hexadecimal.
std::string word(std::uint32_t network_order) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", network_order);
    return text;
}

std::string v4(const char* address) {
    in_addr parsed{};
    ::inet_pton(AF_INET, address, &parsed);
    // s_addr holds the bytes in network order, and word prints them as the machine's own integer,
    // as the kernel does.
    return word(parsed.s_addr);
}

std::string row(const std::string& local, const std::string& remote, const char* state,
                unsigned uid, unsigned long inode) {
    // Only the addresses, state, uid and inode vary between cases; the queue, timer and trailing
    // columns are filler that keeps uid and inode in their places.
    return "   7: " + local + " " + remote + " " + state +
           " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) + "        0 " +
           std::to_string(inode) + " 1 0000000000000000 20 4 30 10 -1\n";
}

const std::string HEADER =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

struct TableCase {
    const char* name;
    std::string table;
    // Empty when the table must yield no owner, which is not the same as uid 0.
    std::optional<unsigned> uid;
    friend void PrintTo(const TableCase& row, std::ostream* out) { *out << row.name; }
};

class ConnectionTable : public testing::TestWithParam<TableCase> {};

TEST_P(ConnectionTable, FindsTheOwnerOfTheClientsLiveSocketOnly) {
    // Port 0x9CB0 is 40112, and 8765 is 0x223D, the two port texts used in the rows below.
    const TcpEndpoint client{"127.0.0.1", 0x9CB0};
    const TcpEndpoint server{"127.0.0.1", 8765};
    EXPECT_EQ(socket_owner_in_table(GetParam().table, client, server), GetParam().uid);
}

const std::string CLIENT = v4("127.0.0.1") + ":9CB0";
const std::string SERVER = v4("127.0.0.1") + ":223D";
const std::string MAPPED_CLIENT =
    "0000000000000000" + word(htonl(0xFFFF)) + v4("127.0.0.1") + ":9CB0";
const std::string MAPPED_SERVER =
    "0000000000000000" + word(htonl(0xFFFF)) + v4("127.0.0.1") + ":223D";

// In client_row the server's row comes first with uid 0, so a match in the wrong direction would
// return 0 instead of 1000. The time-wait row has the right addresses but state 06 and no inode,
// so its uid 0 must not count. other_port differs in the last digit only. Of the damaged lines,
// the first has an unreadable address and too few columns, and the second matches the connection
// but has uid -5; the scan must go on past both to reach 1002.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionTable,
    testing::Values(
        TableCase{"client_row",
                  HEADER + row(SERVER, CLIENT, "01", 0, 500) + row(CLIENT, SERVER, "01", 1000, 501),
                  1000},
        TableCase{"server_row_alone_is_not_the_client", HEADER + row(SERVER, CLIENT, "01", 0, 500),
                  std::nullopt},
        TableCase{"time_wait_row_reads_uid_0", HEADER + row(CLIENT, SERVER, "06", 0, 0),
                  std::nullopt},
        TableCase{"other_port", HEADER + row(v4("127.0.0.1") + ":9CB1", SERVER, "01", 1000, 501),
                  std::nullopt},
        TableCase{"mapped_ipv6_row", HEADER + row(MAPPED_CLIENT, MAPPED_SERVER, "01", 1001, 502),
                  1001},
        TableCase{"damaged_lines_skipped",
                  HEADER + "   1: zz:9CB0 " + SERVER + " 01\n" + "   2: " + CLIENT + " " + SERVER +
                      " 01 0:0 0:0 0 -5 0 9\n" + row(CLIENT, SERVER, "01", 1002, 503),
                  1002},
        TableCase{"empty", "", std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vorn::test
