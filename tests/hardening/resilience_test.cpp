/*
 * Drives a running service over its socket while the simulated machine is slowed, the data
 * directory is full, the process is killed midway or the input is awkward. The checks compare what
 * the service replies with the firewall rules of the simulated machine, the mode in state.json and
 * the records in audit.jsonl, so a reply that disagrees with what was enforced or saved shows up.
 * Each test puts its configuration and state in place before the service starts. Tests that need a
 * full disk first isolate the process and mount a small volume, because the mount hides whatever
 * the directory held before.
 */
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "other_account.h"
#include "service.h"
#include "service_fixture.h"

namespace vorn::test {
namespace {

const char* const ENABLED_STATE = "{\"mode\": \"ENABLED\", \"reason\": \"HUMAN_RESET\"}";
const char* const BLOCKED_STATE = "{\"mode\": \"BLOCKED\", \"reason\": \"HUMAN_EMERGENCY\"}";
const char* const RECOVERY_STATE = "{\"mode\": \"RECOVERY\", \"reason\": \"HUMAN_RECOVERY\"}";
const std::string CLAUDE = "C:\\Claude\\claude.exe";

Json op(const char* name) { return Json{{"op", name}}; }

// Both helpers read the files on disk instead of asking the service, so a test can compare what it
// claims with what it saved.
class Resilience : public ServiceTest {
protected:
    // Whole BLOCK lines only: the trail is read while the service appends to it.
    std::size_t block_records() const {
        const std::string trail = slurp(data() / "audit.jsonl");
        std::size_t count = 0;
        // A last piece without its newline ends the loop uncounted, so a record that is half
        // written is left for the next call.
        for (std::size_t start = 0, end; (end = trail.find('\n', start)) != std::string::npos; start = end + 1) {
            // The quote before BLOCK matters: it keeps AI_FIREWALL_BLOCK_SET, which a block also
            // records, from being counted as a second block.
            if (std::string_view(trail).substr(start, end - start).find("\"event\": \"BLOCK\"") != std::string_view::npos) ++count;
        }
        return count;
    }

    // Gives an empty string when the file does not parse, is not an object or holds a mode that is
    // not a string, so a polling caller sees a mismatch and tries again. The object check comes
    // first because indexing another kind of JSON value by name throws.
    std::string mode_on_disk() const {
        const auto state = parse_json(slurp(data() / "state.json"));
        return state && state->is_object() && (*state)["mode"].is_string() ? (*state)["mode"].get<std::string>() : "";
    }
};

// Eight clients repeat block requests while one recovery at a time goes out on a connection of its
// own. The number of BLOCK records added between sending that line and reading its reply tells how
// many blocks the recovery had to wait for.
TEST_F(Resilience, BlockFloodDelaysARecoveryByAtMostTwoBlocks) {
    machine_.add_process("claude.exe", CLAUDE);
    // Slow PowerShell makes each block last long enough for the flood to queue behind it: a
    // process per script (no resident host comes up), each with a start-up cost.
    machine_.update([](sim::Machine& m) {
        m.faults.delay_ms = 40;
        m.faults.host.refuse_hello = true;
    });
    write_state(BLOCKED_STATE);
    start();

    // Shared with the client threads, hence atomic. Only successful replies are counted in
    // `blocks`, and the count is compared with the records at the end.
    std::atomic<bool> flooding{true};
    std::atomic<long> blocks{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&] {
            while (flooding) {
                if (request(op("block"))["ok"] == true) ++blocks;
            }
        });
    }
    ASSERT_TRUE(wait_for([&] { return blocks >= 8; }, 60s)) << "the flood is running";

