#pragma once
// File operations whose safety depends on the operating system: atomic replacement, owner-only
// creation and whole-line appends. file_ops_posix.cpp / file_ops_windows.cpp. Every failure
// throws std::runtime_error with the operation, the path and the system's description.

#include <filesystem>
#include <string>
#include <string_view>

namespace vorn {

// Reads the whole file.
std::string read_file(const std::filesystem::path& path);

// Replaces the file's content so that a crash leaves either the old or the new content: a
// temporary file in the same folder, flushed to disk, renamed over the old one.
void replace_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Creates a new file readable and writable only by this account and administrators; fails when
// the file already exists.
void create_private_file(const std::filesystem::path& path, std::string_view bytes);

// Appends the bytes with a single write to the file opened for appending (created when
// missing), so concurrent appends of whole lines never interleave.
void append_to_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vorn
