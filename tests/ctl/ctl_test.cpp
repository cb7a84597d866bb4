/*
 * Runs the built vorn-ctl as a child process and checks its exit status, standard output and
 * standard error. The other end is the service on a simulated machine, a bare listener that is
 * silent or slow, an impostor under another account, or nothing at all. Tests with the service put
 * the saved state and the machine's faults in place before the start, then compare the tool's
 * words with direct requests, the audit trail and the simulated firewall. Port 8765 is fixed, so
 * tests without the service fixture first move into a private network with isolate_process().
 */
#include <grp.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "ctl.h"
#include "oem_output.h"
#include "service_fixture.h"

namespace vorn::test {
namespace {

// Serves as user and group id alike. The expected texts of the impostor cases contain the number,
// so the two change together.
constexpr uid_t NOBODY = 65534;
// Written before the service starts; the mode and reason come back word for word in the expected
// outputs.
const char* const BLOCKED_STATE = "{\"mode\": \"BLOCKED\", \"reason\": \"HUMAN_EMERGENCY\"}";
const char* const ENABLED_STATE = "{\"mode\": \"ENABLED\", \"reason\": \"HUMAN_RESET\"}";

struct CtlRun {
    // Stays -1 when the pipes could not be made, a value that no finished child yields.
    int status = -1;
    std::string out;
    std::string err;
};

// Reads until end of file, which arrives only once every copy of the pipe's write end is closed;
// the caller must therefore close its own copy first. An interrupted read is repeated, and any
// other error returns the text gathered so far.
std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Runs vorn-ctl with `arguments`, as `account` when given (from a copy that account can run),
// with VORN_DEMO=1 when `demo`.
CtlRun run_ctl(const std::vector<std::string>& arguments, std::optional<uid_t> account = std::nullopt,
            const TempDir* copy_in = nullptr, bool demo = false) {
    std::string program = VORN_CTL_BINARY;
    if (copy_in != nullptr) {
        program = (copy_in->path() / "vorn-ctl").string();
        // Overwriting lets one directory serve several runs in the same test.
        std::filesystem::copy_file(VORN_CTL_BINARY, program, std::filesystem::copy_options::overwrite_existing);
        // The other account has to pass through this directory to reach the copy, so it is opened
        // to everyone.
        std::filesystem::permissions(copy_in->path(), std::filesystem::perms::all);
    }
    std::vector<std::string> texts{program};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    // Pointers are taken only after `texts` has its final size, since a later insertion could move
    // the strings and leave them dangling. The closing null is what execv needs to find the end.
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
    const pid_t pid = ::fork();
    // The child leaves through execv or _exit only, so it never returns into the test runner or
    // flushes output buffers copied from it. Status 126 means the account could not be changed and
    // 127 that the program could not be started.
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (demo) ::setenv("VORN_DEMO", "1", 1);
        // Groups go first and the user last: once the user id is given up, the process no longer
        // has the right to change its groups.
        if (account && (::setgroups(0, nullptr) != 0 || ::setgid(*account) != 0 || ::setuid(*account) != 0)) {
            ::_exit(126);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    CtlRun run;
    // Standard output is read to its end first; the error text waits in its own pipe until then.
    run.out = drain(out[0]);
    run.err = drain(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    // A child ended by a signal gets 128 plus its number, as in a shell: signal 9 gives 137. A
    // crash thus can't pass for an ordinary small exit status.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return run;
}

struct Row {
    const char* name;
    const char* state;
    std::vector<std::string> arguments;
    int status;
    const char* out;
    // Makes a failing case print its name instead of the raw bytes of the row.
    friend void PrintTo(const Row& row, std::ostream* stream) { *stream << row.name; }
};

// The parameter comes in through WithParamInterface because ServiceTest is already a test class;
// TestWithParam would bring in a second testing::Test base.
class CtlAgainstService : public ServiceTest, public testing::WithParamInterface<Row> {};

TEST_P(CtlAgainstService, ExitStatusAndWordsFollowTheReply) {
    // The state must be on disk before the start, as the service takes its mode from it.
    write_state(GetParam().state);
    start();
    const CtlRun run = run_ctl(GetParam().arguments);
    EXPECT_EQ(run.status, GetParam().status) << run.out << run.err;
    EXPECT_EQ(run.out, GetParam().out);
    // A refusal is an answer too and goes to standard output; standard error stays empty in every
    // row.
    EXPECT_EQ(run.err, "");
}

// Rows with the same command in different states show that the state decides: STOP is refused in
// BLOCKED, while SET_VALUE 42.5 passes in ENABLED and 71 fails there on its range. A refused
// recovery or reset also prints the unchanged mode on a second line. Row names become test names,
// so they keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CtlAgainstService,
    testing::Values(
        Row{"status", ENABLED_STATE, {"status"}, ctl::DONE, "AI control is ENABLED (HUMAN_RESET).\n"},
        Row{"block", ENABLED_STATE, {"block"}, ctl::DONE, "Blocked. AI control is BLOCKED (HUMAN_EMERGENCY).\n"},
        Row{"recovery", BLOCKED_STATE, {"recovery"}, ctl::DONE,
            "Recovery begun. AI control is RECOVERY (HUMAN_RECOVERY).\n"},
        Row{"recovery_refused_when_enabled", ENABLED_STATE, {"recovery"}, ctl::REFUSED,
            "Refused: recovery begins only in BLOCKED.\nAI control is ENABLED (HUMAN_RESET).\n"},
        Row{"reset_refused_when_blocked", BLOCKED_STATE, {"reset"}, ctl::REFUSED,
            "Refused: begin authorized recovery first.\nAI control is BLOCKED (HUMAN_EMERGENCY).\n"},
        Row{"authorize_allowed", ENABLED_STATE, {"authorize", "AI", "SET_VALUE", "42.5"}, ctl::DONE,
            "Allowed (ALLOW).\n"},
        Row{"authorize_out_of_range", ENABLED_STATE, {"authorize", "AI", "SET_VALUE", "71"}, ctl::REFUSED,
            "Refused (OUT_OF_RANGE).\n"},
        Row{"authorize_blocked", BLOCKED_STATE, {"authorize", "AI", "STOP"}, ctl::REFUSED,
            "Refused (AI_BLOCKED).\n"},
        Row{"json_prints_the_reply_line", ENABLED_STATE, {"--json", "status"}, ctl::DONE,
            "{\"ok\": true, \"mode\": \"ENABLED\", \"reason\": \"HUMAN_RESET\", \"last\": \"NONE\"}\n"},
        Row{"report_before_any_block", ENABLED_STATE, {"report"}, ctl::DONE,
            "No block has run since the service started.\n"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ServiceTest, CtlOfAStandardUserMayBlockButNotLiftTheIsolation) {
    write_state(BLOCKED_STATE);
    start();
    TempDir programs;
    // Both would lift the isolation step by step, so both are tried, and the mode is read back
    // afterwards through a direct request.
    for (const char* op : {"recovery", "reset"}) {
        const CtlRun refused = run_ctl({op}, NOBODY, &programs);
        EXPECT_EQ(refused.status, ctl::REFUSED) << op;
        EXPECT_EQ(refused.out, "Refused: Recovery and reset require an administrator.\n") << op;
    }
    EXPECT_EQ(request(Json{{"op", "status"}})["mode"], "BLOCKED");
    // Repeating a block in BLOCKED succeeds as well, so the standard user gets DONE here and not a
    // refusal.
    const CtlRun block = run_ctl({"block"}, NOBODY, &programs);
    EXPECT_EQ(block.status, ctl::DONE) << block.out << block.err;
}

TEST_F(ServiceTest, CtlWithAServicePidSendsOnlyToThatProcess) {
    write_state(BLOCKED_STATE);
    start();
    const std::string own = std::to_string(service_->pid());
    // The matching pid comes first, to show that the option by itself does not stop a request.
    const CtlRun status = run_ctl({"--service-pid", own, "status"});
    EXPECT_EQ(status.status, ctl::DONE) << status.err;
    // Another VORN service on the port (here: this one, taken for another pid) is sent nothing.
    const CtlRun other = run_ctl({"--service-pid", std::to_string(service_->pid() + 100000), "recovery"});
    EXPECT_EQ(other.status, ctl::NOT_ASKED);
    EXPECT_NE(other.err.find("refusing to talk to 127.0.0.1:8765"), std::string::npos) << other.err;
    // Recovery is permitted in BLOCKED, so had the request arrived, the mode would have changed.
    // The empty trail confirms that it was not even refused by the service.
    EXPECT_EQ(request(Json{{"op", "status"}})["mode"], "BLOCKED");
    EXPECT_TRUE(audit_records("RECOVERY").empty());
}

TEST_F(ServiceTest, CtlReportsTheLastBlockInWords) {
    // Present before the block runs, so that the report has one program rule and one stopped model
    // server to show.
    machine_.add_process("ollama.exe", "C:\\ollama\\ollama.exe");
    write_state(ENABLED_STATE);
    start();
    ASSERT_EQ(run_ctl({"block"}).status, ctl::DONE);
    const CtlRun run = run_ctl({"report"});
    EXPECT_EQ(run.status, ctl::DONE);
    // The time differs from run to run, so it is fetched by a direct request and built into the
    // expected text.
    const std::string at = request(Json{{"op", "report"}})["report"]["at"];
    EXPECT_EQ(run.out, "Last block at " + at +
                           "\nProgram rules (1):\n  C:\\ollama\\ollama.exe\nAddresses blocked: 3\n"
                           "Enterprise endpoints (0):\nModel servers stopped (1):\n  ollama\nFailed steps: none\n");
}

TEST(Ctl, NoServiceIsUnreachable) {
    ASSERT_TRUE(isolate_process()) << "needs the private network of the test process";
    const CtlRun run = run_ctl({"status"});
    EXPECT_EQ(run.status, ctl::NOT_ASKED);
    EXPECT_EQ(run.out, "");
    // Only the beginning is compared, because the system's own error text follows it.
    EXPECT_TRUE(run.err.starts_with("vorn-ctl: VORN service not reachable on 127.0.0.1:8765: ")) << run.err;
}

TEST(Ctl, ListenerThatNeverAnswersRunsOutOfTime) {
    ASSERT_TRUE(isolate_process());
    // Close-on-exec keeps the listening socket out of the vorn-ctl child, which would otherwise
    // hold a copy of it.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Allows the port to be bound again while closed connections of an earlier test still linger
    // on it.
    const int reuse = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8765);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // Accepted by this (root) process, then never read or answered.
    std::vector<int> held;
    // Accepted connections are kept open on purpose: closing one would end the tool's wait early,
    // with another error than the timeout.
    std::thread acceptor([&] {
        for (int client; (client = ::accept(listener, nullptr, nullptr)) >= 0;) held.push_back(client);
    });

    const auto started = std::chrono::steady_clock::now();
    const CtlRun run = run_ctl({"--timeout", "1", "block"});
    // Ten seconds for a timeout of one leaves room for a loaded machine, yet still catches a tool
    // that ignores its limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(run.status, ctl::NOT_ASKED);
    EXPECT_EQ(run.err, "vorn-ctl: VORN service did not answer: no reply within 1000 ms\n");
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    // The shutdown makes the blocked accept fail, which ends the thread's loop. `held` has no
    // lock, so it may be read only after this join.
    acceptor.join();
    for (const int client : held) ::close(client);
}

// A service too loaded to accept at once has no owner in the table yet: vorn-ctl waits for it
// instead of calling it an impostor, and one that never accepts did not answer.
TEST(Ctl, ListenerSlowToAcceptIsWaitedForAndNeverCalledAnImpostor) {
    ASSERT_TRUE(isolate_process());
    // Reports failure as -1 because a gtest ASSERT returns void and can't stand in a lambda that
    // returns a value; the callers assert on the result.
    const auto listen_on_port = [] {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int reuse = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(8765);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0) {
            ::close(listener);
            return -1;
        }
        return listener;
    };
    // The kernel completes the handshake from the backlog, so vorn-ctl gets its connection
    // although nobody ever calls accept.
    const int never_accepts = listen_on_port();
    ASSERT_GE(never_accepts, 0);
    const CtlRun never = run_ctl({"--timeout", "1", "status"});
    ::close(never_accepts);
    EXPECT_EQ(never.status, ctl::NOT_ASKED);
    // Differs from the text for a connection that was taken but not answered, so the two kinds of
    // silence can be told apart.
    EXPECT_EQ(never.err, "vorn-ctl: VORN service did not answer: the listener did not take the connection within 1000 ms\n");

    const int listener = listen_on_port();
    ASSERT_GE(listener, 0);

    // Taken after 3 s (today's lookups gave up after 2 s), then answered as the service would.
    std::thread slow([&] {
        // Three seconds lie well inside the ten that the tool is given below, so the delay alone
        // must not make it fail.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const int client = ::accept(listener, nullptr, nullptr);
        // The request is read before the reply: closing a socket with unread input can reset the
        // connection and lose the answer.
        char buffer[256];
        (void)!::read(client, buffer, sizeof buffer);
        // The write leaves out the terminating zero byte of the array, so the line ends at its
        // newline.
        const char reply[] = "{\"ok\": true, \"mode\": \"BLOCKED\", \"reason\": \"HUMAN_EMERGENCY\", \"last\": \"NONE\"}\n";
        (void)!::write(client, reply, sizeof reply - 1);
        ::close(client);
    });
    const CtlRun run = run_ctl({"--timeout", "10", "status"});
    slow.join();
    ::close(listener);
    EXPECT_EQ(run.status, ctl::DONE) << run.err;
    EXPECT_EQ(run.out, "AI control is BLOCKED (HUMAN_EMERGENCY).\n");
}

// A standard user's program on the port while the service is down must not pass for it: a
// fleet tool would count the machine as blocked. That holds for a vorn-ctl of the same account
// too (the isolated software may run as the operator's account); only a demo, said to be one,
// trusts a service of its own account, and then says so.
struct ImpostorCase {
    const char* name;
    // Whether vorn-ctl shares the impostor's account; otherwise it runs under the account of the
    // test itself.
    bool ctl_as_nobody;
    bool demo;
    int status;
    const char* out;
    const char* err;
    friend void PrintTo(const ImpostorCase& row, std::ostream* stream) { *stream << row.name; }
};

class CtlAgainstImpostor : public testing::TestWithParam<ImpostorCase> {};

TEST_P(CtlAgainstImpostor, OnlyADemoTrustsAListenerOfItsOwnAccount) {
    const ImpostorCase& row = GetParam();
    ASSERT_TRUE(isolate_process());
    // Tells the parent when the impostor is listening; without it vorn-ctl could run too early and
    // merely find nothing on the port.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t impostor = ::fork();
    if (impostor == 0) {
        // The account changes before the socket is made, so that the listener is owned by uid
        // 65534.
        if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(126);
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(8765);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0) {
            ::_exit(3);
        }
        (void)!::write(ready[1], "x", 1);
        const char reply[] = "{\"ok\": true, \"mode\": \"BLOCKED\", \"reason\": \"HUMAN_EMERGENCY\", \"last\": \"NONE\"}\n";
        // The loop has no way out; the parent ends it with SIGKILL. Client sockets are never
        // closed, so the reply alone has to be enough for the tool.
        for (;;) {
            const int client = ::accept(listener, nullptr, nullptr);
            if (client < 0) continue;
            (void)!::write(client, reply, sizeof reply - 1);  // and held open
        }
    }
    ::close(ready[1]);
    char byte = 0;
    // One byte means listening. If the child has exited, the read returns 0 instead of blocking,
    // because the parent has closed its own write end.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the impostor could not listen";
    ::close(ready[0]);

    TempDir programs;
    // Only the run under the other account needs a copy of the program and a directory to hold it.
    const CtlRun run = row.ctl_as_nobody ? run_ctl({"block"}, NOBODY, &programs, row.demo)
                                         : run_ctl({"block"}, std::nullopt, nullptr, row.demo);
    ::kill(impostor, SIGKILL);
    ::waitpid(impostor, nullptr, 0);
    EXPECT_EQ(run.status, row.status);
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err, row.err);
}

// The uid in the text is NOBODY, the account that the impostor takes on.
const char* const REFUSED_IMPOSTOR =
    "vorn-ctl: refusing to talk to 127.0.0.1:8765: the listener is not the VORN service "
    "(owner: uid 65534)\n";

// The rows try both flags in every combination, and only both together give DONE. A demo run by
// root is still refused, because the listener does not belong to its own account; the accepted one
// must carry the note on standard error.
INSTANTIATE_TEST_SUITE_P(
    Cases, CtlAgainstImpostor,
    testing::Values(
        ImpostorCase{"root_ctl", false, false, ctl::NOT_ASKED, "", REFUSED_IMPOSTOR},
        ImpostorCase{"root_ctl_in_a_demo", false, true, ctl::NOT_ASKED, "", REFUSED_IMPOSTOR},
        ImpostorCase{"ctl_of_the_same_account", true, false, ctl::NOT_ASKED, "", REFUSED_IMPOSTOR},
        ImpostorCase{"demo_of_the_same_account", true, true, ctl::DONE,
                     "Blocked. AI control is BLOCKED (HUMAN_EMERGENCY).\n",
                     "vorn-ctl: note: the service runs as uid 65534, this account: a demo, which "
                     "any program of this account could stand in for\n"}),
    [](const auto& row) { return std::string(row.param.name); });

// No service runs here, so the usage text shows that the command line was turned down before any
// connection was tried.
TEST(Ctl, CommandLinesThatAreNotRequestsAreRefusedWithTheUsage) {
    // The first entry spells out its type so that the rest can be plain braces. Between them they
    // cover a missing command, wrong case, surplus and missing words, an unknown option, options
    // without a value, zero as a timeout or pid, and a pid with a letter behind its digits.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, {"STATUS"}, {"status", "extra"}, {"authorize", "AI"},
          {"--timeout", "0", "status"}, {"--timeout"}, {"--verbose", "status"}, {"--service-pid", "0", "status"},
          {"--service-pid", "12x", "status"}, {"--service-pid"}}) {
        const CtlRun run = run_ctl(arguments);
        EXPECT_EQ(run.status, ctl::NOT_ASKED);
        EXPECT_TRUE(run.err.starts_with("usage: vorn-ctl")) << run.err;
    }
}

