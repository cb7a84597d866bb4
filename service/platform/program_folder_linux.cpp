/*
 * Follows the kernel's /proc/self/exe link to the running executable and keeps only its folder.
 */
#include "program_folder.h"

namespace vorn {

std::filesystem::path program_folder() {
    std::error_code unknown;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", unknown);
    return unknown ? std::filesystem::path() : self.parent_path();
}

}  // namespace vorn
