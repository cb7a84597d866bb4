#include <cstdlib>

#include "data_dir.h"

namespace vorn {

// The wide-character environment keeps folder names outside the ANSI code page intact.
std::optional<std::filesystem::path> environment_path(const char* name) {
    std::wstring wide(name, name + std::char_traits<char>::length(name));
    const wchar_t* value = _wgetenv(wide.c_str());
    if (!value) return std::nullopt;
    return std::filesystem::path(value);
}

std::filesystem::path home_directory() {
    if (auto profile = environment_path("USERPROFILE"); profile && !profile->empty()) return *profile;
    auto drive = environment_path("HOMEDRIVE");
    auto path = environment_path("HOMEPATH");
    if (drive && path) return drive->native() + path->native();
    return ".";
}

}  // namespace vorn
