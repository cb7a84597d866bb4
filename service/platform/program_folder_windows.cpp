/*
 * Asks Windows for the running executable's path, retrying with a doubled buffer until it fits,
 * and returns its folder.
 */
#include <windows.h>

#include <string>

#include "program_folder.h"

namespace vorn {

std::filesystem::path program_folder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        // A truncated path reports the whole buffer size, so with 260 characters a length of 259
        // is complete and 260 is not.
        if (length < path.size()) {
            path.resize(length);
            return std::filesystem::path(path).parent_path();
        }
        path.resize(path.size() * 2);  // cut short: a longer buffer
    }
}

}  // namespace vorn