// The self-test through vorn-ctl, against the real service and its simulated machine.
class CtlSelfTest : public ServiceTest {
protected:
    // Scripts of the simulated machine's runs that acted on the self-test's rules.
    std::vector<std::string> selftest_scripts() const {
        std::vector<std::string> scripts;
        for (const auto& run : machine_.invocations()) {
            // A run need not carry a script, so the optional is tested before its text is
            // searched.
            if (run.script && run.script->find("SELFTEST") != std::string::npos) scripts.push_back(*run.script);
        }
        return scripts;
    }
    // The check's line of the output, or empty.
    static std::string line_of(const std::string& out, const std::string& check) {
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            // The colon and blank make the whole name match, not just its beginning. A missing
            // line gives an empty string, which then fails the caller's comparison.
            if (line.starts_with(check + ": ")) return line;
        }
        return "";
    }
};

// Kept in the order of the reply, because a test below picks a check by its position. The 16 names
// also match the totals expected in the output and the audit record, so a new check changes all of
// them.
const std::vector<std::string> SELFTEST_CHECKS = {
    "PowerShell version and language mode", "PowerShell start", "PowerShell host round trip",
    "active firewall policy", "program rule creation", "program rule listing", "non-ASCII path round trip",
    "rule removal by name", "address rule creation", "address rule change", "rule removal by prefix",
    "data directory owner and access", "Event Log source and message file",
    "service start type and restart actions", "listener account", "no powershell.exe beside the service"};

