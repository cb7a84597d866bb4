/*
 * Converts between rotation numbers and file names, and uses that to pick a folder's rotated files
 * out of its other entries.
 */
#include "audit_files.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace vorn {
namespace {
constexpr std::string_view PREFIX = "audit.";
constexpr std::string_view SUFFIX = ".jsonl";
constexpr std::size_t DIGITS = 6;
}  // namespace

std::string rotated_file_name(std::uint64_t number) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%06llu", static_cast<unsigned long long>(number));
    return std::string(PREFIX) + digits + std::string(SUFFIX);
}

std::optional<std::uint64_t> rotated_file_number(std::string_view name) {
    if (!name.starts_with(PREFIX) || !name.ends_with(SUFFIX)) return std::nullopt;
    // In "audit.jsonl" the prefix and suffix share a dot, so this length wraps around and substr
    // takes the rest, "jsonl"; its five characters then fail the length test.
    const std::string_view digits = name.substr(PREFIX.size(), name.size() - PREFIX.size() - SUFFIX.size());
    if (digits.size() < DIGITS || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size() || number == 0) return std::nullopt;
    // One spelling per number, so that two names never stand for one file.
    if (rotated_file_name(number) != name) return std::nullopt;
    return number;
}

std::vector<RotatedFile> rotated_files(const std::filesystem::path& folder) {
    std::vector<RotatedFile> files;
    std::error_code unreadable;
    // A folder that cannot be opened gives an empty list.
    for (const auto& entry : std::filesystem::directory_iterator(folder, unreadable)) {
        const auto number = rotated_file_number(entry.path().filename().string());
        std::error_code unknown;
        // symlink_status does not follow links, so a link to a regular file is left out.
        if (number && entry.symlink_status(unknown).type() == std::filesystem::file_type::regular) {
            files.push_back(RotatedFile{*number, entry.path()});
        }
    }
    // By number, not name: as text, 1000000 would come before 999999.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
    return files;
}

}  // namespace vorn
