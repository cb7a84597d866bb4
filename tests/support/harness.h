#pragma once
// What the service tests share: the real service program started as a child process, a protocol client, and polling.
// Used from the test's main thread.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json_text.h"
#include "temp_dir.h"

namespace vorn::test {

using namespace std::chrono_literals;

// Checks `condition` until it holds or the deadline passes.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);

// Reads a whole file; empty when it does not exist.
std::string slurp(const std::filesystem::path& path);

// Sends the bytes as given (no line end added) and returns everything the service sent until it
// closed the connection; our sending side is shut down once a line end has come, or with
// end_stream at once after the bytes. Empty when nothing could be connected.
std::string exchange(std::string_view bytes, std::chrono::milliseconds timeout = 20s,
                     bool end_stream = false);

// Sends the value as one line and parses the reply line, which must come within `timeout`.
Json request(const Json& payload, std::chrono::milliseconds timeout = 20s);

bool port_open();

// The port answers, and process `pid` accepted the connection: a test that goes on to send
// recovery or reset sends it to the service it started, never to another that holds the port.
bool accepted_by(pid_t pid);

// A raw connection to 127.0.0.1:8765, or -1; the caller closes it.
int connect_to_service();

// A UDP socket bound to 127.0.0.1:port (for a name server of a test's own on port 53); throws
// when the port cannot be had. The caller closes it.
int bind_udp_loopback(unsigned short port);

// The processes whose parent is `parent` (from /proc).
std::vector<pid_t> children_of(pid_t parent);

// The real service program, started with PROGRAMDATA=programdata and the given extra
// environment (PATH and VORN_SIM_DIR for the simulated machine), its standard error written to
// the file `standard_error` when one is named. Killed when destroyed.
class ServiceProcess {
public:
    ServiceProcess(const std::filesystem::path& programdata,
                   std::map<std::string, std::string> environment = {},
                   const std::filesystem::path& standard_error = {});
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    ~ServiceProcess();

    // True once this program accepts connections on the port and answers with its start
    // sequence done; false when it ended first or the time ran out (another program holding the
    // port does not count).
    bool wait_listening(std::chrono::milliseconds timeout = 20s);
    // The exit status once the program has ended, or nothing while it runs.
    std::optional<int> exit_status();
    void kill();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The data directory the service uses for PROGRAMDATA=programdata.
inline std::filesystem::path data_dir_in(const std::filesystem::path& programdata) {
    return programdata / "VORN";
}

}  // namespace vorn::test
