// The Windows build of the service, run under wine, driven from Linux over 127.0.0.1:8765.
// Each test process has its own network and mount namespaces (vorn_test_main); the wine prefix
// named by VORN_WINE_PREFIX is shared, so these tests run one at a time, and each starts and
// ends its own wineserver inside its namespace so that the service's sockets live there.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "isolation.h"
#include "sim_state.h"
#include "wine_run.h"

extern char** environ;

namespace vorn::test {
namespace {

constexpr const char* TEST_HOSTS =
    "127.0.0.1 localhost\n::1 localhost\n"
    "192.0.2.10 api.test-ai.example\n2001:db8::10 api.test-ai.example\n"
    "198.51.100.7 chat.test-ai.example\n";

constexpr const char* TEST_ENDPOINTS =
    "{\"version\": 1, \"providers\": {\"Test AI\": [\"api.test-ai.example\", "
    "\"chat.test-ai.example\"]}, \"custom_endpoints\": []}";

// A path with a blank and an apostrophe, the hard case for quoting on its way to the firewall.
const std::string APP_PATH = "C:\\Users\\Ann's PC\\AppData\\Claude\\claude.exe";

class WineService : public testing::Test {
protected:
    void SetUp() override {
        const char* prefix = std::getenv("VORN_WINE_PREFIX");
        if (!prefix || !*prefix) GTEST_SKIP() << "VORN_WINE_PREFIX names no wine prefix";
        ASSERT_TRUE(isolate_process()) << "needs a private network namespace";
        set_hosts(TEST_HOSTS);
        prefix_ = prefix;
        stop_wineserver();

        std::filesystem::remove_all(data());
        std::filesystem::create_directories(data());
        std::ofstream(data() / "ai_endpoints.json", std::ios::binary) << TEST_ENDPOINTS;

        // The stand-in sits beside the service, where Windows looks first.
        std::filesystem::create_directories(bin());
        const std::filesystem::path build = VORN_WINDOWS_BUILD_DIR;
        std::filesystem::copy_file(build / "service" / "vorn-service.exe", bin() / "vorn-service.exe");
        std::filesystem::copy_file(build / "sim" / "bin" / "powershell.exe", bin() / "powershell.exe");
        for (const char* program : {"vorn-request.exe", "vorn-bind-probe.exe"}) {
            std::filesystem::copy_file(build / "tests" / "windows" / program, bin() / program);
        }
        std::filesystem::copy_file(build / "tools" / "ctl" / "vorn-ctl.exe", bin() / "vorn-ctl.exe");

        // The service starts PowerShell by its absolute path; the administrators' registry
        // value points it at the stand-in.
        ASSERT_EQ(run({"wine", "reg", "add", "HKLM\\Software\\VORN", "/v", "PowerShellPath", "/t",
                       "REG_SZ", "/d", windows_path(bin() / "powershell.exe"), "/f"},
                      environment()),
                  0);

        machine_.init();
        machine_.add_process("claude.exe", APP_PATH);
    }

    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (!prefix_.empty()) stop_wineserver();
    }

    std::filesystem::path data() const { return prefix_ / "drive_c" / "ProgramData" / "VORN"; }
    std::filesystem::path bin() const { return root_.path() / "bin"; }

    std::vector<std::string> environment() const {
        std::vector<std::string> entries;
        for (char** entry = environ; *entry; ++entry) entries.emplace_back(*entry);
        // The stand-in reads its state folder through wine's Z: drive, the Linux root.
        entries.push_back("WINEPREFIX=" + prefix_.string());
        entries.push_back("WINEDEBUG=-all");
        entries.push_back("VORN_SIM_DIR=" + windows_path(machine_.dir()));
        return entries;
    }

    void start() {
        ASSERT_EQ(run({"wine", (bin() / "vorn-service.exe").string()}, environment(), &pid_), 0);
        // It answers while its start sequence still runs, saying so; a report starts no sweep.
        ASSERT_TRUE(wait_for([] {
            if (!port_open()) return false;
            const auto reply = parse_json(exchange("{\"op\": \"report\"}\n"));
            return reply && reply->is_object() && !reply->contains("starting");
        }, std::chrono::seconds(60))) << "the service under wine did not listen";
    }