    std::size_t worst_blocks = 0;
    std::chrono::milliseconds worst_wait{0};
    for (int round = 0; round < 3; ++round) {
        // A finished round leaves the service in RECOVERY, and the next block of the flood brings
        // BLOCKED back. Waiting for it makes each recovery start from the same mode.
        ASSERT_TRUE(wait_for([&] { return mode_on_disk() == "BLOCKED"; }, 30s));
        // Connected before the count, so the count is taken right before the line arrives.
        const int connection = connect_to_service();
        ASSERT_GE(connection, 0);
        const std::size_t before = block_records();
        const auto sent = std::chrono::steady_clock::now();
        const std::string line = "{\"op\": \"recovery\"}\n";
        ASSERT_EQ(::write(connection, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        std::string reply;
        char buffer[512];
        // A reply may arrive in pieces, so reading goes on to the newline. A closed connection or
        // an error also ends the loop, and the short reply then fails the check below.
        for (ssize_t n; reply.find('\n') == std::string::npos && (n = ::read(connection, buffer, sizeof buffer)) > 0;) {
            reply.append(buffer, n);
        }
        ::close(connection);
        // The time is only printed. The checks rest on the number of blocks.
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        const std::size_t during = block_records() - before;
        EXPECT_TRUE(reply.starts_with("{\"ok\": true")) << reply;
        worst_blocks = std::max(worst_blocks, during);
        worst_wait = std::max(worst_wait, waited);
    }
    // Each client finishes its request under way before it sees the flag, so after the joins both
    // the replies and the records are final.
    flooding = false;
    for (auto& client : clients) client.join();
    std::printf("block flood: a recovery waited for at most %zu blocks, %lld ms; %ld blocks answered\n",
                worst_blocks, static_cast<long long>(worst_wait.count()), blocks.load());
    // The block under way and the one all waiting requests share; the line takes its place in
    // the queue a moment after it is sent, and on a loaded machine the block under way can end in
    // that moment and another begin, so one more may be counted (before: 8 and more).
    EXPECT_LE(worst_blocks, 3u) << "the block under way and the one all waiting requests share";
    // If eight waiting requests are served by one block, `blocks` grows by 8 and the trail by one
    // BLOCK record. Equal numbers would mean that each request had a block of its own.
    EXPECT_GT(blocks.load(), static_cast<long>(block_records()))
        << "requests that wait together share one block";
}

// A small tmpfs over the data directory, in this test's own mount namespace (the service child
// shares it), that the test fills to the last byte and empties again.
class SmallVolume {
public:
    // Needs a private mount namespace, so isolate_process() must have succeeded before. Files the
    // service should find have to be written after this, since the mount covers the directory's
    // earlier content.
    explicit SmallVolume(std::filesystem::path dir) : dir_(std::move(dir)) {
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
            throw std::runtime_error(std::string("mount tmpfs: ") + std::strerror(errno));
        }
    }
    // The volume is a local of the test body and goes before the fixture is torn down, while the
    // service may still hold files open on it. A detached unmount succeeds even then.
    ~SmallVolume() { ::umount2(dir_.c_str(), MNT_DETACH); }

    void fill() const {
        std::FILE* file = std::fopen((dir_ / "filler").c_str(), "ab");
        ASSERT_NE(file, nullptr);
        // Without a buffer each fwrite reaches the volume at once, so a full disk shows in its
        // return value and not only when the file is closed.
        std::setvbuf(file, nullptr, _IONBF, 0);
        const std::string block(4096, 'x');
        while (std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
        }
        // The last block that did not fit may leave fewer than 4096 bytes free, and these are
        // taken one by one.
        while (std::fwrite("x", 1, 1, file) == 1) {
        }
        std::fclose(file);
    }
    // Fills the volume until less than `left` bytes are free.
    void fill_to(std::uintmax_t left) const {
        std::FILE* file = std::fopen((dir_ / "filler").c_str(), "ab");
        ASSERT_NE(file, nullptr);
        std::setvbuf(file, nullptr, _IONBF, 0);
        const std::string block(4096, 'x');
        // The space is checked before each write, so the result lies at most about one block below
        // `left`: with 32768 asked for and exactly 32768 free, one more block is written and 28672
        // remain.
        while (std::filesystem::space(dir_).available >= left &&
               std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
        }
        std::fclose(file);
    }
    // Removes the filler alone. What the service saved on the volume stays, so a later step
    // continues from its real state.
    void empty() const { std::filesystem::remove(dir_ / "filler"); }

private:
    std::filesystem::path dir_;
};

TEST_F(Resilience, FullDataVolumeNeverStopsEnforcement) {
    // Has to come before the mount and before the service starts, as the child inherits the
    // namespace and must see the same small volume.
    ASSERT_TRUE(isolate_process()) << "needs a mount namespace of its own";
    const SmallVolume volume(data());
    std::ofstream(data() / "ai_endpoints.json", std::ios::binary) << TEST_ENDPOINTS;
    std::ofstream(data() / "enterprise_ai.json", std::ios::binary) << R"({"api_endpoints": ["api.corp-ai.example"]})";
    const std::string hosts = std::string(TEST_HOSTS) + "203.0.113.5 api.corp-ai.example\n";
    set_hosts(hosts);
    write_state(BLOCKED_STATE);
    machine_.add_process("claude.exe", CLAUDE);
    start();
    // The first address rules must be in place before the disk fills, so that the later checks see
    // a refresh under a full disk and not the initial build.
    ASSERT_TRUE(wait_for([&] { return address_rules().size() == 2; }));
    volume.fill();

    // A record that fails (the trail's last page may still take one or two) fails its request,
    // and the service goes on serving.
    const Json deny{{"op", "authorize"}, {"action", std::string(900, 'x')}};
    ASSERT_TRUE(wait_for([&] { return request(deny) == Json{{"ok", false}, {"error", "BAD_REQUEST"}}; }, 5s));
    EXPECT_EQ(request(op("status"))["mode"], "BLOCKED");

    // The refresh goes on, the enterprise's names included (their transient file cannot be
    // written): a changed address is blocked under its new form.
    const auto blocked = [&](const char* address) {
        // Takes a new copy of the rules at each call, so it can be polled while the background
        // pass replaces them.
        const auto rules = address_rules();
        return std::any_of(rules.begin(), rules.end(), [&](const sim::Rule& rule) {
            return std::find(rule.remote_addresses.begin(), rule.remote_addresses.end(), address) !=
                   rule.remote_addresses.end();
        });
    };
    set_hosts(hosts + "192.0.2.99 api.test-ai.example\n");
    EXPECT_TRUE(wait_for([&] { return blocked("192.0.2.99"); })) << "the background pass rebuilds while no record can be written";
    EXPECT_TRUE(blocked("203.0.113.5"));

    // A block enforces everything and then reports that it could not be kept on record.
    machine_.add_process("ChatGPT.exe", "C:\\ChatGPT\\ChatGPT.exe");
    machine_.add_process("ollama.exe", "C:\\ollama\\ollama.exe");
    EXPECT_EQ(request(op("block")), (Json{{"ok", false}, {"error", "BAD_REQUEST"}}));
    EXPECT_EQ(program_rules().size(), 3u) << "the applications started late have their rules";
    const auto processes = machine_.machine().processes;
    EXPECT_TRUE(std::none_of(processes.begin(), processes.end(), [](const sim::Process& p) { return p.name == "ollama.exe"; }));

    // Lifting the isolation needs its record on disk: refused, nothing changes.
    EXPECT_EQ(request(op("recovery")), (Json{{"ok", false}, {"error", "BAD_REQUEST"}}));
    // Both the mode the service works with and the one it would load at its next start must still
    // be BLOCKED after the refusal.
    EXPECT_EQ(request(op("status"))["mode"], "BLOCKED");
    EXPECT_EQ(mode_on_disk(), "BLOCKED");

    // A start on the full volume comes up, enforcing.
    machine_.update([](sim::Machine& m) { m.rules.clear(); });
    // The rules were cleared just before, so those found afterwards can only come from this start.
    // The block above ended ollama's process, which is why two program rules return and not three.
    restart();
    EXPECT_EQ(request(op("status"))["mode"], "BLOCKED");
    EXPECT_EQ(program_rules().size(), 2u) << "claude and ChatGPT; the model server was stopped";
    EXPECT_TRUE(wait_for([&] { return address_rules().size() == 2; }));

    volume.empty();
    // The recovery is saved while there is room, and the volume is filled again only afterwards,
    // so that the save that fails is the one of the reset.
    ASSERT_EQ(request(op("recovery"))["ok"], true);
    volume.fill();
    EXPECT_EQ(request(op("reset")), (Json{{"ok", false}, {"error", "BAD_REQUEST"}}));
    EXPECT_EQ(request(op("status"))["mode"], "RECOVERY");
    EXPECT_EQ(mode_on_disk(), "RECOVERY");
    EXPECT_EQ(program_rules().size(), 2u) << "a reset that cannot be saved keeps the rules";
    EXPECT_EQ(address_rules().size(), 2u);

    volume.empty();
    // The same request succeeds once there is room, so the refused reset left nothing behind that
    // prevents another try.
    EXPECT_EQ(request(op("reset"))["mode"], "ENABLED");
    EXPECT_TRUE(machine_.machine().rules.empty());
}

// Below the trail's reserve (a twentieth of this 1 MiB volume), an unprivileged flood's records
// are dropped and counted, and the operator's recovery and reset are still saved and recorded.
TEST_F(Resilience, BelowTheReserveAnUnprivilegedFloodCannotTakeTheSpaceOfRecoveryAndReset) {
    ASSERT_TRUE(isolate_process()) << "needs a mount namespace of its own";
    const SmallVolume volume(data());
    std::ofstream(data() / "ai_endpoints.json", std::ios::binary) << TEST_ENDPOINTS;
    write_state(BLOCKED_STATE);
    start();
    // A twentieth of 1 MiB is about 52 KB. Filling to under 32 KiB puts the volume below the
    // reserve but leaves room for the few records and state files of the recovery and the reset.
    volume.fill_to(32 * 1024);
    const auto trail_size = [&] { return std::filesystem::file_size(data() / "audit.jsonl"); };
    const auto before = trail_size();
    FloodAs flood(NOBODY, "{\"op\": \"authorize\", \"source\": \"AI\", \"action\": \"SET_VALUE\"}\n");
    std::this_thread::sleep_for(1s);
    const std::uint64_t flooded = flood.stop();
    EXPECT_GT(flooded, 100u);
    // With more than 100 requests, 2048 bytes come to about 20 for each, less than a record naming
    // the source and the action would need.
    EXPECT_LT(trail_size() - before, 2048u) << "the flood's records are dropped";

    EXPECT_EQ(request(op("recovery"))["mode"], "RECOVERY");
    EXPECT_EQ(request(op("reset"))["mode"], "ENABLED");
    EXPECT_EQ(mode_on_disk(), "ENABLED");
    EXPECT_EQ(audit_records("RECOVERY").size(), 1u);
    EXPECT_EQ(audit_records("ENABLE").size(), 1u);

    // With room again, the next record of the kind says how many were dropped.
    volume.empty();
    // This request is allowed and so adds no DENY record, which would upset the sum below.
    ASSERT_EQ(request(Json{{"op", "authorize"}, {"source", "HUMAN"}, {"action", "STOP"}})["allowed"], true);
    const auto dropped = audit_records("RECORDS_DROPPED");
    ASSERT_EQ(dropped.size(), 1u);
    // Each request of the flood must appear exactly once, as a DENY record or in the dropped
    // count: of 500 requests with 3 recorded, the count has to be 497.
    EXPECT_EQ(dropped[0]["detail"]["count"].get<std::uint64_t>() + audit_records("DENY").size(), flooded);
}

// No application runs and the saved mode is ENABLED, so nothing calls for a rule. The start must
// remove both kinds of its own rules and leave the one with another product's name alone.
TEST_F(Resilience, StartInEnabledRemovesRulesAResetLeftBehind) {
    machine_.update([](sim::Machine& m) {
        sim::Rule program;
        program.display_name = "VORN - AI BLOCK - 001";
        program.program = CLAUDE;
        sim::Rule addresses;
        addresses.display_name = "VORN - API BLOCK - IPv4";
        addresses.remote_addresses = {"192.0.2.10"};
        sim::Rule foreign;
        foreign.display_name = "Other - keep";
        m.rules = {program, addresses, foreign};
    });
    write_state(ENABLED_STATE);
    start();
    const auto rules = machine_.machine().rules;
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].display_name, "Other - keep");
}

