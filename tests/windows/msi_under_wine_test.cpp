// The Windows Installer package under wine: installed, upgraded and removed with msiexec /qn,
// the service started by wine's service manager and asked over 127.0.0.1:8765 from Linux, its
// PowerShell runs going to the stand-in (the administrators' registry value) and its simulated
// machine. Each test process has its own network and mount namespaces (vorn_test_main); the
// wine prefix named by VORN_WINE_PREFIX is shared, so these tests run one at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "isolation.h"
#include "sim_state.h"
#include "wine_run.h"

extern char** environ;

namespace vorn::test {
namespace {

const std::string APP_PATH = "C:\\Users\\Ann's PC\\AppData\\Claude\\claude.exe";
const char* const SESSION_ENVIRONMENT = "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment";
const char* const EVENT_SOURCE = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VORN";

// What the package's uninstall runs through PowerShell, one family of rules each.
std::string family_removal(const std::string& prefix) {
    return "Get-NetFirewallRule -DisplayName '" + prefix +
           "*' -ErrorAction SilentlyContinue | Remove-NetFirewallRule -ErrorAction SilentlyContinue";
}

class WineMsi : public testing::Test {
protected:
    void SetUp() override {
        const char* prefix = std::getenv("VORN_WINE_PREFIX");
        if (!prefix || !*prefix) GTEST_SKIP() << "VORN_WINE_PREFIX names no wine prefix";
        ASSERT_TRUE(isolate_process()) << "needs a private network namespace";
        set_hosts("127.0.0.1 localhost\n::1 localhost\n");
        prefix_ = prefix;
        for (const auto* package : {&first_, &second_}) {
            ASSERT_TRUE(std::filesystem::exists(*package)) << *package << " is missing: scripts/test_windows.sh builds it";
        }
        stop_wineserver();
        std::filesystem::remove_all(data());
        machine_.init();
        machine_.add_process("claude.exe", APP_PATH);

        // Services get their environment from the registry, not from the Linux side: the
        // stand-in finds its machine through it. Read when wine's service manager starts.
        ASSERT_EQ(wine({"reg", "add", "HKLM\\Software\\VORN", "/v", "PowerShellPath", "/t", "REG_SZ", "/d",
                        windows_path(build_ / "sim" / "bin" / "powershell.exe"), "/f"}),
                  0);
        ASSERT_EQ(wine({"reg", "add", SESSION_ENVIRONMENT, "/v", "VORN_SIM_DIR", "/t", "REG_SZ", "/d",
                        windows_path(machine_.dir()), "/f"}),
                  0);
        stop_wineserver();
    }

    void TearDown() override {
        if (prefix_.empty()) return;
        // Nothing stays installed for the next test in this prefix, whatever failed.
        for (const auto* package : {&second_, &first_}) msiexec({"/x", windows_path(*package), "/qn"});
        wine({"sc", "delete", "VORN"});
        wine({"reg", "delete", SESSION_ENVIRONMENT, "/v", "VORN_SIM_DIR", "/f"});
        stop_wineserver();
    }

    // The ProgramData known folder, which the service, the tools and the package all use (wine's
    // service manager gives services PROGRAMDATA=C:\users\Public, which none of them reads).
    std::filesystem::path data() const { return prefix_ / "drive_c" / "ProgramData" / "VORN"; }
    std::filesystem::path installed() const { return prefix_ / "drive_c" / "Program Files" / "VORN"; }

    std::vector<std::string> environment() const {
        std::vector<std::string> entries;
        for (char** entry = environ; *entry; ++entry) entries.emplace_back(*entry);
        entries.push_back("WINEPREFIX=" + prefix_.string());
        entries.push_back("WINEDEBUG=-all");
        return entries;
    }
    int wine(std::vector<std::string> args) const {
        args.insert(args.begin(), "wine");
        return run(std::move(args), environment());
    }
    int msiexec(std::vector<std::string> args) const {
        args.insert(args.begin(), "msiexec");
        return wine(std::move(args));
    }
    void stop_wineserver() const {
        run({"wineserver", "-k"}, environment());
        run({"wineserver", "-w"}, environment());
    }
    static bool listening() { return wait_for([] { return port_open(); }, std::chrono::seconds(60)); }

    std::vector<std::string> rule_names() const {
        std::vector<std::string> names;
        for (const auto& rule : machine_.machine().rules) names.push_back(rule.display_name);
        return names;
    }
    bool ran(const std::string& script) const {
        const auto runs = machine_.invocations();
        return std::any_of(runs.begin(), runs.end(), [&](const sim::Invocation& run) { return run.script == script; });
    }

