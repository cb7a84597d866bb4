// Model servers of the isolated software's choosing: every spelling of a name, and a PowerShell
// that hangs on their stop. A sweep costs one stop run and at most its budget, and the
// operator's recovery waits behind a block that a standard user started for no longer.

#include <chrono>
#include <thread>

#include "other_account.h"
#include "service_fixture.h"

namespace vorn::test {
namespace {

const char* const ENABLED_STATE = "{\"mode\": \"ENABLED\", \"reason\": \"HUMAN_RESET\"}";

class SweepBounds : public ServiceTest {};

TEST_F(SweepBounds, CaseSpellingsCostOneStopAndAHungStopHoldsARecoveryOnlyForTheBudget) {
    for (unsigned bits = 0; bits < 64; ++bits) {
        std::string name = "ollama";
        for (unsigned i = 0; i < 6; ++i) {
            if (bits & (1u << i)) name[i] = static_cast<char>(name[i] - 'a' + 'A');
        }
        machine_.add_process(name + ".exe", "C:\\m" + std::to_string(bits) + "\\" + name + ".exe");
    }
    machine_.update([](sim::Machine& m) { m.faults.hang = {"Stop-Process"}; });
    write_state(ENABLED_STATE);
    auto environment = this->environment();
    environment["VORN_SWEEP_BUDGET_SECONDS"] = "2";
    service_ = std::make_unique<ServiceProcess>(programdata_.path(), environment);
    ASSERT_TRUE(service_->wait_listening());

    // uid 65534 presses block and goes; the block's stop hangs.
    ASSERT_TRUE(exchange_as(NOBODY, "{\"op\": \"block\"}\n", true).connected);
    ASSERT_TRUE(wait_for([&] { return request(Json{{"op", "status"}})["mode"] == "BLOCKED"; }, 5s));
    std::this_thread::sleep_for(300ms);
    const auto sent = std::chrono::steady_clock::now();
    const Json recovery = request(Json{{"op", "recovery"}});
    const auto waited = std::chrono::steady_clock::now() - sent;
    std::printf("recovery behind a block with a hung stop: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
    EXPECT_EQ(recovery["ok"], true) << recovery;
    // The budget (2 s) and the rest of the block; before, a minute per spelling.
    EXPECT_LT(waited, 6s);

    // The hung run is killed before it could log itself: the report tells how many names
    // the block tried to stop, all in that one run.
    const Json report = request(Json{{"op", "report"}})["report"];
    ASSERT_EQ(report["failed_steps"].size(), 1u) << report;
    EXPECT_EQ(report["failed_steps"][0]["step"], "model_servers");
    EXPECT_EQ(report["failed_steps"][0]["errors"].size(), 1u) << "one name for all 64 spellings";
    const auto blocks = audit_records("BLOCK");
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0]["detail"]["local_ai_ok"], false) << "the hung stop is on record";
}

}  // namespace
}  // namespace vorn::test
