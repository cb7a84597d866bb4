#pragma once
// Helpers shared by the Windows platform files (win32_windows.cpp): UTF-8 <-> UTF-16 and the
// one place where a Windows error code becomes text. Windows builds only. All functions are
// pure or use only thread-safe system calls; safe to call from any thread.

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vorn::win32 {

// Invalid UTF-8 becomes U+FFFD rather than failing: these texts go to the system, not to files.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's description of an error code (FormatMessageW), without the trailing line end.
std::string system_message(DWORD code);

// "operation path: system text", the form of every file error of the platform layer ("operation:
// system text" when there is no path).
std::string error_text(std::string_view operation, const std::filesystem::path& path, DWORD code);

// Throws std::runtime_error with error_text(operation, path, GetLastError()).
[[noreturn]] void throw_last_error(std::string_view operation, const std::filesystem::path& path);

// A kernel handle that closes itself; both failure values of the API count as none.
struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle != INVALID_HANDLE_VALUE && handle != nullptr) CloseHandle(handle);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct LocalFreer {
    void operator()(void* memory) const { LocalFree(memory); }
};
using SecurityDescriptor = std::unique_ptr<void, LocalFreer>;

// The descriptor of files that hold secrets: full access for this account, SYSTEM and
// Administrators and nobody else, protected from the entries the folder passes down.
SecurityDescriptor private_security_descriptor();

// The descriptor of the data directory: the same three accounts with full access, passed down
// to every file and folder in it, protected from the entries of %ProgramData%, where every
// user may read and create.
SecurityDescriptor data_directory_security_descriptor();

// This account, SYSTEM or Administrators: the accounts that may own and change the service's
// files.
bool trusted_account(PSID sid);

// The first account other than the trusted ones that the descriptor's access list lets read,
// write, delete or re-permission the object itself ("S-1-5-32-545"; "everyone" when there is
// no list at all), or an empty text when there is none. Denying and inherit-only entries grant
// nothing here.
std::string untrusted_access(PSECURITY_DESCRIPTOR descriptor);

// "S-1-5-18" for a SID.
std::string sid_text(PSID sid);

// The SID of this process's account in that form; throws when the token cannot be read.
std::string own_sid_text();

// True when running under wine, which keeps no security descriptors on files.
bool running_under_wine();

}  // namespace vorn::win32