    TempDir root_;
    std::filesystem::path prefix_;
    const std::filesystem::path build_ = VORN_WINDOWS_BUILD_DIR;
    const std::filesystem::path first_ = build_ / "msi" / "vorn-first.msi";
    const std::filesystem::path second_ = build_ / "msi" / "vorn-second.msi";
    sim::StateFolder machine_{root_.path() / "machine"};
};

TEST_F(WineMsi, InstallUpgradeAndRemovalKeepTheModeAndTheTrail) {
    ASSERT_EQ(msiexec({"/i", windows_path(first_), "/qn"}), 0);
    ASSERT_TRUE(listening()) << "the installed service did not start";
    EXPECT_EQ(request(Json{{"op", "status"}})["reason"], "FAIL_CLOSED");
    EXPECT_EQ(request(Json{{"op", "block"}})["reason"], "HUMAN_EMERGENCY");
    EXPECT_EQ(rule_names(), std::vector<std::string>{"VORN - AI BLOCK - 001"});
    // The shipped catalogue reached the data directory through the service.
    EXPECT_NE(slurp(data() / "ai_endpoints.json").find("\"providers\""), std::string::npos);
    EXPECT_NE(output_of({"wine", "reg", "query", EVENT_SOURCE, "/v", "EventMessageFile"}, environment())
                  .find("C:\\Program Files\\VORN\\vorn-service.exe"),
              std::string::npos);

    // An upgrade replaces the service and keeps the mode, the rules and the trail.
    const std::string trail = slurp(data() / "audit.jsonl");
    ASSERT_EQ(msiexec({"/i", windows_path(second_), "/qn"}), 0);
    ASSERT_TRUE(listening()) << "the upgraded service did not start";
    EXPECT_EQ(to_line(request(Json{{"op", "status"}})),
              R"({"ok": true, "mode": "BLOCKED", "reason": "HUMAN_EMERGENCY", "last": "NONE"})");
    EXPECT_EQ(slurp(data() / "audit.jsonl").rfind(trail, 0), 0u) << "the trail was not kept whole";
    EXPECT_NE(slurp(data() / "audit.jsonl").find(R"("reason": "HUMAN_EMERGENCY", "record": "loaded")"), std::string::npos);
    EXPECT_EQ(rule_names(), std::vector<std::string>{"VORN - AI BLOCK - 001"});
    // Only the uninstall removes the self-test's rules by their prefix (the service's own
    // removals of its families look the same).
    EXPECT_FALSE(ran(family_removal("VORN - SELFTEST - "))) << "the upgrade ran the uninstall's rule removal";

    // An older package does not replace a newer one.
    EXPECT_NE(msiexec({"/i", windows_path(first_), "/qn"}), 0);
    EXPECT_EQ(request(Json{{"op", "status"}})["mode"], "BLOCKED");

    // Removal: the service, the programs, the source and the rules go; the data stays.
    ASSERT_EQ(msiexec({"/x", windows_path(second_), "/qn"}), 0);
    EXPECT_TRUE(wait_for([] { return !port_open(); }, std::chrono::seconds(30))) << "the service still listens";
    EXPECT_NE(wine({"sc", "query", "VORN"}), 0) << "the service is still registered";
    EXPECT_FALSE(std::filesystem::exists(installed()));
    EXPECT_NE(wine({"reg", "query", EVENT_SOURCE}), 0) << "the Event Log source is still registered";
    EXPECT_TRUE(ran(family_removal("VORN - API BLOCK - ")));
    EXPECT_TRUE(ran(family_removal("VORN - SELFTEST - ")));
    EXPECT_TRUE(rule_names().empty());
    EXPECT_EQ(slurp(data() / "audit.jsonl").rfind(trail, 0), 0u) << "the trail did not outlive the product";
    EXPECT_NE(slurp(data() / "state.json").find("HUMAN_EMERGENCY"), std::string::npos);
    EXPECT_EQ(slurp(data() / "key.bin").size(), 32u);
}

// The installed service's self-test, asked by a Windows program (vorn-ctl.exe cannot confirm
// the listener under wine, whose connection table names no owner for it): under wine every check
// passes or says it cannot be made here; none fails, and none passes silently.
TEST_F(WineMsi, SelfTestOfTheInstalledServiceFailsNothingAndNamesWhatWineCannotAnswer) {
    ASSERT_EQ(msiexec({"/i", windows_path(first_), "/qn"}), 0);
    ASSERT_TRUE(listening());
    const std::string line = output_of({"wine", (build_ / "tests" / "windows" / "vorn-request.exe").string(),
                                        R"({"op": "selftest"})"},
                                       environment());
    std::printf("%s", line.c_str());  // the checks under wine, for the record of the run
    const Json reply = parse_json(line).value_or(Json());
    ASSERT_TRUE(reply.contains("checks")) << line;
    EXPECT_EQ(reply["ok"], false);
    std::map<std::string, std::string> results;
    for (const Json& check : reply["checks"]) {
        results[check["check"]] = check["result"];
        EXPECT_NE(check["result"], "failed") << check;
    }
    EXPECT_EQ(results["data directory owner and access"], "not checkable here");
    EXPECT_EQ(results["service start type and restart actions"], "not checkable here");
    for (const char* check : {"PowerShell host round trip", "non-ASCII path round trip", "rule removal by prefix", "Event Log source and message file",
                              "no powershell.exe beside the service"}) {
        EXPECT_EQ(results[check], "ok") << check;
    }
    EXPECT_EQ(rule_names(), std::vector<std::string>{"VORN - AI BLOCK - 001"});
}

TEST_F(WineMsi, RemovalWithRemoveDataRemovesTheDataDirectory) {
    ASSERT_EQ(msiexec({"/i", windows_path(first_), "/qn"}), 0);
    ASSERT_TRUE(listening());
    std::filesystem::create_directories(data() / "inner");
    std::filesystem::copy_file(data() / "state.json", data() / "inner" / "state.json");
    ASSERT_TRUE(std::filesystem::exists(data() / "audit.jsonl"));
    ASSERT_EQ(msiexec({"/x", windows_path(first_), "/qn", "REMOVEDATA=1"}), 0);
    EXPECT_FALSE(std::filesystem::exists(data()));
    EXPECT_FALSE(std::filesystem::exists(installed()));
}

}  // namespace
}  // namespace vorn::test