TEST_F(Resilience, ResetKilledDuringTheRemovalRestartsWithModeAndRulesAgreeing) {
    // Processes orphaned by the kill are handed to this test instead of init, which lets the wait
    // below collect them.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    machine_.add_process("claude.exe", CLAUDE);
    write_state(BLOCKED_STATE);
    start();
    ASSERT_TRUE(wait_for([&] { return address_rules().size() == 2; }));
    ASSERT_EQ(request(op("recovery"))["ok"], true);
    // Slow removals: the kill lands after the program rules went and before the address rules.
    machine_.update([](sim::Machine& m) { m.faults.delay_ms = 400; });
    // The exchange blocks until a reply arrives or the connection ends, so it runs on its own
    // thread while this one watches the rules for the moment to kill.
    std::thread operator_([] { exchange("{\"op\": \"reset\"}\n"); });
    ASSERT_TRUE(wait_for([&] { return program_rules().empty(); }));
    service_->kill();
    operator_.join();
    // Waits until no child is left, trying again when a signal interrupts. A removal script that
    // outlived the service could otherwise still change the rules after the new one starts, and
    // the result would prove nothing about that start.
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    machine_.update([](sim::Machine& m) { m.faults.delay_ms = 0; });

    // Started directly on the same directory, with no new state written, so the mode it reports is
    // the one the killed service had saved.
    service_ = std::make_unique<ServiceProcess>(programdata_.path(), environment());
    ASSERT_TRUE(service_->wait_listening());
    const Json status = request(op("status"));
    EXPECT_EQ(status["mode"], "ENABLED") << "the reset was saved before anything was removed";
    EXPECT_TRUE(machine_.machine().rules.empty()) << "the start removed what the cut-short reset left";
}

