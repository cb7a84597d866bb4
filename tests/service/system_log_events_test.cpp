// What the service says in the system log about itself: a start that fails, a port another
// program holds, and a fault it survives. A Windows service's stderr goes nowhere, so these are all an administrator sees.
// The messages are taken at the seam (wine keeps no Event Log).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "core.h"
#include "isolation.h"
#include "port_holders.h"
#include "run_service.h"
#include "service_events.h"
#include "sim_machine.h"
#include "system_log.h"

namespace vorn::test {
namespace {

struct Logged {
    SystemLogLevel level;
    std::uint32_t id;
    std::string message;
};

class SystemLogEvents : public testing::Test {
  protected:
    SystemLogEvents() {
        set_system_log_observer([this](SystemLogLevel level, std::uint32_t id, const std::string& message) {
            std::lock_guard lock(mutex_);
            logged_.push_back({level, id, message});
        });
    }
    ~SystemLogEvents() override { set_system_log_observer({}); }

    std::vector<Logged> with_id(std::uint32_t id) {
        std::lock_guard lock(mutex_);
        std::vector<Logged> found;
        for (const Logged& entry : logged_) {
            if (entry.id == id) found.push_back(entry);
        }
        return found;
    }

    TempDir folder_;

  private:
    std::mutex mutex_;
    std::vector<Logged> logged_;
};

TEST_F(SystemLogEvents, DataDirectoryThatCannotBeMadeIsAStartError) {
    std::ofstream(folder_ / "file") << "not a folder";
    bool listened = false;
    EXPECT_EQ(run_service(folder_ / "file" / "VORN", [&] { listened = true; }), 1);
    EXPECT_FALSE(listened);
    const auto errors = with_id(START_FAILED_EVENT_ID);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, SystemLogLevel::error);
    EXPECT_TRUE(errors[0].message.starts_with("the service could not start: ")) << errors[0].message;
}

// A program holding the port is no start error: enforcement goes on, and the holder is named
// once however often the bind is tried again. One of root's is not ended.
TEST_F(SystemLogEvents, AHeldPortNamesItsHolderOnce) {
    ASSERT_TRUE(isolate_process());
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8765);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    const std::filesystem::path data = folder_ / "VORN";
    std::filesystem::create_directories(data);
    std::ofstream(data / "state.json") << R"({"mode": "ENABLED", "reason": "HUMAN_RESET"})";

    Core core(data, Core::Start::later);
    PortHolders holders(core);
    const std::error_code in_use = std::make_error_code(std::errc::address_in_use);
    EXPECT_FALSE(holders(in_use)) << "root's holder was ended";
    EXPECT_FALSE(holders(in_use));
    flush_system_log(std::chrono::seconds(2));
    ::close(taken);
    const auto held = with_id(PORT_HELD_EVENT_ID);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].level, SystemLogLevel::error);
    EXPECT_EQ(held[0].message,
              "127.0.0.1:8765 cannot be bound (" + in_use.message() + "); held by pid " +
                  std::to_string(::getpid()) + " " +
                  std::filesystem::read_symlink("/proc/self/exe").string() +
                  " as uid 0. Enforcement goes on; the bind is tried again every second.");
    EXPECT_TRUE(with_id(START_FAILED_EVENT_ID).empty());
}

TEST_F(SystemLogEvents, ModeThatCannotBeSavedIsASurvivedFault) {
    SimMachine machine;
    const std::filesystem::path data = folder_ / "VORN";
    std::filesystem::create_directories(data / "state.json");  // unreadable and unwritable
    {
        Core core(data);
        EXPECT_EQ(core.status()["mode"], "BLOCKED");
    }
    const auto warnings = with_id(SURVIVED_FAULT_EVENT_ID);
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings[0].level, SystemLogLevel::error);
    EXPECT_NE(warnings[0].message.find("could not be saved"), std::string::npos) << warnings[0].message;
}

}  // namespace
}  // namespace vorn::test