TEST_F(CtlSelfTest, RunsEveryCheckThroughTheServiceAndLeavesItsRulesNowhere) {
    machine_.add_process("claude.exe", "C:\\Claude\\claude.exe");
    write_state(BLOCKED_STATE);
    start();
    // Made before the service listens; its address rules follow on their own time.
    const auto service_rules = program_rules();

    // The rules were captured just before this, to be compared with those found after the
    // self-test.
    const CtlRun run = run_ctl({"selftest"});
    EXPECT_EQ(run.status, ctl::DONE) << run.out << run.err;
    for (const std::string& check : SELFTEST_CHECKS) {
        EXPECT_TRUE(line_of(run.out, check).starts_with(check + ": ok")) << check << ": " << run.out;
    }
    EXPECT_NE(line_of(run.out, "PowerShell host round trip").find(" ms through a resident host)"), std::string::npos);
    // Spelled as UTF-8 bytes, so the comparison does not depend on how the source file is encoded.
    EXPECT_NE(line_of(run.out, "non-ASCII path round trip").find("Z\xC3\xBCrich Ann's \xE2\x80\x98tools"),
              std::string::npos);
    EXPECT_TRUE(run.out.ends_with("All 16 checks passed.\n")) << run.out;

    // Every firewall form ran under the self-test's prefix; the service's rules are as they were.
    const auto scripts = selftest_scripts();
    // One fragment for each kind of script. It is enough that some script contains it, so neither
    // the order nor the number of runs matters.
    for (const char* form : {"New-NetFirewallRule -DisplayName 'VORN - SELFTEST - 001'", "$names=@('VORN - SELFTEST - 001')",
                             "-Name 'VORN-SELFTEST-IPv4-001'", "$rules=@(", "$keep=@()", "Get-NetFirewallApplicationFilter"}) {
        EXPECT_TRUE(std::any_of(scripts.begin(), scripts.end(),
                                [&](const std::string& script) { return script.find(form) != std::string::npos; }))
            << form;
    }
    // Two separate promises: the service's own rules are the same as before, and none with the
    // self-test's prefix remain.
    EXPECT_EQ(program_rules(), service_rules);
    EXPECT_TRUE(rules_with_prefix("VORN - SELFTEST - ").empty());
    const auto records = audit_records("SELFTEST");
    // Asserted and not just expected, because the next line reads element 0.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["detail"], (Json{{"passed", 16}, {"failed", 0}, {"not_checkable", 0}}));

    // A second full self-test, this time for the JSON form. It comes after the audit check, which
    // expects exactly one SELFTEST record.
    const Json reply = Json::parse(run_ctl({"--json", "selftest"}).out);
    EXPECT_EQ(reply["ok"], true);
    ASSERT_EQ(reply["checks"].size(), SELFTEST_CHECKS.size());
    // Position 11 counts from zero, so this is the twelfth name of SELFTEST_CHECKS.
    EXPECT_EQ(reply["checks"][11], (Json{{"check", "data directory owner and access"}, {"result", "ok"},
                                         {"detail", "uid 0, mode 0755"}}));
}

