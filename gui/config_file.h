#pragma once
// Writing the enterprise configuration file whole, as its owner left it. The new content goes
// to a file beside it that then replaces it in one step, so the service never reads half a file;
// the replacement takes the old file's owner and mode (POSIX) or its security descriptor
// (Windows, where ReplaceFileW keeps it). Where that is not possible (the folder is not writable
// by this account, or the owner cannot be given to the new file), the file is rewritten in place
// if this account may write it, which keeps owner and mode as well. config_file_posix.cpp and
// config_file_windows.cpp; no shared state, any thread.

#include <filesystem>
#include <optional>
#include <string>

namespace vorn {

// Nothing on success; otherwise what stopped the save and what the operator can do, for a
// message box.
std::optional<std::string> replace_keeping_owner(const std::filesystem::path& file, const std::string& bytes);

// Copies the file's present bytes to a new file beside it, named after it with ".damaged" and,
// when that name is taken, a number. The name of the copy, or nothing when it could not be made
// (`error` then says why).
std::optional<std::filesystem::path> keep_aside(const std::filesystem::path& file, std::string& error);

}  // namespace vorn
