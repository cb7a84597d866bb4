/*
 * Converts text between UTF-8 and UTF-16, turns Windows error codes into messages, and builds and
 * checks security descriptors around the account the process runs under. That account is read from
 * the process token on each use, not cached. The descriptor builders put its SID into an SDDL
 * string, while the access check walks an existing list and asks trusted_account about each entry
 * that grants a significant right. Failures of the token and descriptor calls are thrown as
 * std::runtime_error through throw_last_error.
 */
#include "win32.h"

#include <sddl.h>

#include <stdexcept>

namespace vorn::win32 {

std::wstring widen(std::string_view utf8) {
    // The API fails on a length of zero, so empty text never reaches it.
    if (utf8.empty()) return {};
    const int size = static_cast<int>(utf8.size());
    // The first call only measures, the second fills. With an explicit size no terminator is
    // counted: the two bytes of "é" give a length of 1.
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), length);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    const int size = static_cast<int>(utf16.size());
    // Measured, then filled, as in widen; a surrogate pair, two units, becomes four bytes.
    const int length = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr,
                                           nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), length, nullptr, nullptr);
    return out;
}

std::string system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    // The system allocates the buffer, hence LocalFree below. IGNORE_INSERTS leaves placeholders
    // such as %1 as they are, since no arguments are passed for them.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || !buffer) return "Windows error " + std::to_string(code);
    std::wstring text(buffer, length);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.pop_back();
    }
    return narrow(text);
}

std::string error_text(std::string_view operation, const std::filesystem::path& path, DWORD code) {
    std::string text(operation);
    if (!path.empty()) text += " " + narrow(path.native());
    return text + ": " + system_message(code);
}

void throw_last_error(std::string_view operation, const std::filesystem::path& path) {
    // Read before anything else: building the text makes further system calls that may overwrite
    // the thread's last error.
    const DWORD code = GetLastError();
    throw std::runtime_error(error_text(operation, path, code));
}

namespace {

// The token's user, in a buffer that holds the SID.
std::string current_user_buffer() {
    HANDLE raw_token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
        throw_last_error("OpenProcessToken", {});
    }
    std::unique_ptr<void, decltype(&CloseHandle)> token(raw_token, &CloseHandle);
    DWORD size = 0;
    // Expected to fail: with no buffer it only reports the size needed, which varies with the
    // length of the SID.
    GetTokenInformation(raw_token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    if (!GetTokenInformation(raw_token, TokenUser, buffer.data(), size, &size)) {
        throw_last_error("GetTokenInformation", {});
    }
    return buffer;
}

// The SID lies inside the buffer and TOKEN_USER points to it there, so the pointer is good only
// while that same string lives unchanged. Callers therefore keep the buffer in a named local.
PSID user_of(std::string& buffer) { return reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid; }

SecurityDescriptor descriptor_from(const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        throw_last_error("ConvertStringSecurityDescriptorToSecurityDescriptorW", {});
    }
    // The API allocates the descriptor with LocalAlloc; the returned owner frees it with
    // LocalFree.
    return SecurityDescriptor(descriptor);
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) {
    return IsValidSid(sid) && IsWellKnownSid(sid, type);
}

// Rights over the object that matter: reading or changing its content, its attributes, its
// access list or its owner, or deleting it. SYNCHRONIZE and READ_CONTROL alone do not.
constexpr ACCESS_MASK SIGNIFICANT_RIGHTS =
    FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_READ_EA | FILE_WRITE_EA |
    FILE_EXECUTE | FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER |
    GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | MAXIMUM_ALLOWED;

}  // namespace

std::string sid_text(PSID sid) {
    wchar_t* text = nullptr;
    // A text instead of an exception: untrusted_access returns this result, where an empty string
    // would mean that nobody else has access.
    if (!ConvertSidToStringSidW(sid, &text)) return "an unreadable SID";
    std::unique_ptr<void, LocalFreer> owner(text);
    return narrow(text);
}

std::string own_sid_text() {
    std::string user = current_user_buffer();
    return sid_text(user_of(user));
}

SecurityDescriptor private_security_descriptor() {
    std::string user = current_user_buffer();
    // "P" marks the list protected; FA is full file access.
    return descriptor_from(L"D:P(A;;FA;;;" + widen(sid_text(user_of(user))) +
                           L")(A;;FA;;;SY)(A;;FA;;;BA)");
}

SecurityDescriptor data_directory_security_descriptor() {
    std::string user = current_user_buffer();
    // OICI: files (object inherit) and folders (container inherit) in it get the entries too.
    return descriptor_from(L"D:P(A;OICI;FA;;;" + widen(sid_text(user_of(user))) +
                           L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

bool trusted_account(PSID sid) {
    // The fixed accounts are compared first, so the token is opened only for a SID that is
    // neither.
    if (is_well_known(sid, WinLocalSystemSid) || is_well_known(sid, WinBuiltinAdministratorsSid)) {
        return true;
    }
    std::string user = current_user_buffer();
    return IsValidSid(sid) && EqualSid(sid, user_of(user));
}

std::string untrusted_access(PSECURITY_DESCRIPTOR descriptor) {
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
        throw_last_error("GetSecurityDescriptorDacl", {});
    }
    // No list at all grants everyone access. A list with zero entries grants nobody any, and falls
    // through the loop to the empty result.
    if (!present || !dacl) return "everyone";
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) throw_last_error("GetAce", {});
        const auto* header = static_cast<ACE_HEADER*>(ace);
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;
        // The allowing entries for files share this layout: header, mask, SID.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
            header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
            continue;
        }
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = &allowed->SidStart;
        // Deny entries were skipped, not subtracted, so an account denied first and allowed later
        // is still reported. An entry granting just READ_CONTROL and SYNCHRONIZE masks to 0 and
        // passes.
        if ((allowed->Mask & SIGNIFICANT_RIGHTS) != 0 && !trusted_account(sid)) return sid_text(sid);
    }
    return {};
}

bool running_under_wine() {
    // Wine's ntdll exports this function and the Windows one does not. GetModuleHandleW takes no
    // reference, so there is nothing to release.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace vorn::win32
