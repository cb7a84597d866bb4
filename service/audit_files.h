#pragma once
// The files of a rotated audit trail. audit.jsonl is the one written to; at a size it is renamed
// to audit.NNNNNN.jsonl (numbered from 1, never renamed again) and a fresh audit.jsonl begins with
// an AUDIT_ROTATED record that seals where the chain stood at the end of the file before: its
// name, records, bytes and chain. So the chain carries on across files, and each file can be
// checked on its own from its first record. When more rotated files are kept than allowed, the
// oldest is removed and an AUDIT_FILE_DROPPED record names it, so a verifier tells a file that
// rotation dropped from one that was deleted. Pure functions apart from rotated_files().

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

inline constexpr std::string_view AUDIT_ROTATED_EVENT = "AUDIT_ROTATED";
inline constexpr std::string_view AUDIT_FILE_DROPPED_EVENT = "AUDIT_FILE_DROPPED";

// "audit.000001.jsonl" for 1.
std::string rotated_file_name(std::uint64_t number);
// The number of a rotated file's name, or nothing for any other name.
std::optional<std::uint64_t> rotated_file_number(std::string_view name);

struct RotatedFile {
    std::uint64_t number;
    std::filesystem::path path;
};
// The rotated files in `folder`, oldest first; regular files only.
std::vector<RotatedFile> rotated_files(const std::filesystem::path& folder);

}  // namespace vorn
