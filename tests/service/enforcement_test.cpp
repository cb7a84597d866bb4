/*
 * Runs the service against a simulated machine and checks what a block enforces, what a restart or
 * background pass restores, and what recovery and reset stop or take away. A test sets up
 * processes, hosts, faults and data files, writes a state, starts the service, then sends ops or
 * waits. Results are read from the machine's rules, processes and PowerShell invocations and from
 * the audit trail. The state is written before the start because it decides the mode the service
 * comes up in. Background work runs beside the test, so its effects are polled with wait_for, and
 * the absence of work is shown by sleeping past a cycle.
 */
#include <random>
#include <thread>

#include "local_ai.h"
#include "service_fixture.h"

namespace vorn::test {
namespace {

const char* const ENABLED_STATE = "{\"mode\": \"ENABLED\", \"reason\": \"HUMAN_RESET\"}";
// Starting from this state, enforcement comes from startup and the background passes, with no
// block request.
const char* const BLOCKED_STATE = "{\"mode\": \"BLOCKED\", \"reason\": \"HUMAN_EMERGENCY\"}";

const std::string CLAUDE = "C:\\Users\\op\\AppData\\Local\\Claude\\claude.exe";
const std::string CHATGPT = "C:\\Program Files\\ChatGPT\\ChatGPT.EXE";
// An apostrophe ends a single-quoted PowerShell string unless it is doubled, so this path gets a
// correct rule only if the script quotes it properly.
const std::string APOSTROPHE = "D:\\Users' Tools\\agent.exe";
// The bytes are U+2019 in UTF-8, which PowerShell also accepts as a single quote. The last hex
// escape ends at the s, which is no hex digit.
const std::string TYPOGRAPHIC = "D:\\Team\xE2\x80\x99s Bots\\bot.exe";

Json op(const char* name) { return Json{{"op", name}}; }

class Enforcement : public ServiceTest {
protected:
    std::vector<std::string> running_names() const {
        // One entry for each process, repeats included, so a count of zero means that every
        // instance has gone.
        std::vector<std::string> names;
        for (const auto& process : machine_.machine().processes) names.push_back(process.name);
        return names;
    }

