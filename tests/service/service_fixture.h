#pragma once
// A fresh data directory, a simulated machine behind the stand-in powershell.exe, a small
// endpoint catalogue whose names the private hosts file resolves, and the real service program
// listening in this test's private network namespace.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <optional>

#include "harness.h"
#include "isolation.h"
#include "sim_machine.h"
#include "sim_state.h"

namespace vorn::test {

inline constexpr const char* TEST_HOSTS =
    "127.0.0.1 localhost\n::1 localhost\n"
    "192.0.2.10 api.test-ai.example\n2001:db8::10 api.test-ai.example\n"
    "198.51.100.7 chat.test-ai.example\n";

inline constexpr const char* TEST_ENDPOINTS =
    "{\"version\": 1, \"providers\": {\"Test AI\": [\"api.test-ai.example\", \"chat.test-ai.example\"]}, "
    "\"custom_endpoints\": []}";

class ServiceTest : public testing::Test {
protected:
    ServiceTest() : machine_(programdata_.path() / "machine") {
        machine_.init();
        std::filesystem::create_directories(data());
        std::ofstream(data() / "ai_endpoints.json", std::ios::binary) << TEST_ENDPOINTS;
        if (isolate_process()) set_hosts(TEST_HOSTS);
    }

    std::filesystem::path data() const { return data_dir_in(programdata_.path()); }

    // Writes state.json before the service starts, to begin in a given mode.
    void write_state(std::string_view content) {
        std::filesystem::create_directories(data());
        std::ofstream(data() / "state.json", std::ios::binary) << content;
    }

    void start() {
        service_ = std::make_unique<ServiceProcess>(programdata_.path(), environment());
        ASSERT_TRUE(service_->wait_listening()) << "the service did not come up";
    }

    void restart() {
        service_.reset();
        start();
    }

    std::map<std::string, std::string> environment() const {
        const char* path = std::getenv("PATH");
        return {{"PATH", powershell_bin_dir() + ":" + (path ? path : "/usr/bin:/bin")},
                {"VORN_SIM_DIR", machine_.dir().string()}};
    }

    // The simulated machine's firewall rules whose display name begins with the prefix.
    std::vector<sim::Rule> rules_with_prefix(std::string_view prefix) const {
        std::vector<sim::Rule> found;
        for (const auto& rule : machine_.machine().rules) {
            if (rule.display_name.starts_with(prefix)) found.push_back(rule);
        }
        return found;
    }
    std::vector<sim::Rule> program_rules() const { return rules_with_prefix("VORN - AI BLOCK - "); }
    // Sorted by display name: the two families are written side by side.
    std::vector<sim::Rule> address_rules() const {
        auto rules = rules_with_prefix("VORN - API BLOCK - ");
        std::sort(rules.begin(), rules.end(),
                  [](const auto& a, const auto& b) { return a.display_name < b.display_name; });
        return rules;
    }

    std::vector<Json> audit_records(const std::string& event) const {
        std::vector<Json> records;
        for (auto& record : audit_records()) {
            if (record["event"] == event) records.push_back(record);
        }
        return records;
    }

    // Whole lines only: the background thread may be appending a record while the test reads.
    std::vector<Json> audit_records() const {
        std::vector<Json> records;
        std::istringstream lines(slurp(data() / "audit.jsonl"));
        for (std::string line; std::getline(lines, line) && !lines.eof();) records.push_back(Json::parse(line));
        return records;
    }

    std::vector<std::string> audit_events() const {
        std::vector<std::string> events;
        for (const auto& record : audit_records()) events.push_back(record["event"]);
        return events;
    }

    TempDir programdata_;
    sim::StateFolder machine_;
    std::unique_ptr<ServiceProcess> service_;
};

}  // namespace vorn::test
