/*
 * Reads the live state of the installation from Windows and compares it with what this program
 * expects of itself, changing nothing. The path of this program is the reference for both the
 * registered message file and the service's command line. The checks return at the first failure,
 * except the one of the service configuration, which collects its findings into one text. "Not
 * checkable" is answered only under wine, so on real Windows a missing answer counts as a failure.
 */
#include <windows.h>

#include <aclapi.h>

#include <algorithm>
#include <cwctype>
#include <iterator>
#include <memory>
#include <vector>

#include "connection_table.h"
#include "machine_checks.h"
#include "program_folder.h"
#include "service_host.h"
#include "win32.h"

namespace vorn {
namespace {

// Handles of the control manager and of a service are both closed by CloseServiceHandle, so one
// deleter serves both.
struct ServiceCloser {
    void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceCloser>;

CheckResult failed(const char* name, std::string detail) { return {name, CheckState::failed, std::move(detail)}; }
CheckResult not_checkable(const char* name, std::string detail) {
    return {name, CheckState::not_checkable, std::move(detail)};
}

// Windows ignores case in account names and paths, so both sides of a comparison go through this
// first.
std::wstring lower(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return std::towlower(c); });
    return text;
}

std::filesystem::path own_program() { return program_folder() / L"vorn-service.exe"; }

// QueryServiceConfig2W's answer for `level`, or empty with the error in GetLastError().
std::vector<BYTE> service_config2(SC_HANDLE service, DWORD level) {
    // The first call has no buffer and is expected to fail; it only fills in `needed`. The buffer
    // holds the structure together with what its pointers refer to, so callers must keep it while
    // they read the structure.
    DWORD needed = 0;
    QueryServiceConfig2W(service, level, nullptr, 0, &needed);
    if (needed == 0) return {};
    std::vector<BYTE> buffer(needed);
    if (!QueryServiceConfig2W(service, level, buffer.data(), needed, &needed)) return {};
    return buffer;
}

}  // namespace

CheckResult check_data_directory(const std::filesystem::path& data_dir) {
    const char* const name = "data directory owner and access";
    if (win32::running_under_wine()) {
        return not_checkable(name, "wine keeps no owners or access lists on files");
    }
    // Points into the descriptor that `raw` receives, so it is valid only while that memory is, up
    // to the last use in the result text.
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (const DWORD error = GetNamedSecurityInfoW(data_dir.c_str(), SE_FILE_OBJECT,
                                                  OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                  &owner, nullptr, nullptr, nullptr, &raw);
        error != ERROR_SUCCESS) {
        return failed(name, win32::error_text("read the access list of", data_dir, error));
    }
    const win32::SecurityDescriptor descriptor(raw);
    if (!win32::trusted_account(owner)) {
        return failed(name, data_dir.string() + " is owned by " + win32::sid_text(owner));
    }
    if (const std::string other = win32::untrusted_access(descriptor.get()); !other.empty()) {
        return failed(name, other + " may use " + data_dir.string());
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    // Without the protected flag, inheritable entries of the parent folder flow into this list, so
    // a list that passes the test above could change with the parent.
    if (!GetSecurityDescriptorControl(descriptor.get(), &control, &revision) || !(control & SE_DACL_PROTECTED)) {
        return failed(name, data_dir.string() + " takes entries from its parent folder");
    }
    return {name, CheckState::ok, "owner " + win32::sid_text(owner) + ", protected list of trusted accounts only"};
}

CheckResult check_event_log_source() {
    const char* const name = "Event Log source and message file";
    wchar_t value[MAX_PATH * 2];
    // In bytes, not characters, as the registry call counts.
    DWORD size = sizeof value;
    const LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE,
                                        L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VORN",
                                        L"EventMessageFile", RRF_RT_REG_SZ, nullptr, value, &size);
    if (status != ERROR_SUCCESS) {
        return failed(name, "the source VORN has no EventMessageFile: " + win32::system_message(static_cast<DWORD>(status)));
    }
    const std::filesystem::path registered(value);
    const std::filesystem::path self = own_program();
    std::error_code unknown;
    // Compares the files themselves, not the spelling of their paths, so a difference in case or a
    // short name still passes. An error, such as a registered file that does not exist, gives
    // false and is reported as a mismatch.
    if (!std::filesystem::equivalent(registered, self, unknown)) {
        return failed(name, "the message file is " + registered.string() + ", not this program " + self.string());
    }
    // Mapped as data: no code of the file runs and its imports are not loaded. When loading fails
    // the pointer is null, the deleter is not called, and the length below becomes 0.
    std::unique_ptr<std::remove_pointer_t<HMODULE>, decltype(&FreeLibrary)> module(
        LoadLibraryExW(registered.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE),
        &FreeLibrary);
    wchar_t* message = nullptr;
    // No arguments are at hand for placeholders such as %1 in the message, so inserts are left as
    // they stand.
    const DWORD length =
        module ? FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                                module.get(), 1, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr)
               : 0;
    if (length == 0) {
        return failed(name, registered.string() + " holds no message for event 1: " + win32::system_message(GetLastError()));
    }
    // FormatMessageW allocated the text, and the caller has to free it with LocalFree.
    LocalFree(message);
    return {name, CheckState::ok, registered.string()};
}

