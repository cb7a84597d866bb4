/*
 * Runs the helper vorn-host-probe.exe once from the console and otherwise as an installed Windows
 * service, and checks what the service control manager and the probe's own marker file say about
 * it. Each test hands the probe a marker path and a mode, and the lines found in that file show
 * how far its body got. For the service tests an InstalledProbe registers the program, the test
 * itself starts it with StartServiceW, and polling with a deadline follows its states until the
 * destructor stops and deletes it. These tests share the one service name VORN, so two of them
 * cannot run at the same time on a machine.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "file_ops.h"
#include "process.h"
#include "service_listener.h"
#include "win32.h"

namespace vorn {
namespace {

// Service manager handles must be closed with CloseServiceHandle, not CloseHandle; unique_ptr
// skips the call for a null handle.
struct ServiceCloser {
    void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceCloser>;

std::filesystem::path probe_path() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return std::filesystem::path(self).parent_path() / L"vorn-host-probe.exe";
}

// The marker is only named here, not created, so its text can come only from the probe. An
// InstalledProbe is local to the test body, so it has stopped its service before TearDown removes
// the file.
class ServiceHost : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device seed;
        marker_ = std::filesystem::temp_directory_path() /
                  ("vorn-host-" + std::to_string(seed()) + ".txt");
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove(marker_, ignored);
    }
    // A marker not yet written reads as empty text, which lets a caller poll before the probe has
    // got that far.
    std::string marker_text() const {
        std::error_code missing;
        return std::filesystem::exists(marker_, missing) ? read_file(marker_) : "";
    }
    // Compares the whole text, so a marker that grows past `text` between two polls never matches.
    // Wait only for a text at which the probe pauses, such as "started\n" in the pending modes.
    bool wait_for_marker(const std::string& text) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (marker_text() != text) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    std::filesystem::path marker_;
};

TEST_F(ServiceHost, FromAConsoleTheBodyRunsInTheForeground) {
    const ProcessOutput result = run_process("vorn-host-probe", {marker_.string(), "return"});
    EXPECT_EQ(result.exit_code, 5) << result.err;
    EXPECT_EQ(marker_text(), "started\nlistening\n");
}

// Installs the probe as the service VORN with the given mode and removes it again.
class InstalledProbe {
public:
    // If a step throws, the destructor does not run, but the handles already held are still closed
    // by their members.
    InstalledProbe(const std::filesystem::path& marker, const char* mode) {
        manager_.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        if (!manager_) throw std::runtime_error(win32::system_message(GetLastError()));
        // A run that died before its destructor leaves VORN registered, and CreateServiceW refuses
        // a name that exists.
        remove_leftover();
        // Both paths are quoted because they may hold blanks. The mode is not, so "pending 3000"
        // reaches the probe as two arguments.
        const std::wstring command = L"\"" + probe_path().native() + L"\" \"" + marker.native() +
                                     L"\" " + win32::widen(mode);
        service_.reset(CreateServiceW(manager_.get(), L"VORN", L"VORN test probe", SERVICE_ALL_ACCESS,
                                      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                      SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                      nullptr, nullptr, nullptr));
        if (!service_) throw std::runtime_error(win32::system_message(GetLastError()));
    }
    // A service that has already stopped makes ControlService fail, which is ignored, and the wait
    // ends at its first poll. The wait comes before the deletion because Windows only marks a
    // running service for deletion, and the next test needs the name free.
    ~InstalledProbe() {
        SERVICE_STATUS ignored;
        ControlService(service_.get(), SERVICE_CONTROL_STOP, &ignored);
        wait_for(SERVICE_STOPPED);
        DeleteService(service_.get());
    }
    SC_HANDLE get() const { return service_.get(); }

    SERVICE_STATUS_PROCESS status() const {
        // If the query fails the state stays 0, which is no service state, so wait_for goes on
        // polling until its deadline.
        SERVICE_STATUS_PROCESS current{};
        DWORD size = 0;
        QueryServiceStatusEx(service_.get(), SC_STATUS_PROCESS_INFO,
                             reinterpret_cast<BYTE*>(&current), sizeof current, &size);
        return current;
    }
    // Polls until the service reaches `state`; false when 30 seconds pass first.
    bool wait_for(DWORD state) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (status().dwCurrentState != state) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

private:
    void remove_leftover() {
        ServiceHandle old(OpenServiceW(manager_.get(), L"VORN", SERVICE_ALL_ACCESS));
        if (!old) return;
        SERVICE_STATUS ignored;
        ControlService(old.get(), SERVICE_CONTROL_STOP, &ignored);
        DeleteService(old.get());
    }

    ServiceHandle manager_;
    ServiceHandle service_;
};

TEST_F(ServiceHost, UnderTheServiceManagerRunsUntilStopped) {
    InstalledProbe probe(marker_, "listen");
    ASSERT_TRUE(StartServiceW(probe.get(), 0, nullptr)) << win32::system_message(GetLastError());
    ASSERT_TRUE(probe.wait_for(SERVICE_RUNNING)) << "state " << probe.status().dwCurrentState;
    // Tests for a prefix only, since the probe may have added further lines by now.
    EXPECT_EQ(marker_text().rfind("started\n", 0), 0u) << "the body never ran";
    EXPECT_TRUE(probe.status().dwControlsAccepted & SERVICE_ACCEPT_STOP);
    // Read while the service runs, because a stopped service reports no process id.
    const DWORD pid = probe.status().dwProcessId;

    SERVICE_STATUS stopping{};
    ASSERT_TRUE(ControlService(probe.get(), SERVICE_CONTROL_STOP, &stopping))
        << win32::system_message(GetLastError());
    ASSERT_TRUE(probe.wait_for(SERVICE_STOPPED));
    // SERVICE_STOPPED is reported before the process exits, so it gets ten seconds to end; no
    // handle means it is already gone.
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process) {
        EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0) << "the process lives on";
        CloseHandle(process);
    }
}

TEST_F(ServiceHost, AFailingStartStopsTheServiceWithTheExitCode) {
    InstalledProbe probe(marker_, "fail");
    ASSERT_TRUE(StartServiceW(probe.get(), 0, nullptr)) << win32::system_message(GetLastError());
    ASSERT_TRUE(probe.wait_for(SERVICE_STOPPED));
    // This value tells the reader that the program's own code, here 3, is in
    // dwServiceSpecificExitCode.
    EXPECT_EQ(probe.status().dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(probe.status().dwServiceSpecificExitCode, 3u);
    EXPECT_EQ(marker_text(), "started\n");
}

// A process that has ended, or is gone (a pid of 0 names no process we started).
bool process_ended(DWORD pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process) return true;
    const bool ended = WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

TEST_F(ServiceHost, StopIsAcceptedWhileTheStartIsPendingAndTheCheckpointMovesOnlyWithIt) {
    InstalledProbe probe(marker_, "pending");
    ASSERT_TRUE(StartServiceW(probe.get(), 0, nullptr)) << win32::system_message(GetLastError());
    // The manager sets SERVICE_START_PENDING before the body runs, so only the marker proves that
    // the body was entered.
    ASSERT_TRUE(wait_for_marker("started\n"));
    ASSERT_EQ(probe.status().dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
    EXPECT_TRUE(probe.status().dwControlsAccepted & SERVICE_ACCEPT_STOP);
    const DWORD checkpoint = probe.status().dwCheckPoint;
    // Time enough for a checkpoint advanced by a timer, not by finished steps, to show itself.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_EQ(probe.status().dwCheckPoint, checkpoint) << "the checkpoint moved without progress";
    const DWORD pid = probe.status().dwProcessId;

    SERVICE_STATUS stopping{};
    ASSERT_TRUE(ControlService(probe.get(), SERVICE_CONTROL_STOP, &stopping))
        << win32::system_message(GetLastError());
    ASSERT_TRUE(probe.wait_for(SERVICE_STOPPED));
    EXPECT_TRUE(process_ended(pid));
}

TEST_F(ServiceHost, EachFinishedStepOfTheStartAdvancesTheCheckpoint) {
    InstalledProbe probe(marker_, "steps");
    ASSERT_TRUE(StartServiceW(probe.get(), 0, nullptr)) << win32::system_message(GetLastError());
    DWORD highest = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (SERVICE_STATUS_PROCESS now = probe.status();
         now.dwCurrentState != SERVICE_RUNNING && std::chrono::steady_clock::now() < deadline;
         now = probe.status()) {
        // Keeps the highest value seen, as polls 50 ms apart can miss one. With three steps the
        // checkpoint reaches 3, but if running follows at once the last value seen is 2.
        if (now.dwCurrentState == SERVICE_START_PENDING) highest = std::max(highest, now.dwCheckPoint);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(probe.wait_for(SERVICE_RUNNING));
    EXPECT_EQ(marker_text(), "started\nstep\nstep\nstep\nlistening\n");
    // The last step may end just before the service reports running.
    EXPECT_GE(highest, 2u);
    // A value above 3 would mean the checkpoint moved without a finished step.
    EXPECT_LE(highest, 3u);
}

TEST_F(ServiceHost, AStartWithoutProgressIsGivenUpAsHung) {
    InstalledProbe probe(marker_, "pending 3000");
    ASSERT_TRUE(StartServiceW(probe.get(), 0, nullptr)) << win32::system_message(GetLastError());
    ASSERT_TRUE(wait_for_marker("started\n"));
    const DWORD pid = probe.status().dwProcessId;
    // No stop is sent here: the service has to end by itself, and the exit code must name the
    // hang.
    ASSERT_TRUE(probe.wait_for(SERVICE_STOPPED));
    EXPECT_EQ(probe.status().dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_START_HANG));
    EXPECT_TRUE(process_ended(pid));
}

// The console and vorn-ctl believe the program that accepted their connection only when the
// service control manager names its process as the service VORN. An elevated administrator's
// program is not the service, whether the service runs or not.
TEST_F(ServiceHost, OnlyTheServiceProcessIsTrustedAsTheListener) {
    InstalledProbe probe(marker_, "listen");
    ASSERT_TRUE(StartServiceW(probe.get(), 0, nullptr)) << win32::system_message(GetLastError());
    ASSERT_TRUE(probe.wait_for(SERVICE_RUNNING));
    const DWORD service_pid = probe.status().dwProcessId;
    // Wine's connection table names no process for any socket, so the process is given here as
    // Windows' table names it.
    const ListenerCheck service = check_listener_process({service_pid, 0});
    EXPECT_EQ(service.verdict, ListenerCheck::Verdict::SERVICE) << service.holder;
    EXPECT_EQ(service.holder, "pid " + std::to_string(service_pid));

    // The test's own process stands for a live program that is not the service; its holder text
    // must go on to a SID, which begins "S-1-".
    const SocketProcess own{GetCurrentProcessId(), 0};
    const ListenerCheck stranger = check_listener_process(own);
    EXPECT_EQ(stranger.verdict, ListenerCheck::Verdict::STRANGER);
    EXPECT_EQ(stranger.holder.rfind("pid " + std::to_string(own.pid) + " S-1-", 0), 0u)
        << stranger.holder;
    EXPECT_TRUE(stranger.holder.ends_with(" (the VORN service is pid " +
                                          std::to_string(service_pid) + ")"))
        << stranger.holder;

    SERVICE_STATUS stopping{};
    ASSERT_TRUE(ControlService(probe.get(), SERVICE_CONTROL_STOP, &stopping));
    ASSERT_TRUE(probe.wait_for(SERVICE_STOPPED));
    // Once stopped, even the former service pid must be a stranger: the verdict follows the
    // manager's present state, not an earlier answer.
    for (const SocketProcess& process : {SocketProcess{service_pid, 0}, own}) {
        const ListenerCheck stopped = check_listener_process(process);
        EXPECT_EQ(stopped.verdict, ListenerCheck::Verdict::STRANGER) << stopped.holder;
        EXPECT_TRUE(stopped.holder.ends_with(" (the VORN service is not running)")) << stopped.holder;
    }
}

}  // namespace
}  // namespace vorn