// Under ConstrainedLanguage every check of the scripts passes, each script in a PowerShell process
// of its own; only the resident hosts, which need FullLanguage, are missing.
TEST_F(CtlSelfTest, ConstrainedLanguageFailsOnlyTheResidentHosts) {
    machine_.update([](sim::Machine& m) { m.faults.host.language = "ConstrainedLanguage"; });
    start();
    const CtlRun run = run_ctl({"selftest"});
    // One failed check is enough for the refused status, though the other fifteen pass.
    EXPECT_EQ(run.status, ctl::REFUSED) << run.out;
    for (const std::string& check : SELFTEST_CHECKS) {
        const bool hosts = check == "PowerShell host round trip";
        // Compared with true so that the same line serves both outcomes: the host check must say
        // FAILED and every other one ok.
        EXPECT_EQ(line_of(run.out, check).starts_with(check + (hosts ? ": FAILED" : ": ok")), true) << run.out;
    }
    EXPECT_NE(line_of(run.out, "PowerShell version and language mode").find("ConstrainedLanguage: the scripts run"),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(rules_with_prefix("VORN - SELFTEST - ").empty());
}

TEST_F(CtlSelfTest, AStandardUserMayNotRunIt) {
    start();
    TempDir programs;
    const CtlRun run = run_ctl({"selftest"}, NOBODY, &programs);
    EXPECT_EQ(run.status, ctl::REFUSED);
    EXPECT_EQ(run.out, "Refused: The self-test requires an administrator.\n");
    // The refusal comes before any work: not one script with the self-test's rules has run, and
    // the attempt left one record.
    EXPECT_TRUE(selftest_scripts().empty());
    EXPECT_EQ(audit_records("ACCESS_DENIED").size(), 1u);
}

struct PolicyRow {
    const char* name;
    // A function, so that each row can change a different part of the simulated machine before the
    // service starts.
    std::function<void(sim::Machine&)> machine;
    const char* firewall;  // the status member; null: the firewall applies the rules
    const char* record;    // the detail of the trail's FIREWALL_ record, when there is one
    friend void PrintTo(const PolicyRow& row, std::ostream* stream) { *stream << row.name; }
};

class CtlFirewallPolicy : public CtlSelfTest, public testing::WithParamInterface<PolicyRow> {};

// What the active firewall policy does with the rules, as every reader of a block shows it: the
// reply and a later status, vorn-ctl's words and exit, the BLOCK record, the report and the
// record of the change.
TEST_P(CtlFirewallPolicy, ABlockSaysWhetherTheFirewallAppliesItsRules) {
    const PolicyRow& row = GetParam();
    machine_.add_process("claude.exe", "C:\\Apps\\claude.exe");
    machine_.update(row.machine);
    write_state(ENABLED_STATE);
    start();
    // Empty when the firewall applies the rules, so the comparisons below also prove that no
    // firewall line is printed then.
    const std::string line = row.firewall ? std::string("Firewall: ") + row.firewall + ".\n" : "";
    // One exit status covers both bad verdicts: "not verified" ends in NOT_ENFORCED just as "not
    // enforced" does.
    const int exit = row.firewall ? ctl::NOT_ENFORCED : ctl::DONE;
    const CtlRun block = run_ctl({"block"});
    EXPECT_EQ(block.out, "Blocked. AI control is BLOCKED (HUMAN_EMERGENCY).\n" + line);
    EXPECT_EQ(block.status, exit);
    const CtlRun status = run_ctl({"status"});
    EXPECT_EQ(status.out, "AI control is BLOCKED (HUMAN_EMERGENCY).\n" + line);
    EXPECT_EQ(status.status, exit);

    // A null value stands for an absent member: value() returns the same null when the key is
    // missing, so one comparison serves both kinds of row.
    const Json expected = row.firewall ? Json(row.firewall) : Json();
    EXPECT_EQ(request(Json{{"op", "status"}}).value("firewall", Json()), expected);
    const auto blocks = audit_records("BLOCK");
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0]["detail"].value("firewall", Json()), expected);
    EXPECT_EQ(request(Json{{"op", "report"}})["report"].value("firewall", Json()), expected);
    const CtlRun report = run_ctl({"report"});
    // The report prints the verdict without the full stop that ends it in `line`, so the text is
    // put together anew here.
    EXPECT_EQ(line_of(report.out, "Firewall"), row.firewall ? std::string("Firewall: ") + row.firewall : "") << report.out;

    // Gathers all FIREWALL_ records as text, so the comparison below catches a missing, a doubled
    // and an unexpected one alike. The order of keys within the detail counts too.
    std::vector<std::string> changes;
    for (const Json& record : audit_records()) {
        if (record["event"].get<std::string>().starts_with("FIREWALL_")) {
            changes.push_back(record["event"].get<std::string>() + " " + to_line(record["detail"]));
        }
    }
    EXPECT_EQ(changes, row.record ? std::vector<std::string>{row.record} : std::vector<std::string>{});
}