CheckResult check_service_configuration() {
    const char* const name = "service start type and restart actions";
    const ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return failed(name, "OpenSCManagerW: " + win32::system_message(GetLastError()));
    const ServiceHandle service(OpenServiceW(manager.get(), L"VORN", SERVICE_QUERY_CONFIG));
    if (!service) return failed(name, "no service VORN: " + win32::system_message(GetLastError()));

    DWORD needed = 0;
    QueryServiceConfigW(service.get(), nullptr, 0, &needed);
    // Never smaller than the structure, even if the first call reported no size. The strings lie
    // in the same buffer, so `config` and its pointers last only as long as it does.
    std::vector<BYTE> buffer(std::max<DWORD>(needed, sizeof(QUERY_SERVICE_CONFIGW)));
    if (!QueryServiceConfigW(service.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                             static_cast<DWORD>(buffer.size()), &needed)) {
        return failed(name, "QueryServiceConfigW: " + win32::system_message(GetLastError()));
    }
    const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer.data());
    std::vector<std::string> problems;
    if (config->dwStartType != SERVICE_AUTO_START) {
        problems.push_back("start type " + std::to_string(config->dwStartType) + ", not automatic (2)");
    }
    // A null pointer becomes an empty string, which matches nothing and is reported below.
    const std::wstring account = config->lpServiceStartName ? config->lpServiceStartName : L"";
    if (lower(account) != L"localsystem") problems.push_back("runs as " + win32::narrow(account) + ", not LocalSystem");
    // Unquoted, a path with blanks lets Windows try C:\Program.exe first.
    const std::wstring path = config->lpBinaryPathName ? config->lpBinaryPathName : L"";
    // The whole command line must match, quotes included, so an argument after the closing quote
    // fails as well.
    if (lower(path) != lower(L"\"" + own_program().native() + L"\"")) {
        problems.push_back("runs " + win32::narrow(path) + ", not \"" + own_program().string() + "\"");
    }

    const std::vector<BYTE> failure = service_config2(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS);
    const std::vector<BYTE> flag = service_config2(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG);
    const auto* actions = failure.empty() ? nullptr : reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(failure.data());
    if (!actions || actions->cActions == 0) {
        // Excused only if all else was right; otherwise the problems already found are reported,
        // with this one added.
        if (win32::running_under_wine() && problems.empty()) {
            return not_checkable(name, "automatic, LocalSystem, quoted path; wine keeps no restart actions to read back");
        }
        problems.push_back("no restart actions");
    } else {
        // The count is compared first: it keeps the loop from reading past the end of
        // RESTART_DELAYS_MS, since `same` is then false and the loop does not start.
        bool same = actions->cActions == std::size(RESTART_DELAYS_MS) &&
                    actions->dwResetPeriod == RESTART_COUNT_RESET_SECONDS;
        for (DWORD i = 0; same && i < actions->cActions; ++i) {
            same = actions->lpsaActions[i].Type == SC_ACTION_RESTART && actions->lpsaActions[i].Delay == RESTART_DELAYS_MS[i];
        }
        if (!same) problems.push_back("the restart actions are not those the service sets");
        // An unreadable flag counts as not set.
        if (flag.empty() || !reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(flag.data())->fFailureActionsOnNonCrashFailures) {
            problems.push_back("the restart actions apply only when the process dies, not when the start fails");
        }
    }
    if (!problems.empty()) {
        std::string text = problems.front();
        for (std::size_t i = 1; i < problems.size(); ++i) text += "; " + problems[i];
        return failed(name, text);
    }
    // Written out by hand, so a change of RESTART_DELAYS_MS must be repeated here.
    return {name, CheckState::ok, "automatic, LocalSystem, restart after 5 s, 5 s, then every 60 s"};
}

CheckResult check_listener(std::uint16_t port) {
    const char* const name = "listener account";
    const std::vector<ListeningProcess> listeners = loopback_listeners(port);
    // Zero means that nothing listens there; with two or more, the owner of the first would not
    // speak for the others.
    if (listeners.size() != 1) {
        return failed(name, std::to_string(listeners.size()) + " sockets listen on the control port");
    }
    const SocketOwner& owner = listeners.front().owner;
    // Has to come before the comparison with our own pid, which an unnamed owner would fail.
    if (!owner.privileged && owner.account.find("unknown") != std::string::npos && win32::running_under_wine()) {
        return not_checkable(name, "wine's connection table names no owner for the listening socket");
    }
    // The trailing blank ends the number: without it, "pid 12" would also match an account text
    // starting with "pid 123".
    const std::string self = "pid " + std::to_string(GetCurrentProcessId()) + " ";
    if (!owner.account.starts_with(self)) return failed(name, "the control port is held by " + owner.account);
    if (!owner.privileged) return failed(name, "the service runs unprivileged, as " + owner.account);
    return {name, CheckState::ok, owner.account};
}

}  // namespace vorn