    // The reply to a request sent by a Windows program under wine.
    Json windows_request(const Json& payload) const {
        const std::string reply = output_of(
            {"wine", (bin() / "vorn-request.exe").string(), to_line(payload)}, environment());
        return parse_json(reply).value_or(Json());
    }

    void stop_wineserver() {
        run({"wineserver", "-k"}, environment());
        run({"wineserver", "-w"}, environment());
    }

    std::vector<sim::Rule> rules_named(const std::string& prefix) const {
        std::vector<sim::Rule> found;
        for (const auto& rule : machine_.machine().rules) {
            if (rule.display_name.rfind(prefix, 0) == 0) found.push_back(rule);
        }
        return found;
    }

    TempDir root_;
    std::filesystem::path prefix_;
    sim::StateFolder machine_{root_.path() / "machine"};
    pid_t pid_ = -1;
};

TEST_F(WineService, FirstStartFailsClosedWithItsFilesAndExactReply) {
    start();
    EXPECT_EQ(exchange("{\"op\": \"status\"}\n"),
              "{\"ok\": true, \"mode\": \"BLOCKED\", \"reason\": \"FAIL_CLOSED\", \"last\": \"NONE\"}\n");
    EXPECT_EQ(slurp(data() / "state.json"),
              "{\r\n  \"mode\": \"BLOCKED\",\r\n  \"reason\": \"FAIL_CLOSED\"\r\n}");
    EXPECT_EQ(slurp(data() / "key.bin").size(), 32u);
    EXPECT_TRUE(std::filesystem::exists(data() / "ai_catalog.json"));
    EXPECT_EQ(slurp(data() / "audit.jsonl").rfind("{\"ts\": ", 0), 0u);

    // Starting in BLOCKED re-creates the program rules.
    const auto program_rules = rules_named("VORN - AI BLOCK - ");
    ASSERT_EQ(program_rules.size(), 1u);
    EXPECT_EQ(program_rules[0].display_name, "VORN - AI BLOCK - 001");
    EXPECT_EQ(program_rules[0].program, APP_PATH);
}

TEST_F(WineService, BlockRecoveryAndResetDriveTheFirewall) {
    std::ofstream(data() / "state.json", std::ios::binary)
        << "{\"mode\": \"ENABLED\", \"reason\": \"HUMAN_RESET\"}";
    start();
    EXPECT_EQ(request(Json{{"op", "status"}})["mode"], "ENABLED");
    EXPECT_TRUE(rules_named("VORN - ").empty());

    EXPECT_EQ(to_line(request(Json{{"op", "block"}})),
              R"({"ok": true, "mode": "BLOCKED", "reason": "HUMAN_EMERGENCY", "last": "NONE"})");
    const auto program_rules = rules_named("VORN - AI BLOCK - ");
    ASSERT_EQ(program_rules.size(), 1u);
    EXPECT_EQ(program_rules[0].program, APP_PATH);
    const auto address_rules = [&] {
        std::map<std::string, std::vector<std::string>> found;
        for (const auto& rule : rules_named("VORN - API BLOCK - ")) {
            found[rule.display_name] = rule.remote_addresses;
        }
        return found;
    };
    const std::map<std::string, std::vector<std::string>> expected = {
        {"VORN - API BLOCK - IPv4", {"192.0.2.10", "198.51.100.7"}},
        {"VORN - API BLOCK - IPv6", {"2001:db8::10"}},
    };
    // The background thread rebuilds these every two seconds; they must settle to this.
    EXPECT_TRUE(wait_for([&] { return address_rules() == expected; })) << "address rules differ";

    // Only a privileged Windows account may take the steps out. A Linux program is no process
    // that wine's connection table can name: like any peer that cannot be identified, it is
    // refused.
    EXPECT_EQ(to_line(request(Json{{"op", "recovery"}})),
              R"({"ok": false, "error": "FORBIDDEN", )"
              R"("message": "Recovery and reset require an administrator."})");
    EXPECT_EQ(windows_request(Json{{"op", "recovery"}})["mode"], "RECOVERY");
    EXPECT_EQ(to_line(windows_request(Json{{"op", "reset"}})),
              R"({"ok": true, "mode": "ENABLED", "reason": "HUMAN_RESET", "last": "NONE"})");
    EXPECT_TRUE(wait_for([&] { return rules_named("VORN - ").empty(); })) << "rules left after reset";
}

// vorn-ctl.exe under wine. Wine's connection table names no process for the service's side of
// a connection, so the client cannot confirm that the listener is the service and refuses to
// talk to it, as it must for an unknown listener; on Windows the table names the process that
// the service control manager names as VORN. Without a service it says so with exit status 2 as
// well.
TEST_F(WineService, CtlRefusesAListenerItCannotConfirmAndSaysWhenTheServiceIsGone) {
    start();
    const std::string ctl = (bin() / "vorn-ctl.exe").string();
    EXPECT_EQ(run({"wine", ctl, "recovery"}, environment()), 2);
    EXPECT_EQ(request(Json{{"op", "status"}})["mode"], "BLOCKED") << "nothing was sent";

    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    stop_wineserver();
    EXPECT_EQ(run({"wine", ctl, "--timeout", "5", "status"}, environment()), 2);
}

// With address reuse on Windows, a second program could bind the same address and port and be
// handed the console's connections; the service's exclusive use refuses it.
TEST_F(WineService, SecondProgramCannotBindTheServicePort) {
    start();
    EXPECT_EQ(run({"wine", (bin() / "vorn-bind-probe.exe").string()}, environment()), 3)
        << "another wine process bound 127.0.0.1:8765 beside the service";
    EXPECT_EQ(request(Json{{"op", "status"}})["mode"], "BLOCKED");
}

// Installed as the service VORN, the program reports running once it listens and ends on stop.
TEST_F(WineService, RunsAsTheServiceVornUnderTheServiceManager) {
    ASSERT_EQ(run({"wine", "sc", "create", "VORN", "binPath=", windows_path(bin() / "vorn-service.exe")},
                  environment()),
              0);
    // Deleted on every way out, so a failure here leaves no service behind in the prefix.
    const auto remove_service = [this](void*) { run({"wine", "sc", "delete", "VORN"}, environment()); };
    const std::unique_ptr<void, decltype(remove_service)> registered(this, remove_service);
    ASSERT_EQ(run({"wine", "sc", "start", "VORN"}, environment()), 0);
    ASSERT_TRUE(wait_for([] { return port_open(); }, std::chrono::seconds(60)));
    EXPECT_EQ(request(Json{{"op", "status"}})["mode"], "BLOCKED");
    EXPECT_EQ(run({"wine", "sc", "stop", "VORN"}, environment()), 0);
    EXPECT_TRUE(wait_for([] { return !port_open(); }, std::chrono::seconds(30)))
        << "the service still listens after its stop";
}

// A PowerShell run in flight when the service is killed must not keep the control port: the
// restart listens and answers at once.
TEST_F(WineService, ARunLeftBehindByAKilledServiceDoesNotHoldThePort) {
    std::ofstream(data() / "state.json", std::ios::binary)
        << "{\"mode\": \"ENABLED\", \"reason\": \"HUMAN_RESET\"}";
    start();
    machine_.update([](sim::Machine& m) { m.faults.delay_ms = 60000; });
    std::thread operator_([] { exchange("{\"op\": \"block\"}\n", 10s); });
    // The block saves its record first, then starts its runs, which wait out the delay.
    ASSERT_TRUE(wait_for([&] {
        return slurp(data() / "state.json").find("BLOCKED") != std::string::npos;
    }));
    std::this_thread::sleep_for(3s);
    machine_.update([](sim::Machine& m) { m.faults.delay_ms = 0; });

    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    operator_.join();
    start();
    // The port may answer from a listening socket the old run inherited: only a reply counts.
    const std::string reply = exchange("{\"op\": \"status\"}\n", 10s);
    EXPECT_NE(reply.find("\"mode\": \"BLOCKED\""), std::string::npos) << "reply: " << reply;
}

}  // namespace
}  // namespace vorn::test
