#include "data_dir.h"

namespace vorn {

std::filesystem::path data_directory_for(const std::optional<std::filesystem::path>& programdata,
                                         const std::filesystem::path& home) {
    if (!programdata) return home / "VORN";
    if (programdata->empty()) return "VORN";
    return *programdata / "VORN";
}

std::filesystem::path data_directory() {
    return data_directory_for(environment_path("PROGRAMDATA"), home_directory());
}

}  // namespace vorn
