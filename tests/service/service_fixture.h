#pragma once
// A fresh data directory and the real service program listening in this test's private network
// namespace.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <optional>

#include "harness.h"

namespace vorn::test {

class ServiceTest : public testing::Test {
protected:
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

    virtual std::map<std::string, std::string> environment() { return {}; }

    std::vector<Json> audit_records() const {
        std::vector<Json> records;
        std::istringstream lines(slurp(data() / "audit.jsonl"));
        for (std::string line; std::getline(lines, line);) records.push_back(Json::parse(line));
        return records;
    }

    std::vector<std::string> audit_events() const {
        std::vector<std::string> events;
        for (const auto& record : audit_records()) events.push_back(record["event"]);
        return events;
    }

    TempDir programdata_;
    std::unique_ptr<ServiceProcess> service_;
};

}  // namespace vorn::test
