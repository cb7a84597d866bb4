/*
 * Appends VORN to a base folder that the platform functions supply, keeping the choice itself
 * apart from any system lookup.
 */
#include "data_dir.h"

namespace vorn {

std::filesystem::path data_directory_for(const std::optional<std::filesystem::path>& shared,
                                         const std::filesystem::path& home) {
    if (!shared) return home / "VORN";
    if (shared->empty()) return "VORN";
    return *shared / "VORN";
}

std::filesystem::path data_directory() { return data_directory_for(shared_data_folder(), home_directory()); }

}  // namespace vorn
