#pragma once
// Where both programs keep their files: the folder VORN under the machine's shared data folder,
// under the user's home folder when there is none, and under the working directory when it is
// named but empty.
//
// On Windows the shared folder is the ProgramData known folder and the home folder the profile
// known folder, both from the system, never from the environment: an elevated console or the
// verifier inherits an administrator's environment, which HKCU\Environment lets that account's
// unelevated programs set. Elsewhere they come from PROGRAMDATA and HOME.

#include <filesystem>
#include <optional>

namespace vorn {

// The rule itself, given the shared data folder (nothing when there is none) and the home folder.
std::filesystem::path data_directory_for(const std::optional<std::filesystem::path>& shared,
                                         const std::filesystem::path& home);

// The rule applied to this machine.
std::filesystem::path data_directory();

// Platform side (env_posix.cpp / env_windows.cpp).
std::optional<std::filesystem::path> environment_path(const char* name);
std::optional<std::filesystem::path> shared_data_folder();
std::filesystem::path home_directory();

}  // namespace vorn
