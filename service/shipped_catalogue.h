#pragma once
// The Windows package installs the endpoint catalogue beside the service program, never into
// the data directory itself: a folder there may have been made by a standard user before the
// installation (or be a link), and only the service checks it before writing. The service copies
// the shipped catalogue into the data directory when that has none, so a local copy is never
// overwritten.

#include <filesystem>

namespace vorn {

// Copies `program_dir`/ai_endpoints.json to `data_dir`/ai_endpoints.json when the first exists
// and the second does not. `data_dir` must have passed secure_data_directory. A copy that fails
// is reported in the system log; the service then runs as without a catalogue.
void install_shipped_catalogue(const std::filesystem::path& data_dir,
                               const std::filesystem::path& program_dir);

}  // namespace vorn
