#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>

#include "data_dir.h"

namespace vorn {

namespace {

std::optional<std::filesystem::path> known_folder(const KNOWNFOLDERID& id) {
    PWSTR path = nullptr;
    // KF_FLAG_DONT_VERIFY: the folder's name even where it does not exist yet.
    const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path);
    std::optional<std::filesystem::path> folder;
    if (SUCCEEDED(result) && path && *path) folder = std::filesystem::path(path);
    CoTaskMemFree(path);
    return folder;
}

}  // namespace

// The wide-character environment keeps values outside the ANSI code page intact.
std::optional<std::filesystem::path> environment_path(const char* name) {
    std::wstring wide(name, name + std::char_traits<char>::length(name));
    const wchar_t* value = _wgetenv(wide.c_str());
    if (!value) return std::nullopt;
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> shared_data_folder() { return known_folder(FOLDERID_ProgramData); }

std::filesystem::path home_directory() { return known_folder(FOLDERID_Profile).value_or("."); }

}  // namespace vorn
