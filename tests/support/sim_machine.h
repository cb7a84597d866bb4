#pragma once
// A simulated machine for one test: a fresh state folder behind the stand-in powershell.exe,
// which this process finds first on PATH. Changes this process's environment; use it from the
// test's main thread only, one per test.

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.h"
#include "sim_state.h"

namespace vorn::test {

// The folder of the powershell.exe the tests run: the strict stand-in, which refuses any script
// it does not know, or, when VORN_TEST_POWERSHELL is "engine", the engine stand-in, where
// PowerShell 7 runs the scripts against the same simulated machine (scripts/test_engine.sh).
inline std::string powershell_bin_dir() {
    const char* choice = std::getenv("VORN_TEST_POWERSHELL");
    if (choice && std::string_view(choice) == "engine") return VORN_ENGINE_BIN_DIR;
    return VORN_SIM_BIN_DIR;
}

class SimMachine {
  public:
    SimMachine() : state_(dir_.path() / "sim") {
        state_.init();
        original_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("VORN_SIM_DIR", state_.dir().c_str(), 1);
        ::setenv("PATH", (powershell_bin_dir() + ":" + original_path_).c_str(), 1);
    }
    SimMachine(const SimMachine&) = delete;
    SimMachine& operator=(const SimMachine&) = delete;
    ~SimMachine() {
        ::setenv("PATH", original_path_.c_str(), 1);
        ::unsetenv("VORN_SIM_DIR");
    }

    const sim::StateFolder& state() const { return state_; }
    const TempDir& folder() const { return dir_; }

    // The scripts the stand-in received, in order.
    std::vector<std::string> scripts() const {
        std::vector<std::string> scripts;
        for (const auto& run : state_.invocations()) scripts.push_back(run.script.value_or(""));
        return scripts;
    }

    // A PATH on which no powershell.exe can be found.
    void remove_powershell() const { ::setenv("PATH", dir_.path().c_str(), 1); }

  private:
    TempDir dir_;
    sim::StateFolder state_;
    std::string original_path_;
};

}  // namespace vorn::test
