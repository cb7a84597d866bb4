#pragma once
// Test fixture: a fresh simulated Windows machine in a temporary state folder, with the stand-in
// powershell.exe first on PATH and VORN_SIM_DIR pointing at the folder. Each test runs in its
// own process (gtest_discover_tests), so changing the environment here is safe.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sim_machine.h"

namespace vorn::test {

// A gtest fixture around SimMachine: `machine_` is the state folder, `temp_` the test's folder.
class SimMachineTest : public ::testing::Test {
  protected:
    SimMachine sim_;
    const sim::StateFolder& machine_ = sim_.state();
    const TempDir& temp_ = sim_.folder();
};

inline void set_env(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}

}  // namespace vorn::test
