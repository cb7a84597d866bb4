/*
 * Names no plugin folder, so main leaves Qt's own search unchanged.
 */
#include "plugin_folder.h"

namespace vorn {

std::optional<std::filesystem::path> trusted_plugin_folder() { return std::nullopt; }

}  // namespace vorn
