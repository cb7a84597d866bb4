#pragma once
// Which program the runner starts as Windows PowerShell. powershell_path_windows.cpp: the
// absolute path in the system folder, never the executable search, which would take a
// powershell.exe from the service's own folder or any folder on PATH, and so run a planted
// program as LocalSystem. powershell_path_posix.cpp (the simulation): "powershell.exe", found on
// PATH. Safe to call from any thread.

#include <string>

namespace vorn {

// Windows: GetSystemDirectoryW() + "\WindowsPowerShell\v1.0\powershell.exe", unless the
// registry value HKEY_LOCAL_MACHINE\SOFTWARE\VORN "PowerShellPath" (a REG_SZ absolute path)
// names another program. That key is writable by administrators only, who may replace the
// service itself anyway; the tests under wine point it at the stand-in.
std::string powershell_program();

}  // namespace vorn