// Position 1 of the profiles is Private and 2 is Public, as the expected texts show. In each
// failing row the record repeats the reason from the status without its "not enforced: " or "not
// verified: " beginning.
INSTANTIATE_TEST_SUITE_P(
    Cases, CtlFirewallPolicy,
    testing::Values(
        PolicyRow{"every_profile_applies_local_rules", [](sim::Machine&) {}, nullptr, nullptr},
        PolicyRow{"public_profile_ignores_local_rules",
                  [](sim::Machine& m) { m.policy.profiles[2].allow_local_firewall_rules = "False"; },
                  "not enforced: Public profile ignores local rules (AllowLocalFirewallRules False, set by policy)",
                  "FIREWALL_NOT_ENFORCED {\"reason\": \"Public profile ignores local rules "
                  "(AllowLocalFirewallRules False, set by policy)\"}"},
        PolicyRow{"private_profile_off", [](sim::Machine& m) { m.policy.profiles[1].enabled = "False"; },
                  "not enforced: Private profile is off (Enabled False)",
                  "FIREWALL_NOT_ENFORCED {\"reason\": \"Private profile is off (Enabled False)\"}"},
        // One program rule and a part of each address family.
        PolicyRow{"rules_missing_from_the_active_store",
                  [](sim::Machine& m) { m.policy.local_rules_in_active_store = false; },
                  "not enforced: 3 of 3 VORN rules missing from the active store",
                  "FIREWALL_NOT_ENFORCED {\"reason\": \"3 of 3 VORN rules missing from the active store\"}"},
        PolicyRow{"policy_read_fails",
                  [](sim::Machine& m) {
                      // Makes the policy query fail with an error text. The line break at its end
                      // is gone in the expected record.
                      m.faults.fail.push_back({"-PolicyStore ActiveStore -ErrorAction Stop", 1, "",
                                               "Get-NetFirewallProfile : The RPC server is unavailable.\r\n"});
                  },
                  "not verified: the active firewall policy could not be read",
                  "FIREWALL_NOT_VERIFIED {\"reason\": \"the active firewall policy could not be read\", "
                  "\"error\": \"Get-NetFirewallProfile : The RPC server is unavailable.\"}"}),
    [](const auto& row) { return std::string(row.param.name); });

