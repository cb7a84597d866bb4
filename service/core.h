#pragma once
// The heart of the control service: the mode record and its file, the three human transitions,
// the authorization gate and the audit trail, with the enforcement that makes each mode true on
// the machine.
//
// Threading: every public member is safe to call from any thread. The record and the last
// marker are replaced whole under state_mutex_; block, recovery and reset are serialised by
// transition_mutex_, which the background refresh also takes right before it rebuilds rules.

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include "audit.h"
#include "json_text.h"

namespace vorn {

class Core {
public:
    // Runs the start sequence. Throws when the service cannot come up.
    explicit Core(std::filesystem::path data_dir);
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // {mode, reason, last}. Throws when the record has no mode.
    Json status();
    // Switches to BLOCKED / HUMAN_EMERGENCY from any mode; returns the status record.
    Json block();
    // BLOCKED -> RECOVERY; false in any other mode.
    bool recovery();
    // RECOVERY -> ENABLED; false in any other mode.
    bool reset();
    // (allowed, decision code). A null value means none was given.
    std::pair<bool, std::string> authorize(const Json& source, const Json& action, const Json& value);

    void save();
    void audit(const std::string& event, const Json& detail);

    const std::filesystem::path& data_dir() const { return data_dir_; }

private:
    Json record() const;
    // Replaces the record whole and saves it; the new record stays in memory if saving fails.
    void switch_to(const char* mode, const char* reason);
    static Json load_record(const std::filesystem::path& path);

    const std::filesystem::path data_dir_;
    AuditTrail audit_;

    mutable std::mutex state_mutex_;
    Json record_;       // guarded by state_mutex_
    std::string last_;  // guarded by state_mutex_

    std::mutex transition_mutex_;
};

// The value of an authorization query as a number: JSON numbers, true/false as 1/0, and decimal
// text with optional surrounding white space, sign, fraction, exponent, or inf/infinity/nan.
std::optional<double> authorization_number(const Json& value);

}  // namespace vorn
