#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "service.h"
#include "service_fixture.h"

namespace vorn::test {
namespace {

const char* const ENABLED_STATE = "{\"mode\": \"ENABLED\", \"reason\": \"HUMAN_RESET\"}";
const char* const BLOCKED_STATE = "{\"mode\": \"BLOCKED\", \"reason\": \"HUMAN_EMERGENCY\"}";
const char* const RECOVERY_STATE = "{\"mode\": \"RECOVERY\", \"reason\": \"HUMAN_RECOVERY\"}";
const std::string CLAUDE = "C:\\Claude\\claude.exe";

Json op(const char* name) { return Json{{"op", name}}; }

class Resilience : public ServiceTest {
protected:
    std::vector<sim::Rule> rules_with_prefix(std::string_view prefix) const {
        std::vector<sim::Rule> found;
        for (const auto& rule : machine_.machine().rules) {
            if (rule.display_name.starts_with(prefix)) found.push_back(rule);
        }
        return found;
    }
    std::vector<sim::Rule> program_rules() const { return rules_with_prefix("VORN - AI BLOCK - "); }
    std::vector<sim::Rule> address_rules() const { return rules_with_prefix("VORN - API BLOCK - "); }

    std::string mode_on_disk() const {
        const auto state = parse_json(slurp(data() / "state.json"));
        return state && state->is_object() && (*state)["mode"].is_string() ? (*state)["mode"].get<std::string>() : "";
    }
};

TEST_F(Resilience, BlockFloodDelaysARecoveryByAtMostTwoBlocks) {
    machine_.add_process("claude.exe", CLAUDE);
    // Slow PowerShell makes each block last long enough for the flood to queue behind it.
    machine_.update([](sim::Machine& m) { m.faults.delay_ms = 40; });
    write_state(BLOCKED_STATE);
    start();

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
        ASSERT_TRUE(wait_for([&] { return mode_on_disk() == "BLOCKED"; }, 30s));
        const std::size_t before = audit_records("BLOCK").size();
        const auto sent = std::chrono::steady_clock::now();
        const Json reply = request(op("recovery"));
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        const std::size_t during = audit_records("BLOCK").size() - before;
        EXPECT_EQ(reply["ok"], true) << to_line(reply);
        worst_blocks = std::max(worst_blocks, during);
        worst_wait = std::max(worst_wait, waited);
    }
    flooding = false;
    for (auto& client : clients) client.join();
    std::printf("block flood: a recovery waited for at most %zu blocks, %lld ms; %ld blocks answered\n",
                worst_blocks, static_cast<long long>(worst_wait.count()), blocks.load());
    EXPECT_LE(worst_blocks, 2u) << "the block under way and the one all waiting requests share";
    EXPECT_GT(blocks.load(), static_cast<long>(audit_records("BLOCK").size()))
        << "requests that wait together share one block";
}

struct LongInput {
    const char* name;
    std::function<std::string()> line;  // raw UTF-8, as an abusive program would send it
    std::string reply;
    friend void PrintTo(const LongInput& row, std::ostream* out) { *out << row.name; }
};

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
    const auto before = trail_size();
    const std::string line = GetParam().line() + "\n";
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
        LongInput{"long_source_is_not_audited",
                  [] { return "{\"op\": \"authorize\", \"action\": \"STOP\", \"source\": \"" + repeated("\xC3\xA9", 65000) + "\"}"; },
                  "{\"ok\": true, \"allowed\": true, \"reason\": \"ALLOW\"}\n"},
        LongInput{"long_op",
                  [] { return "{\"op\": \"" + repeated("\xC3\xA9", 65000) + "\"}"; },
                  "{\"ok\": false, \"error\": \"UNKNOWN\"}\n"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace vorn::test
