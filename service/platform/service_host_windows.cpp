#include <windows.h>
#include <tlhelp32.h>

#include <condition_variable>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <thread>

#include "service_host.h"
#include "win32.h"

namespace vorn {
namespace {

wchar_t SERVICE_NAME[] = L"VORN";

// The dispatcher calls service_main and the control handler with no context of ours, so the
// host's state is file-wide. Everything below the mutex is guarded by it.
const HostedBody* hosted_body = nullptr;
SERVICE_STATUS_HANDLE status_handle = nullptr;

std::mutex host_mutex;
std::condition_variable host_changed;
SERVICE_STATUS status{};
bool stop_requested = false;
bool body_returned = false;
int exit_code = 0;

// REQUIRES: host_mutex held.
void report_locked(DWORD state, DWORD win32_exit = NO_ERROR, DWORD specific_exit = 0) {
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = win32_exit;
    status.dwServiceSpecificExitCode = specific_exit;
    status.dwCheckPoint = 0;
    // The start sequence may first re-create every program rule through PowerShell.
    status.dwWaitHint = state == SERVICE_START_PENDING ? 10000 : 0;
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

    while (!stop_requested && !body_returned) {
        // While the start sequence runs, show the manager every few seconds that it progresses.
        if (!host_changed.wait_for(lock, std::chrono::seconds(3), [] {
                return stop_requested || body_returned;
            }) &&
            status.dwCurrentState == SERVICE_START_PENDING) {
            ++status.dwCheckPoint;
            SetServiceStatus(status_handle, &status);
        }
    }
    if (body_returned && !stop_requested) {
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

int run_hosted(const HostedBody& body) {
    if (!started_by_service_manager()) return body([] {});
    hosted_body = &body;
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
    if (stop_requested) {
        // Stopped while the body still serves on its thread. There is no orderly stop: the
        // process ends here as if killed, without running destructors under the body's feet.
        TerminateProcess(GetCurrentProcess(), 0);
    }
    return exit_code;
}

}  // namespace vorn