    // Replaces a file the fixture may already have put there. Binary mode keeps the bytes and line
    // endings exactly as given.
    void write_data_file(const char* name, std::string_view content) const {
        std::ofstream(data() / name, std::ios::binary) << content;
    }
};

TEST_F(Enforcement, EmergencyBlockCutsOffApplicationsAddressesAndLocalModels) {
    set_hosts(std::string(TEST_HOSTS) + "203.0.113.5 api.corp-ai.example\n");
    machine_.add_process("claude.exe", CLAUDE);
    // A second process of the same program: together with the configured path below, CLAUDE is
    // named three times and must still get one rule.
    machine_.add_process("claude.exe", CLAUDE);
    machine_.add_process("ChatGPT.exe", CHATGPT);
    machine_.add_process("copilot.exe", std::nullopt);  // another user's: path unreadable
    // The process name matches but the file is no .exe, so it must not appear among the targets.
    machine_.add_process("claude.exe", "C:\\Odd\\claude.dat");
    // A target only because process_names lists notepad below.
    machine_.add_process("notepad.exe", "C:\\Windows\\notepad.exe");
    machine_.add_process("ollama.exe", "C:\\ollama\\ollama.exe");
    machine_.add_process("ollama.exe", "C:\\ollama\\ollama.exe");
    // Must neither get a rule nor be stopped, unlike the ollama processes beside it.
    machine_.add_process("llama-cli.exe", "C:\\llama\\llama-cli.exe");
    // Paths must come out trimmed, once each and without the empty entry. Endpoint names must come
    // out trimmed and in lower case, but the repeated one stays twice in the BLOCK record.
    write_data_file("enterprise_ai.json", to_indented(Json{
        {"version", 1},
        {"process_names", {"notepad"}},
        {"executable_paths", {APOSTROPHE, "  " + TYPOGRAPHIC + " ", CLAUDE, ""}},
        {"api_endpoints", {" API.Corp-AI.example ", "api.corp-ai.example", "gone.corp-ai.example"}}}));
    write_state(ENABLED_STATE);
    start();

    EXPECT_EQ(to_line(request(op("block"))),
              R"({"ok": true, "mode": "BLOCKED", "reason": "HUMAN_EMERGENCY", "last": "NONE"})");

    // Sorted by code point: "C:\\ollama" after "C:\\Windows", "D:\\Team" before "D:\\Users".
    const std::vector<std::string> expected_targets = {CHATGPT, CLAUDE, "C:\\Windows\\notepad.exe",
                                                       "C:\\ollama\\ollama.exe", TYPOGRAPHIC, APOSTROPHE};
    auto programs = program_rules();
    // Rules are created side by side: the store holds them in the order they were finished.
    std::sort(programs.begin(), programs.end(),
              [](const auto& a, const auto& b) { return a.display_name < b.display_name; });
    ASSERT_EQ(programs.size(), expected_targets.size());
    for (std::size_t i = 0; i < programs.size(); ++i) {
        // Numbers follow the sorted targets, not the order of creation: index 0, CHATGPT, is 001
        // and index 5, APOSTROPHE, is 006. The fixed two zeros fit because there are fewer than
        // ten targets.
        EXPECT_EQ(programs[i].display_name, "VORN - AI BLOCK - 00" + std::to_string(i + 1));
        EXPECT_EQ(programs[i].program, expected_targets[i]);
        EXPECT_EQ(programs[i].direction, "Outbound");
        EXPECT_EQ(programs[i].action, "Block");
    }

    const auto addresses = address_rules();
    ASSERT_EQ(addresses.size(), 2u);
    EXPECT_EQ(addresses[0].display_name, "VORN - API BLOCK - IPv4");
    EXPECT_EQ(addresses[0].remote_addresses,
              (std::vector<std::string>{"192.0.2.10", "198.51.100.7", "203.0.113.5"}));
    EXPECT_EQ(addresses[1].display_name, "VORN - API BLOCK - IPv6");
    EXPECT_EQ(addresses[1].remote_addresses, std::vector<std::string>{"2001:db8::10"});

    const auto names = running_names();
    // Both ollama processes must be gone, yet the BLOCK record below names the server once,
    // without its extension.
    EXPECT_EQ(std::count(names.begin(), names.end(), "ollama.exe"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "llama-cli.exe"), 1);

    const auto sets = audit_records("AI_FIREWALL_BLOCK_SET");
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0]["detail"], Json({{"blocked", expected_targets}, {"errors", Json::array()}}));
    const auto blocks = audit_records("BLOCK");
    ASSERT_EQ(blocks.size(), 1u);
    // api_blocked counts distinct addresses, not names: three IPv4 and one IPv6 make 4. Comparing
    // the text of the lines also fixes the order of the keys.
    EXPECT_EQ(to_line(blocks[0]["detail"]),
              to_line(Json{{"app_firewall_ok", true}, {"api_firewall_ok", true}, {"api_blocked", 4},
                           {"enterprise_endpoints", {"api.corp-ai.example", "api.corp-ai.example",
                                                     "gone.corp-ai.example"}},
                           {"local_ai_ok", true}, {"local_ai_stopped", {"ollama"}}}));
    EXPECT_FALSE(std::filesystem::exists(data() / "enterprise_endpoints_runtime.json"));
}

