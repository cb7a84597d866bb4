#include <windows.h>

#include <filesystem>
#include <memory>
#include <type_traits>
#include <string>

#include "powershell_path.h"
#include "win32.h"

namespace vorn {
namespace {

constexpr const wchar_t* OVERRIDE_KEY = L"SOFTWARE\\VORN";
constexpr const wchar_t* OVERRIDE_VALUE = L"PowerShellPath";

// The administrators' override, when it is set to an absolute path.
std::wstring _override() {
    HKEY key = nullptr;
    // The 64-bit view: the service and the installer's registry writes must meet in one place.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, OVERRIDE_KEY, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                      &key) != ERROR_SUCCESS) {
        return {};
    }
    const std::unique_ptr<std::remove_pointer_t<HKEY>, decltype(&RegCloseKey)> open(key,
                                                                                   &RegCloseKey);
    // REG_SZ only: without RRF_NOEXPAND a REG_EXPAND_SZ value would pass, expanded in the
    // service's environment into a path nobody reads in the registry.
    constexpr DWORD FLAGS = RRF_RT_REG_SZ | RRF_NOEXPAND;
    DWORD size = 0;
    if (RegGetValueW(key, nullptr, OVERRIDE_VALUE, FLAGS, nullptr, nullptr, &size) !=
            ERROR_SUCCESS ||
        size < sizeof(wchar_t)) {
        return {};
    }
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (RegGetValueW(key, nullptr, OVERRIDE_VALUE, FLAGS, nullptr, value.data(), &size) !=
        ERROR_SUCCESS) {
        return {};
    }
    value.resize(wcsnlen(value.c_str(), value.size()));
    // A relative name would bring the executable search back.
    if (!std::filesystem::path(value).is_absolute()) return {};
    return value;
}

}  // namespace

std::string powershell_program() {
    if (std::wstring chosen = _override(); !chosen.empty()) return win32::narrow(chosen);
    wchar_t system[MAX_PATH];
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    // Cannot fail with a buffer of MAX_PATH; should it, the start fails on a path that does not
    // exist rather than falling back to the search.
    const std::wstring folder = length > 0 && length < MAX_PATH ? std::wstring(system, length) : L"";
    return win32::narrow(folder + L"\\WindowsPowerShell\\v1.0\\powershell.exe");
}

}  // namespace vorn
