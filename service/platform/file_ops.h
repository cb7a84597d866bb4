#pragma once
// File operations whose safety depends on the operating system: bounded reads, atomic
// replacement, private files that appear whole or not at all, and whole-line appends.
// file_ops_posix.cpp / file_ops_windows.cpp. Every failure throws std::runtime_error with the
// operation, the path and the system's description.
//
// None of them follows a symbolic link or reparse point at the path's last name: the service
// opens only files in its own data directory, and a link planted there must not send its
// reads or writes elsewhere. Temporary files get unpredictable names and are created
// exclusively, so nobody can prepare them beforehand.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vorn {

// Larger data files are damaged: no file the service keeps comes near this size.
inline constexpr std::size_t MAX_DATA_FILE_BYTES = 4 * 1024 * 1024;

// Reads the whole file; a file of more than `limit` bytes fails ("read PATH: more than N bytes")
// after at most limit + 1 bytes have been read.
std::string read_file(const std::filesystem::path& path, std::size_t limit = MAX_DATA_FILE_BYTES);

// How far a replacement has gone when it returns: onto the disk, or into the system's cache,
// which survives a crash of this program but not a power cut.
enum class Flush { to_disk, to_system };

// Replaces the file's content so that a crash leaves either the old or the new content: a
// temporary file in the same folder, flushed as asked, renamed over the old one.
void replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             Flush flush = Flush::to_disk);

// Creates a new file readable and writable only by this account and administrators; fails when
// the file already exists, which it never replaces. The bytes go to a private temporary file,
// flushed to disk, which is then linked into place: a crash leaves no file or a whole one.
void create_private_file(const std::filesystem::path& path, std::string_view bytes);

// Appends the bytes with a single write to the file opened for appending (created when
// missing), so concurrent appends of whole lines never interleave. A write cut short (a full
// disk) throws; on POSIX the piece written is cut off again, so no half line is left for the
// next one to continue.
void append_to_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vorn
