#pragma once
// Test fixture: a fresh simulated Windows machine in a temporary state folder, with the stand-in
// powershell.exe first on PATH and VORN_SIM_DIR pointing at the folder. Each test runs in its
// own process (gtest_discover_tests), so changing the environment here is safe.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "sim_state.h"

namespace vorn::test {

inline void set_env(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}

// A folder under the system's temporary directory, removed with everything in it at the end.
class TempDir {
  public:
    TempDir() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                ("vorn-test-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

class SimMachine : public ::testing::Test {
  protected:
    void SetUp() override {
        machine_.init();
        set_env("VORN_SIM_DIR", machine_.dir().string());
        const char* path = std::getenv("PATH");
        set_env("PATH", std::string(VORN_SIM_BIN_DIR) + ":" + (path ? path : ""));
    }

    TempDir temp_;
    sim::StateFolder machine_{temp_.path() / "machine"};
};

}  // namespace vorn::test
