#pragma once
// What the benchmarks share: loopback clients that carry one request per connection, the real
// service program as a child process, a UDP name server that never answers, and small
// statistics and table helpers. Used from the benchmark's main thread unless a function says
// otherwise.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorn::bench {

using Clock = std::chrono::steady_clock;

inline constexpr unsigned short SERVICE_PORT = 8765;

double seconds_since(Clock::time_point start);

// One exchange: connect to 127.0.0.1:port, send the bytes, read until the peer closes, then
// close. Empty when nothing could be connected or the time ran out. Safe from any thread.
std::string exchange(unsigned short port, std::string_view bytes,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A temporary folder, removed with everything in it at the end.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

void write_text(const std::filesystem::path& path, std::string_view content);

// The real service program with PROGRAMDATA=programdata, the stand-in powershell.exe first on
// PATH and VORN_SIM_DIR=machine. Killed when destroyed.
class ServiceProcess {
  public:
    ServiceProcess(const std::filesystem::path& programdata, const std::filesystem::path& machine);
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    ~ServiceProcess();
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// A name server on 127.0.0.1:53 that reads every query and answers none, like a server behind
// a firewall that drops its traffic.
class SilentNameServer {
  public:
    SilentNameServer();
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;
    ~SilentNameServer();

  private:
    int fd_ = -1;
    std::jthread thread_;
};

// The p-quantile (0..1) of the samples, by the nearest-rank rule; 0 when there are none.
double quantile(std::vector<double> samples, double p);

// Prints rows of cells as a Markdown table with columns padded to their widest cell.
void print_table(const std::vector<std::string>& header,
                 const std::vector<std::vector<std::string>>& rows);

std::string fixed(double value, int decimals);

}  // namespace vorn::bench
