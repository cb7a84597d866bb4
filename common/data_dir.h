#pragma once
// Where both programs keep their files: the folder VORN under PROGRAMDATA, under the user's home
// folder when PROGRAMDATA is not set, and under the working directory when it is set but empty.

#include <filesystem>
#include <optional>

namespace vorn {

// The rule itself, given the value of PROGRAMDATA (nothing when unset) and the home folder.
std::filesystem::path data_directory_for(const std::optional<std::filesystem::path>& programdata,
                                         const std::filesystem::path& home);

// The rule applied to this process's environment.
std::filesystem::path data_directory();

// Platform side (env_posix.cpp / env_windows.cpp).
std::optional<std::filesystem::path> environment_path(const char* name);
std::filesystem::path home_directory();

}  // namespace vorn