TEST_F(Enforcement, FailuresInsideTheBlockAreReportedAndTheBlockStillSucceeds) {
    machine_.add_process("claude.exe", CLAUDE);
    machine_.add_process("ollama.exe", "C:\\ollama\\ollama.exe");
    // A malformed name here costs one ENTERPRISE_ENDPOINT_ERROR record and the block goes on; the
    // same kind of name in ai_endpoints.json makes the request fail, as a later test shows.
    write_data_file("enterprise_ai.json", to_indented(Json{{"executable_paths", {APOSTROPHE}},
                                                           {"api_endpoints", {"bad..name"}}}));
    machine_.update([](sim::Machine& m) {
        // Matched against the script text, so it hits the rule for CLAUDE alone: the other two
        // targets lie outside C:\Users\op.
        m.faults.fail.push_back({"-Program 'C:\\Users\\op", 1, "", "Access is denied."});
        m.faults.fail.push_back({"VORN - API BLOCK - IPv6", 1, "", "The rule could not be created."});
        // The server disappears as it is being stopped, which counts as a failed stop and not as a
        // stopped server.
        m.faults.vanish_on_stop.push_back("ollama");
    });
    write_state(ENABLED_STATE);
    start();
    EXPECT_EQ(request(op("block"))["ok"], true);

    // The failed target moves from blocked to errors with PowerShell's own message, and the
    // remaining targets still get their rules.
    EXPECT_EQ(audit_records("AI_FIREWALL_BLOCK_SET")[0]["detail"],
              Json({{"blocked", {"C:\\ollama\\ollama.exe", APOSTROPHE}}, {"errors", {{{"path", CLAUDE}, {"error", "Access is denied."}}}}}));
    const auto enterprise_errors = audit_records("ENTERPRISE_ENDPOINT_ERROR");
    ASSERT_EQ(enterprise_errors.size(), 1u);
    EXPECT_NE(enterprise_errors[0]["detail"]["error"].get<std::string>().find("bad..name"), std::string::npos);
    const Json block = audit_records("BLOCK").at(0)["detail"];
    EXPECT_EQ(block["app_firewall_ok"], false);
    // One failed family is enough to make this false, although only the IPv6 rule was refused.
    EXPECT_EQ(block["api_firewall_ok"], false);
    EXPECT_EQ(block["api_blocked"], 3) << "counted whether or not the rules were created";
    EXPECT_EQ(block["local_ai_ok"], false);
    EXPECT_EQ(block["local_ai_stopped"], Json::array());
    EXPECT_FALSE(std::filesystem::exists(data() / "enterprise_endpoints_runtime.json"));
}

TEST_F(Enforcement, StatusInBlockedStartsASweepThatStopsAModelServerThatCameBack) {
    write_state(BLOCKED_STATE);
    start();
    // Added after the start, so no block request covers it. The capital O must survive into the
    // stop script checked below.
    machine_.add_process("Ollama.exe", "C:\\ollama\\ollama.exe");
    EXPECT_EQ(request(op("status"))["mode"], "BLOCKED");
    // Within the sweep's budget, which began before the reply: PowerShell 7 on a loaded machine
    // takes seconds for the discovery and the stop.
    EXPECT_TRUE(wait_for([&] { return running_names().empty(); }, local_ai::SWEEP_BUDGET))
        << "the sweep goes on after the reply";
    // A run is logged once PowerShell has exited, a moment after its change.
    EXPECT_TRUE(wait_for([&] {
        const auto log = machine_.invocations();
        return std::any_of(log.begin(), log.end(), [](const sim::Invocation& run) {
            return run.script && run.script->starts_with("$names=@('Ollama'); foreach ($name in $names) { try { Stop-Process");
        });
    }));
}

// Each reset tries both removals, and the mode changes only when both succeed; a denied reset can
// be repeated from RECOVERY.
TEST_F(Enforcement, ResetRemovesBothFamiliesOrIsDeniedAndStaysInRecovery) {
    machine_.add_process("claude.exe", CLAUDE);
    write_state(BLOCKED_STATE);
    start();
    ASSERT_TRUE(wait_for([&] { return address_rules().size() == 2; })) << "the first pass adds address rules";
    ASSERT_EQ(program_rules().size(), 1u);
    machine_.update([](sim::Machine& m) {
        // The text includes the pipe into Remove-, so the fault hits the removal of address rules
        // and not other scripts that mention the same prefix.
        m.faults.fail.push_back({"'VORN - API BLOCK - *' -ErrorAction SilentlyContinue | Remove-", 1, "", "Firewall busy."});
    });
    ASSERT_EQ(request(op("recovery"))["ok"], true);
    EXPECT_EQ(to_line(request(op("reset"))),
              R"({"ok": false, "mode": "RECOVERY", "reason": "HUMAN_RECOVERY", "last": "NONE"})");
    // Each family reports its own error; the empty app_error means that the program rules were
    // removed.
    EXPECT_EQ(audit_records("RESET_DENIED").at(0)["detail"], Json({{"app_error", ""}, {"api_error", "Firewall busy."}}));
    EXPECT_TRUE(program_rules().empty()) << "what the other removal took away stays removed";
    EXPECT_EQ(address_rules().size(), 2u);

    machine_.update([](sim::Machine& m) { m.faults.fail.clear(); });
    EXPECT_EQ(request(op("reset"))["mode"], "ENABLED");
    EXPECT_TRUE(address_rules().empty());
    EXPECT_TRUE(machine_.machine().rules.empty());
}