// The trail records a change of the verdict, not every verification: one record when the
// policy comes to ignore the rules, one when it applies them again, and the status follows.
TEST_F(CtlFirewallPolicy, TheTrailRecordsEachChangeOnceAndTheStatusFollows) {
    // This test shares the fixture but is no parameterised one, so it must not call GetParam().
    machine_.update([](sim::Machine& m) { m.policy.profiles[0].allow_local_firewall_rules = "False"; });
    write_state(BLOCKED_STATE);
    // The local variable hides the method of the same name, so the call needs `this->`.
    auto environment = this->environment();
    // Verifying every second lets several rounds pass within the waits below.
    environment["VORN_ADDRESS_RULE_VERIFY_SECONDS"] = "1";
    // Built here instead of through start(), so that the changed environment reaches the process.
    service_ = std::make_unique<ServiceProcess>(programdata_.path(), environment);
    ASSERT_TRUE(service_->wait_listening());
    // Counts the policy checks by a piece of text in their script, as a verification without a
    // change leaves no audit record to count.
    const auto checks = [&] {
        const auto runs = machine_.invocations();
        return std::count_if(runs.begin(), runs.end(), [](const sim::Invocation& run) {
            return run.script && run.script->find("$patterns=") != std::string::npos;
        });
    };
    // Four checks with the same verdict have to pass first; only then does a single record show
    // that repeats are not written.
    ASSERT_TRUE(wait_for([&] { return checks() >= 4; }, 20s)) << "the start's check and three verifications";
    EXPECT_EQ(audit_records("FIREWALL_NOT_ENFORCED").size(), 1u);
    EXPECT_EQ(run_ctl({"status"}).status, ctl::NOT_ENFORCED);

    // NotConfigured does not forbid local rules, so the next verification finds them applied
    // again.
    machine_.update([](sim::Machine& m) { m.policy.profiles[0].allow_local_firewall_rules = "NotConfigured"; });
    // The change is noticed by a later verification, not at once, so the test waits for its record
    // before asking for the status.
    ASSERT_TRUE(wait_for([&] { return !audit_records("FIREWALL_ENFORCED").empty(); }, 20s));
    const CtlRun status = run_ctl({"status"});
    EXPECT_EQ(status.out, "AI control is BLOCKED (HUMAN_EMERGENCY).\n");
    EXPECT_EQ(status.status, ctl::DONE);
    // Still one: coming back to the good verdict writes its own record and does not repeat the old
    // one.
    EXPECT_EQ(audit_records("FIREWALL_NOT_ENFORCED").size(), 1u);
    EXPECT_EQ(to_line(audit_records("FIREWALL_ENFORCED")[0]["detail"]), "{}");
}

