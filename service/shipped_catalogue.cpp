/*
 * Gives the service a first endpoint catalogue from its program folder, and turns a copy that
 * throws into a system log entry.
 */
#include "shipped_catalogue.h"

#include <exception>
#include <string>

#include "file_ops.h"
#include "service_events.h"
#include "system_log.h"

namespace vorn {

void install_shipped_catalogue(const std::filesystem::path& data_dir,
                               const std::filesystem::path& program_dir) {
    if (program_dir.empty()) return;
    const std::filesystem::path shipped = program_dir / "ai_endpoints.json";
    const std::filesystem::path installed = data_dir / "ai_endpoints.json";
    std::error_code unknown;
    // symlink_status does not follow links, so even a dangling link counts as present. A status
    // that cannot be read is not not_found either and ends here.
    if (std::filesystem::symlink_status(installed, unknown).type() != std::filesystem::file_type::not_found ||
        !std::filesystem::is_regular_file(shipped, unknown)) {
        return;
    }
    try {
        replace_file_atomically(installed, read_file(shipped));
    } catch (const std::exception& error) {
        write_system_log(SystemLogLevel::error, SURVIVED_FAULT_EVENT_ID,
                         std::string("the endpoint catalogue could not be installed: ") + error.what());
    }
}

}  // namespace vorn
