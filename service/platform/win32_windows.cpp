#include "win32.h"

#include <sddl.h>

#include <stdexcept>

namespace vorn::win32 {

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int size = static_cast<int>(utf8.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), length);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    const int size = static_cast<int>(utf16.size());
    const int length = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr,
                                           nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), length, nullptr, nullptr);
    return out;
}

std::string system_message(DWORD code) {
    wchar_t* buffer = nullptr;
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
    const DWORD code = GetLastError();
    throw std::runtime_error(error_text(operation, path, code));
}

namespace {

std::wstring current_user_sid() {
    HANDLE raw_token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) {
        throw_last_error("OpenProcessToken", {});
    }
    std::unique_ptr<void, decltype(&CloseHandle)> token(raw_token, &CloseHandle);
    DWORD size = 0;
    GetTokenInformation(raw_token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    if (!GetTokenInformation(raw_token, TokenUser, buffer.data(), size, &size)) {
        throw_last_error("GetTokenInformation", {});
    }
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        throw_last_error("ConvertSidToStringSidW", {});
    }
    std::unique_ptr<void, LocalFreer> owner(text);
    return text;
}

}  // namespace

SecurityDescriptor private_security_descriptor() {
    // "P" marks the list protected; FA is full file access.
    const std::wstring sddl = L"D:P(A;;FA;;;" + current_user_sid() + L")(A;;FA;;;SY)(A;;FA;;;BA)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        throw_last_error("ConvertStringSecurityDescriptorToSecurityDescriptorW", {});
    }
    return SecurityDescriptor(descriptor);
}

bool running_under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace vorn::win32