struct NulEntry {
    const char* name;
    const char* file;    // in the data directory
    const char* config;  // its content, with one entry holding \u0000
    // A std::string, because a C string would end at the NUL that the entry is about.
    std::string entry;   // that entry as read (an endpoint: as its error text shows it)
    // Either the error text expected in the block's record or, for an endpoint, the name of the
    // event that reports it. The test chooses its checks by this value.
    std::string error;
    // Makes a failing case print its name instead of a dump of the struct's bytes.
    friend void PrintTo(const NulEntry& row, std::ostream* out) { *out << row.name; }
};

class NulEntries : public Resilience, public testing::WithParamInterface<NulEntry> {};

// One entry of a configuration file is unusable. The block must still succeed and cover the
// running application, with the bad entry reported by itself.
TEST_P(NulEntries, AreErrorsOfTheirEntryAndSpareTheOthers) {
    const NulEntry& row = GetParam();
    std::ofstream(data() / row.file, std::ios::binary) << row.config;
    machine_.add_process("claude.exe", CLAUDE);
    write_state(ENABLED_STATE);
    start();
    EXPECT_EQ(request(op("block"))["ok"], true);

    const auto programs = program_rules();
    EXPECT_TRUE(std::any_of(programs.begin(), programs.end(), [](const sim::Rule& rule) { return rule.program == CLAUDE; }))
        << "discovery still finds the running application";
    const Json set = audit_records("AI_FIREWALL_BLOCK_SET").at(0)["detail"];
    const Json block = audit_records("BLOCK").at(0)["detail"];
    if (row.error == "ENTERPRISE_ENDPOINT_ERROR") {
        const auto errors = audit_records("ENTERPRISE_ENDPOINT_ERROR");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0]["detail"]["error"].get<std::string>().find(row.entry), std::string::npos);
        EXPECT_EQ(block["api_blocked"], 3) << "the catalogue's addresses are blocked";
    } else {
        // Compares the whole list, so an additional error caused by the same entry would fail the
        // test too.
        EXPECT_EQ(set["errors"], Json::array({{{"path", row.entry}, {"error", row.error}}}));
        EXPECT_EQ(block["app_firewall_ok"], false);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NulEntries,
    testing::Values(
        NulEntry{"enterprise_process_name", "enterprise_ai.json", R"({"process_names": ["agent\u0000x", "tool"]})",
                 std::string("agent\0x", 7), "process_names entry holds a NUL character, which no script or lookup can carry"},
        NulEntry{"catalogue_process_name", "ai_catalog.json", R"({"process_names": ["claude", "bot\u0000"]})",
                 std::string("bot\0", 4), "process_names entry holds a NUL character, which no script or lookup can carry"},
        NulEntry{"enterprise_executable_path", "enterprise_ai.json", R"({"executable_paths": ["C:\\a\u0000.exe"]})",
                 std::string("C:\\a\0.exe", 9), "executable_paths entry holds a NUL character, which no script or lookup can carry"},
        NulEntry{"catalogue_custom_path", "ai_catalog.json", R"({"process_names": ["claude"], "custom_paths": ["\u0000"]})",
                 std::string("\0", 1), "custom_paths entry holds a NUL character, which no script or lookup can carry"},
        NulEntry{"enterprise_endpoint", "enterprise_ai.json", R"({"api_endpoints": ["api\u0000.corp.example"]})",
                 R"(api\u0000.corp.example)", "ENTERPRISE_ENDPOINT_ERROR"}),
    [](const auto& row) { return std::string(row.param.name); });

