#pragma once
// Where the console loads Qt plugins from. On Windows the console runs elevated while the
// account's environment (HKCU\Environment) stays writable by its unelevated programs, so Qt's
// plugin variables would let them put code into the elevated process: there only the console's
// own folder counts. Elsewhere the console runs as its user, and Qt finds the system's plugins.
// plugin_folder_posix.cpp / plugin_folder_windows.cpp; any thread.

#include <filesystem>
#include <optional>

namespace vorn {

// The one folder Qt may load plugins from; nothing where Qt's own search stands.
std::optional<std::filesystem::path> trusted_plugin_folder();

// Limits Qt's plugin search to `folder` (its "platforms", "styles" and other subfolders) and
// removes the variables that would name other folders; an empty `folder` allows none. Call
// before the application object.
void confine_plugins(const std::filesystem::path& folder);

}  // namespace vorn
