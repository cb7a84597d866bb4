#include <windows.h>

#include <string>

#include "plugin_folder.h"

namespace vorn {

std::optional<std::filesystem::path> trusted_plugin_folder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        // No folder known: no plugins at all rather than Qt's search, which the environment steers.
        if (length == 0) return std::filesystem::path();
        if (length < path.size()) {
            path.resize(length);
            return std::filesystem::path(path).parent_path();
        }
        path.resize(path.size() * 2);  // cut short: a longer buffer
    }
}

}  // namespace vorn
