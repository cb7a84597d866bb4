#include "network.h"

#include <algorithm>
#include <set>
#include <string_view>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "bounded.h"
#include "file_ops.h"
#include "idna.h"
#include "json_text.h"
#include "text.h"

namespace vorn::network {

namespace {

constexpr std::size_t MAX_LABEL_LENGTH = 63;
// A blocked lookup costs a thread and a socket, nothing more; this many let a catalogue of up to
// 32 names wait for at most one resolver timeout, however many of them do not answer.
constexpr std::size_t MAX_CONCURRENT_LOOKUPS = 32;

bool _is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

Json _read_endpoint_file(const std::filesystem::path& config_path) {
    std::string content;
    try {
        content = read_file(config_path);
    } catch (const std::exception& error) {
        throw EndpointError(std::string("cannot read endpoint file: ") + error.what());
    }
    auto document = parse_json(content);
    if (!document) throw EndpointError("endpoint file is not valid JSON: " + config_path.string());
    if (!document->is_object()) {
        throw EndpointError("endpoint file is not a JSON object: " + config_path.string());
    }
    return std::move(*document);
}

// Members of other types than the file format names count as empty; an element that is not a
// text stands for its one-line JSON text (5 -> "5").
void _collect_names(const Json& list, std::set<std::string>& names) {
    if (!list.is_array()) return;
    for (const auto& element : list) {
        std::string name = lower_ascii(trim(text_of(element)));
        if (!name.empty()) names.insert(std::move(name));
    }
}

// IDNA ToASCII label by label. One trailing dot marks the root and stays for the lookup.
std::string _ascii_name(const std::string& name) {
    if (const auto fault = configured_text_fault(name)) {
        // Written escaped: the failure's text is a C string, which the NUL would cut short.
        throw EndpointError("domain name " + *fault + ": " + to_line(Json(name)));
    }
    std::string_view rest = name;
    const bool rooted = rest.ends_with('.');
    if (rooted) rest.remove_suffix(1);
    std::string ascii;
    while (true) {
        const auto dot = rest.find('.');
        const std::string_view label = rest.substr(0, dot);
        if (label.empty()) throw EndpointError("domain name has an empty label: " + name);
        std::optional<std::string> converted;
        if (_is_ascii(label)) {
            converted = std::string(label);
        } else {
            converted = idna::label_to_ascii(label);
        }
        if (!converted || converted->empty() || converted->size() > MAX_LABEL_LENGTH) {
            throw EndpointError("domain name has no ASCII form: " + name);
        }
        ascii += *converted;
        if (dot == std::string_view::npos) break;
        ascii += '.';
        rest.remove_prefix(dot + 1);
    }
    if (rooted) ascii += '.';
    return ascii;
}

std::vector<std::string> _lookup(asio::ip::tcp::resolver& resolver, const std::string& host) {
    asio::error_code error;
    // No flags: the default would add AI_ADDRCONFIG, which hides a family the machine has no
    // non-loopback address of, and both families must be blocked whatever this machine uses.
    const auto results = resolver.resolve(host, "443", asio::ip::resolver_base::flags(), error);
    if (error) return {};
    std::set<std::string> addresses;
    for (const auto& entry : results) {
        std::string text = entry.endpoint().address().to_string();
        if (!text.empty()) addresses.insert(std::move(text));
    }
    return {addresses.begin(), addresses.end()};
}

}  // namespace

std::vector<std::string> load_endpoints(const std::filesystem::path& config_path) {
    const Json document = _read_endpoint_file(config_path);
    std::set<std::string> names;
    if (const auto providers = document.find("providers");
        providers != document.end() && providers->is_object()) {
        for (const auto& list : *providers) _collect_names(list, names);
    }
    if (const auto custom = document.find("custom_endpoints"); custom != document.end()) {
        _collect_names(*custom, names);
    }
    return {names.begin(), names.end()};
}

ResolvedEndpoints resolve_endpoints(const std::filesystem::path& config_path) {
    return resolve_domains(load_endpoints(config_path));
}

ResolvedEndpoints resolve_domains(const std::vector<std::string>& domains) {
    // Every name needs an ASCII form before anything is looked up: one bad name fails the file.
    std::vector<std::string> ascii_names;
    ascii_names.reserve(domains.size());
    for (const auto& domain : domains) ascii_names.push_back(_ascii_name(domain));

    // Lookups wait on the network, not on this machine: they run side by side, so names that
    // do not answer cost one resolver timeout together rather than one each.
    std::vector<std::vector<std::string>> addresses(domains.size());
    for_each_bounded(domains.size(), MAX_CONCURRENT_LOOKUPS, [&](std::size_t i) {
        asio::io_context context;
        asio::ip::tcp::resolver resolver(context);
        addresses[i] = _lookup(resolver, ascii_names[i]);
    });
    ResolvedEndpoints resolved;
    for (std::size_t i = 0; i < domains.size(); ++i) {
        resolved.emplace(domains[i], std::move(addresses[i]));
    }
    return resolved;
}

}  // namespace vorn::network
