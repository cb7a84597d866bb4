#pragma once
// The folder that holds this program, where the package puts what ships with it.
// program_folder_linux.cpp / program_folder_windows.cpp. Safe to call from any thread.

#include <filesystem>

namespace vorn {

// Empty when the system cannot tell.
std::filesystem::path program_folder();

}  // namespace vorn