TEST_F(Enforcement, RestartInBlockedRecreatesProgramRulesBeforeListening) {
    machine_.add_process("claude.exe", CLAUDE);
    // Slow scripts make the order visible: if the port opened before the rules were made, the
    // check straight after start() would find none.
    machine_.update([](sim::Machine& m) { m.faults.delay_ms = 300; });
    write_state(BLOCKED_STATE);
    start();
    const auto programs = program_rules();
    ASSERT_EQ(programs.size(), 1u) << "present as soon as the port answers";
    EXPECT_EQ(programs[0].program, CLAUDE);
}

// The mode is saved and the program rules are made before the endpoint names are used, so both
// remain although the reply is an error and no BLOCK record is written.
TEST_F(Enforcement, UnusableEndpointNameFailsTheBlockAfterTheProgramRules) {
    write_data_file("ai_endpoints.json", R"({"providers": {"x": ["api.test-ai.example", "a..b"]}})");
    machine_.add_process("claude.exe", CLAUDE);
    write_state(ENABLED_STATE);
    start();
    EXPECT_EQ(to_line(request(op("block"))), R"({"ok": false, "error": "BAD_REQUEST"})");
    EXPECT_EQ(slurp(data() / "state.json"), "{\r\n  \"mode\": \"BLOCKED\",\r\n  \"reason\": \"HUMAN_EMERGENCY\"\r\n}");
    EXPECT_EQ(program_rules().size(), 1u);
    EXPECT_TRUE(audit_records("BLOCK").empty());
}

TEST_F(Enforcement, BackgroundPassFollowsAChangedAddress) {
    write_state(BLOCKED_STATE);
    start();
    ASSERT_TRUE(wait_for([&] { return address_rules().size() == 2; }));
    set_hosts("2001:db8::10 api.test-ai.example\n203.0.113.99 chat.test-ai.example\n");
    ASSERT_TRUE(wait_for([&] {
        const auto rules = address_rules();
        // The whole list is compared, so the two former IPv4 addresses must be gone and not merely
        // joined by the new one.
        return !rules.empty() && rules[0].remote_addresses == std::vector<std::string>{"203.0.113.99"};
    }));
    EXPECT_TRUE(audit_records("NETWORK_REFRESH_ERROR").empty());
    EXPECT_FALSE(std::filesystem::exists(data() / "enterprise_endpoints_runtime.json"));
}

// Counts runs whose script mentions the address rules and that began after the given time; a run
// already under way at that moment is left out.
std::size_t address_rule_runs(const std::vector<sim::Invocation>& runs, std::int64_t after_us) {
    return std::count_if(runs.begin(), runs.end(), [&](const sim::Invocation& run) {
        return run.start_us > after_us && run.script && run.script->find("API BLOCK") != std::string::npos;
    });
}

TEST_F(Enforcement, PassesWithUnchangedAddressesRunNoRulePowerShell) {
    write_state(BLOCKED_STATE);
    start();
    ASSERT_TRUE(wait_for([&] { return address_rules().size() == 2; }));
    std::this_thread::sleep_for(500ms);  // the first pass ends
    const std::int64_t settled = sim::now_us();
    std::this_thread::sleep_for(7s);  // three passes or more, shorter than the verify period
    EXPECT_EQ(address_rule_runs(machine_.invocations(), settled), 0u);
    EXPECT_EQ(address_rules().size(), 2u);
}

TEST_F(Enforcement, ARuleChangedFromOutsideIsRepairedWithinTheVerifyPeriodAndAudited) {
    write_state(BLOCKED_STATE);
    auto environment = this->environment();
    environment["VORN_ADDRESS_RULE_VERIFY_SECONDS"] = "2";
    // Started by hand instead of through start(), because the shorter verify period has to be in
    // the environment of the new process.
    service_ = std::make_unique<ServiceProcess>(programdata_.path(), environment);
    ASSERT_TRUE(service_->wait_listening());
    ASSERT_TRUE(wait_for([&] { return address_rules().size() == 2; }));
    const auto intact = address_rules();
    machine_.update([](sim::Machine& m) {
        // One rule deleted and one disabled: the audit record must tell them apart as missing and
        // altered, and list both as written.
        std::erase_if(m.rules, [](const sim::Rule& rule) { return rule.name == "VORN-API-BLOCK-IPv6-001"; });
        for (auto& rule : m.rules) {
            if (rule.name == "VORN-API-BLOCK-IPv4-001") rule.enabled = false;
        }
    });
    // Whole rules are compared, so a repair has to restore the names, addresses and enabled flag.
    ASSERT_TRUE(wait_for([&] { return address_rules() == intact; }, 8s)) << "repaired";
    ASSERT_TRUE(wait_for([&] { return !audit_records("NETWORK_RULES_REPAIRED").empty(); }));
    EXPECT_EQ(to_line(audit_records("NETWORK_RULES_REPAIRED")[0]["detail"]),
              R"({"missing": ["VORN-API-BLOCK-IPv6-001"], "altered": ["VORN-API-BLOCK-IPv4-001"], )"
              R"("unexpected": [], "written": ["VORN-API-BLOCK-IPv4-001", "VORN-API-BLOCK-IPv6-001"], )"
              R"("removed": [], "ok": true})");
    EXPECT_TRUE(audit_records("NETWORK_REFRESH_ERROR").empty());
}

