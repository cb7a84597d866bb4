/*
 * Answers the platform questions of data_dir.h from environment variables, with the password
 * database and then the working directory as fallbacks for the home folder.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "data_dir.h"

namespace vorn {

std::optional<std::filesystem::path> environment_path(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> shared_data_folder() { return environment_path("PROGRAMDATA"); }

std::filesystem::path home_directory() {
    // An empty HOME counts as unset, whereas an empty PROGRAMDATA is passed on as a present but
    // empty path.
    if (auto home = environment_path("HOME"); home && !home->empty()) return *home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return ".";
}

}  // namespace vorn