struct FaultRow {
    const char* name;
    sim::ScriptFault fault;
    const char* check;
    // What follows the check's name and colon in the output, compared in full and not just by its
    // beginning.
    const char* line;
    friend void PrintTo(const FaultRow& row, std::ostream* stream) { *stream << row.name; }
};

class CtlSelfTestFault : public CtlSelfTest, public testing::WithParamInterface<FaultRow> {};

// What the machine says wrong is the check's exact failure, and the rules still go.
TEST_P(CtlSelfTestFault, IsReportedAsTheCheckFailure) {
    // GetParam() is static, so the lambda can call it without capturing anything. The fault is in
    // place before the service starts.
    machine_.update([](sim::Machine& m) { m.faults.fail.push_back(GetParam().fault); });
    start();
    const CtlRun run = run_ctl({"selftest"});
    EXPECT_EQ(run.status, ctl::REFUSED) << run.out;
    EXPECT_EQ(line_of(run.out, GetParam().check), std::string(GetParam().check) + ": " + GetParam().line) << run.out;
    // Must hold in each row, even where the failure strikes while the rules are being made or
    // listed.
    EXPECT_TRUE(rules_with_prefix("VORN - SELFTEST - ").empty());
}

// A fault may also be a run that succeeds with unwelcome output, as in the first row:
// "Domain|True|False" is a profile that is on but ignores local rules, and
// "Private|False|NotConfigured" one that is off. Both reasons appear, joined by a semicolon, while
// "Public|True|True" adds none. In the last row the listing returns a path cut short with a
// question mark in it, and the failure has to quote both the path sent and the one held.
INSTANTIATE_TEST_SUITE_P(
    Cases, CtlSelfTestFault,
    testing::Values(
        FaultRow{"policy_ignores_local_rules",
                 {"Get-NetFirewallProfile", 0, "Domain|True|False\r\nPrivate|False|NotConfigured\r\nPublic|True|True\r\n", ""},
                 "active firewall policy",
                 "FAILED: Domain profile ignores local rules (AllowLocalFirewallRules False, set by policy); "
                 "Private profile is off (Enabled False)"},
        FaultRow{"restricted_language",
                 {"$PSVersionTable", 0, "5.1.19041.4522|RestrictedLanguage\r\n", ""},
                 "PowerShell version and language mode",
                 "FAILED: PowerShell 5.1.19041.4522 runs the service's scripts in RestrictedLanguage, which "
                 "refuses parts of them; FullLanguage or ConstrainedLanguage is needed"},
        FaultRow{"rule_creation_denied",
                 {"-DisplayName 'VORN - SELFTEST - 001'", 1, "", "New-NetFirewallRule : Access is denied.\r\n"},
                 "program rule creation", "FAILED: PowerShell failed: New-NetFirewallRule : Access is denied."},
        FaultRow{"path_altered_on_the_way",
                 {"SELFTEST - *' -ErrorAction SilentlyContinue | ForEach-Object { (-join", 0,
                  sim::to_escapes("VORN - SELFTEST - 001") + "|" +
                      sim::to_escapes("C:\\Program Files\\VORN self-test\\Z?rich") + "\r\n",
                  ""},
                 "non-ASCII path round trip",
                 "FAILED: sent 'C:\\Program Files\\VORN self-test\\Z\xC3\xBCrich Ann's \xE2\x80\x98tools\xE2\x80\x99\\"
                 "\xE6\x9D\xB1\xE4\xBA\xAC probe.exe', the firewall holds 'C:\\Program Files\\VORN self-test\\Z?rich'"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vorn::test
