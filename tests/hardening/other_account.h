#pragma once
// Programs of another account: a forked client that drops to an unprivileged uid before it
// connects, and the service program run under such a uid. Both are children of the test
// process and so live in its private network namespace. Use from the test's main thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace vorn::test {

inline constexpr uid_t NOBODY = 65534;

struct ChildExchange {
    bool connected = false;
    std::uint16_t port = 0;  // the child's end of the connection
    std::string reply;       // everything the service sent until it closed
};

// Sends `bytes` as uid (and gid) `account` and reads the reply. With close_at_once the child
// closes its socket right after sending and exits without reading.
ChildExchange exchange_as(uid_t account, std::string_view bytes, bool close_at_once = false);

// The real service program running as uid (and gid) `account`, with PROGRAMDATA=programdata.
// The program and the stand-in powershell.exe run from copies in programdata/programs, so the
// account needs no access to the build tree. Killed when destroyed.
class ServiceAs {
  public:
    ServiceAs(uid_t account, const std::filesystem::path& programdata,
              const std::map<std::string, std::string>& environment);
    ServiceAs(const ServiceAs&) = delete;
    ServiceAs& operator=(const ServiceAs&) = delete;
    ~ServiceAs();
    bool wait_listening(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  private:
    pid_t pid_ = -1;
};

// A client of uid (and gid) `account` that sends `line` on one connection after another and
// reads each reply, until stop(). A forked child, like exchange_as's.
class FloodAs {
  public:
    FloodAs(uid_t account, std::string line);
    FloodAs(const FloodAs&) = delete;
    FloodAs& operator=(const FloodAs&) = delete;
    ~FloodAs();
    // Ends the flood; how many replies that begin {"ok": true came back.
    std::uint64_t stop();

  private:
    pid_t pid_ = -1;
    int count_fd_ = -1;  // where the child writes its count as it ends
};

// Hands the folder and everything in it to `account`.
void give_to(const std::filesystem::path& folder, uid_t account);

}  // namespace vorn::test
