#pragma once
// The service program's body: the one Core, the handler and the server, served until the
// process ends. A failure to start is said on stderr and in the system log (a Windows service
// has no stderr anyone reads) and gives exit status 1. Call once, from the program's entry.

#include <filesystem>
#include <functional>

namespace vorn {

// `listening` runs once the first bind was tried, before the start sequence's PowerShell runs.
int run_service(const std::filesystem::path& data_dir, const std::function<void()>& listening);

}  // namespace vorn
