#pragma once
// The self-test an administrator runs on a real machine (the privileged request "selftest"):
// through the service's own runner and account, every firewall script form of the service under
// a prefix of its own, a round trip of a path outside ASCII, the active firewall policy, the
// PowerShell the service gets, and what the installation should have set up (platform checks,
// machine_checks.h). One result per check: ok, the exact failure, or "not checkable here" where
// the platform cannot answer (wine), which never counts as a pass.
//
// Threading: run() is safe to call from any thread; runs are serialised, since two at once would
// act on the same rules.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json_text.h"
#include "machine_checks.h"

namespace vorn {

// Every rule of the self-test carries this display-name prefix: no family of the service's
// rules is ever touched by it, and whatever an earlier run left is found by it.
inline constexpr std::string_view SELFTEST_RULE_PREFIX = "VORN - SELFTEST - ";

// "ok", "failed", "not checkable here".
std::string_view state_text(CheckState state);

// {"check", "result", "detail"}.
Json to_json(const CheckResult& result);

class SelfTest {
public:
    // `port` is the control port, whose listener is checked.
    SelfTest(std::filesystem::path data_dir, std::uint16_t port) : data_dir_(std::move(data_dir)), port_(port) {}
    // Every check in a fixed order; the firewall holds no rule of the self-test afterwards,
    // also when a check failed or an earlier run was cut short.
    std::vector<CheckResult> run();

private:
    const std::filesystem::path data_dir_;
    const std::uint16_t port_;
    std::mutex run_mutex_;
};

}  // namespace vorn
