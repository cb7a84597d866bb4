#include <windows.h>
#include <tlhelp32.h>

#include <condition_variable>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <thread>

#include "process.h"
#include "service_host.h"
#include "system_log.h"
#include "win32.h"

namespace vorn {
namespace {

wchar_t SERVICE_NAME[] = L"VORN";

// The dispatcher calls service_main and the control handler with no context of ours, so the
// host's state is file-wide. Everything below the mutex is guarded by it.
const HostedBody* hosted_body = nullptr;
std::chrono::milliseconds start_stall_limit = START_STALL_LIMIT;
SERVICE_STATUS_HANDLE status_handle = nullptr;

// The Event Log entry of a start given up on.
constexpr std::uint32_t START_HUNG_EVENT_ID = 200;

std::mutex host_mutex;
std::condition_variable host_changed;
SERVICE_STATUS status{};
bool stop_requested = false;
bool start_hung = false;
bool body_returned = false;
int exit_code = 0;

// REQUIRES: host_mutex held.
void report_locked(DWORD state, DWORD win32_exit = NO_ERROR, DWORD specific_exit = 0) {
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    // A stop ends the process at once, so it is as welcome during the start as after it; an
    // installer's Stop-Service would otherwise fail on a service whose start takes long.
    const bool stoppable = state == SERVICE_START_PENDING || state == SERVICE_RUNNING;
    status.dwControlsAccepted = stoppable ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = win32_exit;
    status.dwServiceSpecificExitCode = specific_exit;
    status.dwCheckPoint = 0;
    // The time to the next checkpoint: at most one stalled step of the start.
    status.dwWaitHint =
        state == SERVICE_START_PENDING ? static_cast<DWORD>(start_stall_limit.count()) : 0;
    SetServiceStatus(status_handle, &status);
    host_changed.notify_all();
}

DWORD WINAPI control_handler(DWORD control, DWORD, void*, void*) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN: {
            std::lock_guard lock(host_mutex);
            stop_requested = true;
            report_locked(SERVICE_STOP_PENDING);
            return NO_ERROR;
        }
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI service_main(DWORD, wchar_t**) {
    status_handle = RegisterServiceCtrlHandlerExW(SERVICE_NAME, control_handler, nullptr);
    if (!status_handle) {
        exit_code = 1;
        return;
    }
    std::unique_lock lock(host_mutex);
    report_locked(SERVICE_START_PENDING);

    // The body runs on its own thread so that this one can answer a stop request even while
    // the body is still busy.
    std::thread([] {
        const int code = (*hosted_body)([] {
            std::lock_guard running(host_mutex);
            if (status.dwCurrentState == SERVICE_START_PENDING) report_locked(SERVICE_RUNNING);
        });
        std::lock_guard done(host_mutex);
        exit_code = code;
        body_returned = true;
        host_changed.notify_all();
    }).detach();

    // While the start sequence runs, the checkpoint moves on only when it progresses: each
    // PowerShell run that ends is a step.
    std::uint64_t steps_seen = processes_ended();
    auto last_step = std::chrono::steady_clock::now();
    while (!stop_requested && !body_returned) {
        if (host_changed.wait_for(lock, std::chrono::milliseconds(250),
                                  [] { return stop_requested || body_returned; }) ||
            status.dwCurrentState != SERVICE_START_PENDING) {
            continue;
        }
        const std::uint64_t steps = processes_ended();
        const auto now = std::chrono::steady_clock::now();
        if (steps != steps_seen) {
            steps_seen = steps;
            last_step = now;
            ++status.dwCheckPoint;
            SetServiceStatus(status_handle, &status);
        } else if (now - last_step >= start_stall_limit) {
            start_hung = true;
            break;
        }
    }
    if (start_hung) {
        write_system_log(SystemLogLevel::error, START_HUNG_EVENT_ID,
                         "The start of the service made no progress for " +
                             std::to_string(start_stall_limit.count() / 1000) +
                             " s and was given up; the service stops.");
        flush_system_log(std::chrono::seconds(2));
        report_locked(SERVICE_STOPPED, ERROR_SERVICE_START_HANG);
    } else if (body_returned && !stop_requested) {
        // The body returns only when the service failed (or could not listen).
        report_locked(SERVICE_STOPPED, exit_code ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR,
                      static_cast<DWORD>(exit_code));
    } else {
        report_locked(SERVICE_STOPPED);
    }
}

// True when services.exe, the service control manager, started this process. Trying the
// dispatcher from a console would be enough on Windows, but under wine that attempt only fails
// after ten seconds.
bool started_by_service_manager() {
    const DWORD self = GetCurrentProcessId();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return true;  // cannot tell: let the dispatcher decide
    DWORD parent = 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
    }
    bool by_manager = false;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == parent) by_manager = _wcsicmp(entry.szExeFile, L"services.exe") == 0;
    }
    CloseHandle(snapshot);
    return by_manager;
}

}  // namespace

int run_hosted(const HostedBody& body, std::chrono::milliseconds stall_limit) {
    if (!started_by_service_manager()) return body([] {});
    hosted_body = &body;
    start_stall_limit = stall_limit;
    SERVICE_TABLE_ENTRYW table[] = {{SERVICE_NAME, service_main}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        const DWORD error = GetLastError();
        // Not a service after all: run in the foreground, as from a console.
        if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return body([] {});
        std::fprintf(stderr, "vorn-service: StartServiceCtrlDispatcherW: %s\n",
                     win32::system_message(error).c_str());
        return 1;
    }
    std::lock_guard lock(host_mutex);
    if (stop_requested || start_hung) {
        // Stopped, or given up on, while the body still runs on its thread. There is no orderly
        // stop: the process ends here as if killed, without running destructors under the
        // body's feet.
        TerminateProcess(GetCurrentProcess(), start_hung ? 1 : 0);
    }
    return exit_code;
}

}  // namespace vorn