TEST_F(Enforcement, MissingCatalogueIsAuditedEveryCycleWhileBlockedOnly) {
    std::filesystem::remove(data() / "ai_endpoints.json");
    write_state(BLOCKED_STATE);
    start();
    ASSERT_TRUE(wait_for([&] { return audit_records("NETWORK_ENFORCEMENT_ERROR").size() >= 3; }, 12s));
    const auto errors = audit_records("NETWORK_ENFORCEMENT_ERROR");
    const auto seconds = [](const Json& record) {
        // Takes the seconds from position 17 up to the zone's plus sign and the minutes from
        // position 14: a time of 10:05:07.25 gives 307.25.
        const std::string ts = record["ts"];
        return std::stod(ts.substr(17, ts.find('+') - 17)) + 60 * std::stoi(ts.substr(14, 2));
    };
    // One record a pass: the passes sleep two seconds between them and never overlap.
    const double gap = seconds(errors[2]) - seconds(errors[1]);
    // Slightly under the two-second sleep, to leave room for timer and timestamp rounding; the
    // upper limit allows for a slow pass.
    EXPECT_GE(gap, 1.9);
    EXPECT_LT(gap, 10.0);

    ASSERT_EQ(request(op("recovery"))["ok"], true);
    ASSERT_EQ(request(op("reset"))["ok"], true);
    std::this_thread::sleep_for(300ms);  // a pass may have been under way
    const std::size_t settled = audit_records("NETWORK_ENFORCEMENT_ERROR").size();
    // Longer than two sleeps of two seconds, so a pass still working would have added a record.
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(audit_records("NETWORK_ENFORCEMENT_ERROR").size(), settled) << "never in ENABLED";
}

TEST_F(Enforcement, RecoveryStopsTheRefreshWithinOneCycle) {
    write_state(BLOCKED_STATE);
    start();
    ASSERT_TRUE(wait_for([&] { return address_rules().size() == 2; }));
    ASSERT_EQ(request(op("recovery"))["ok"], true);
    std::this_thread::sleep_for(2500ms);  // one cycle at most for a pass under way
    const std::size_t runs = machine_.invocations().size();
    std::this_thread::sleep_for(4500ms);
    // Every PowerShell run counts here, so discovery and model-server sweeps must have stopped as
    // well as the address refresh.
    EXPECT_EQ(machine_.invocations().size(), runs) << "no pass works in RECOVERY";
    EXPECT_EQ(address_rules().size(), 2u) << "the last pass's rules stay";
}

TEST_F(Enforcement, ALateRefreshNeverRebuildsAfterAReset) {
    // Slow PowerShell widens the window in which a pass rebuilds while a reset comes in.
    machine_.update([](sim::Machine& m) { m.faults.delay_ms = 250; });
    write_state(ENABLED_STATE);
    start();
    // The fixed seed repeats the same delays on each run; they range from 0 to 1499 ms, so
    // recovery arrives at different points of a pass.
    std::mt19937 random(7);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(request(op("block"))["ok"], true);
        ASSERT_TRUE(wait_for([&] { return address_rules().size() == 2; }, 15s));
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1500));
        ASSERT_EQ(request(op("recovery"))["ok"], true);
        ASSERT_EQ(request(op("reset"))["ok"], true);
        // Longer than the two-second sleep between passes, so a late pass has time to put rules
        // back before the check.
        std::this_thread::sleep_for(3s);
        EXPECT_TRUE(address_rules().empty()) << "round " << round;
    }
}

}  // namespace
}  // namespace vorn::test
