#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cwchar>
#include <iterator>
#include <memory>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "process.h"
#include "service_events.h"
#include "service_host.h"
#include "system_log.h"
#include "win32.h"

namespace vorn {
namespace {

wchar_t SERVICE_NAME[] = L"VORN";

struct ServiceCloser {
    void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceCloser>;

// The dispatcher calls service_main and the control handler with no context of ours, so the
// host's state is file-wide. Everything below the mutex is guarded by it.
const HostedBody* hosted_body = nullptr;
std::chrono::milliseconds start_stall_limit = START_STALL_LIMIT;
SERVICE_STATUS_HANDLE status_handle = nullptr;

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

// Restart 5 s after a failure, again after 5 s, then every 60 s; the count starts again after a
// day without one. Also when the service stops with an error of its own (a failed start), not
// only when the process dies. Set by the service itself at every start, since an installer
// (the MSI package among them) may not be able to; so is the quoting of its own path, without
// which Windows tries C:\Program.exe first for a path with blanks.
void configure_self() {
    const auto fail = [](const char* step) {
        write_system_log(SystemLogLevel::warning, RESTART_ACTIONS_NOT_SET_EVENT_ID,
                         std::string(step) + ": " + win32::system_message(GetLastError()));
    };
    const ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return fail("OpenSCManagerW");
    // Restart actions need the right to start the service, too.
    const ServiceHandle self(OpenServiceW(manager.get(), SERVICE_NAME,
                                          SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_QUERY_CONFIG));
    if (!self) return fail("OpenServiceW");
    DWORD needed = 0;
    QueryServiceConfigW(self.get(), nullptr, 0, &needed);
    std::vector<BYTE> buffer(std::max<DWORD>(needed, sizeof(QUERY_SERVICE_CONFIGW)));
    const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (QueryServiceConfigW(self.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                            static_cast<DWORD>(buffer.size()), &needed) &&
        config->lpBinaryPathName && config->lpBinaryPathName[0] != L'"' &&
        std::wcschr(config->lpBinaryPathName, L' ')) {
        const std::wstring quoted = L"\"" + std::wstring(config->lpBinaryPathName) + L"\"";
        if (!ChangeServiceConfigW(self.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                  quoted.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
            fail("ChangeServiceConfigW(quoted path)");
        }
    }
    SC_ACTION actions[] = {{SC_ACTION_RESTART, RESTART_DELAYS_MS[0]},
                           {SC_ACTION_RESTART, RESTART_DELAYS_MS[1]},
                           {SC_ACTION_RESTART, RESTART_DELAYS_MS[2]}};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = RESTART_COUNT_RESET_SECONDS;
    failure.cActions = static_cast<DWORD>(std::size(actions));
    failure.lpsaActions = actions;
    if (!ChangeServiceConfig2W(self.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
        return fail("ChangeServiceConfig2W(SERVICE_CONFIG_FAILURE_ACTIONS)");
    }
    SERVICE_FAILURE_ACTIONS_FLAG on_error{TRUE};
    if (!ChangeServiceConfig2W(self.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_error)) {
        return fail("ChangeServiceConfig2W(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG)");
    }
}

void WINAPI service_main(DWORD, wchar_t**) {
    status_handle = RegisterServiceCtrlHandlerExW(SERVICE_NAME, control_handler, nullptr);
    if (!status_handle) {
        exit_code = 1;
        return;
    }
    configure_self();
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
