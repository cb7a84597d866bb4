#pragma once
// Endpoint files and name resolution: the domains of an endpoint file, looked up through the
// system resolver. Thread-safe; resolve_endpoints blocks the calling thread while its lookups
// run on up to 32 threads at once.

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn {

// Lowercase domain name -> addresses it resolved to, sorted by code point (possibly empty).
using ResolvedEndpoints = std::map<std::string, std::vector<std::string>>;

// The endpoint file is missing, unreadable or not a JSON object, or a name has no ASCII form.
class EndpointError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace network {

// The distinct domain names of the file, sorted.
std::vector<std::string> load_endpoints(const std::filesystem::path& config_path);

// Every domain of load_endpoints, resolved.
ResolvedEndpoints resolve_endpoints(const std::filesystem::path& config_path);

// The given distinct, trimmed, lowercase names, resolved; EndpointError when one has no ASCII
// form, before anything is looked up.
ResolvedEndpoints resolve_domains(const std::vector<std::string>& domains);

}  // namespace network
}  // namespace vorn
