#pragma once
// Who may touch the data directory and the audit key: this account (the service's) and
// administrators, nobody else. file_security_posix.cpp / file_security_windows.cpp. A refusal
// throws std::runtime_error with one line that names the path and what is wrong with it
// ("refusing PATH: ..."); the service then does not start. Safe to call from any thread.

#include <filesystem>

namespace vorn {

// Creates the folder, with any missing parents, so that only this account and administrators
// may use it, or checks the one that is there: it must be a folder and not a link, belong to
// this account or administrators, and be writable by nobody else. On Windows the protected
// access list (this account, SYSTEM and Administrators) is applied again at every call.
void secure_data_directory(const std::filesystem::path& folder);

// False when nothing has the name; true when it is a plain file, not a link, that belongs to
// this account or administrators and that nobody else may read or write. Throws otherwise.
bool private_file_present(const std::filesystem::path& path);

}  // namespace vorn