struct LongInput {
    const char* name;
    // A function, so that the large text is built only when its case runs.
    std::function<std::string()> line;  // raw UTF-8, as an abusive program would send it
    std::string reply;
    friend void PrintTo(const LongInput& row, std::ostream* out) { *out << row.name; }
};

// Adds whole pieces only, so a letter of several bytes is never cut: a two-byte piece with a limit
// of 1001 gives 1000 bytes. The piece must not be empty, or the loop would not end.
std::string repeated(std::string_view piece, std::size_t bytes) {
    std::string text;
    while (text.size() + piece.size() <= bytes) text += piece;
    return text;
}

const std::string BAD_REQUEST = "{\"ok\": false, \"error\": \"BAD_REQUEST\"}\n";

class LongInputs : public Resilience, public testing::WithParamInterface<LongInput> {};

TEST_P(LongInputs, AddAtMostAFewKiBToTheTrail) {
    write_state(BLOCKED_STATE);
    start();
    const auto trail_size = [&] { return std::filesystem::file_size(data() / "audit.jsonl"); };
    // Taken once the service is up, so that records written by the start do not count as growth.
    const auto before = trail_size();
    const std::string line = GetParam().line() + "\n";
    // Keeps the cases meaningful: a line over the limit could be refused for its length alone,
    // whatever it holds.
    ASSERT_LE(line.size(), MAX_REQUEST_BYTES) << "the line itself is accepted";
    EXPECT_EQ(exchange(line), GetParam().reply);
    const auto growth = trail_size() - before;
    std::printf("%s: the trail grew by %ju bytes\n", GetParam().name, static_cast<std::uintmax_t>(growth));
    EXPECT_LE(growth, 4096u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LongInputs,
    testing::Values(
        LongInput{"accented_action",
                  [] { return "{\"op\": \"authorize\", \"action\": \"" + repeated("\xC3\xA9", 65000) + "\"}"; },
                  BAD_REQUEST},
        LongInput{"action_as_a_list",
                  [] { return "{\"op\": \"authorize\", \"action\": [" + repeated("1,", 64000) + "1]}"; },
                  BAD_REQUEST},
        LongInput{"action_just_under_the_bound",
                  [] { return "{\"op\": \"authorize\", \"action\": \"" + repeated("x", 1000) + "\"}"; },
                  "{\"ok\": true, \"allowed\": false, \"reason\": \"AI_BLOCKED\"}\n"},
        LongInput{"long_source",
                  [] { return "{\"op\": \"authorize\", \"action\": \"STOP\", \"source\": \"" + repeated("\xC3\xA9", 65000) + "\"}"; },
                  BAD_REQUEST},
        LongInput{"long_op",
                  [] { return "{\"op\": \"" + repeated("\xC3\xA9", 65000) + "\"}"; },
                  "{\"ok\": false, \"error\": \"UNKNOWN\"}\n"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vorn::test
