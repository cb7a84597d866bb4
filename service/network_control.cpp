#include "network_control.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>

#include "text.h"

namespace vorn::network_control {

namespace {

bool _is_digit(char c) { return c >= '0' && c <= '9'; }

int _hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four decimal octets 0..255. A leading zero is refused because other parsers read it as octal.
std::optional<std::array<std::uint8_t, 4>> _parse_ipv4(std::string_view text) {
    std::array<std::uint8_t, 4> octets{};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < octets.size(); ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        const std::size_t start = pos;
        int value = 0;
        while (pos < text.size() && _is_digit(text[pos]) && pos - start < 3) {
            value = value * 10 + (text[pos] - '0');
            ++pos;
        }
        const std::size_t length = pos - start;
        if (length == 0 || value > 255 || (length > 1 && text[start] == '0')) return std::nullopt;
        octets[i] = static_cast<std::uint8_t>(value);
    }
    if (pos != text.size()) return std::nullopt;
    return octets;
}

// RFC 4291 section 2.2 text: eight groups of one to four hex digits, at most one "::", and
// optionally a dotted IPv4 address in place of the last two groups.
std::optional<std::array<std::uint16_t, 8>> _parse_ipv6(std::string_view text) {
    std::array<std::uint16_t, 8> groups{};
    int count = 0;
    int gap = -1;  // index in `groups` where "::" stands
    std::size_t pos = 0;
    if (text.starts_with("::")) {
        gap = 0;
        pos = 2;
    } else if (text.starts_with(":")) {
        return std::nullopt;
    }
    while (pos < text.size()) {
        if (count == 8) return std::nullopt;
        const std::size_t start = pos;
        unsigned value = 0;
        while (pos < text.size() && _hex_value(text[pos]) >= 0 && pos - start < 4) {
            value = value * 16 + static_cast<unsigned>(_hex_value(text[pos]));
            ++pos;
        }
        if (pos < text.size() && text[pos] == '.') {
            if (count > 6) return std::nullopt;
            const auto v4 = _parse_ipv4(text.substr(start));
            if (!v4) return std::nullopt;
            groups[count++] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
            groups[count++] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
            pos = text.size();
            break;
        }
        if (pos == start) return std::nullopt;
        groups[count++] = static_cast<std::uint16_t>(value);
        if (pos == text.size()) break;
        if (text[pos] != ':') return std::nullopt;
        ++pos;
        if (pos < text.size() && text[pos] == ':') {
            if (gap >= 0) return std::nullopt;
            gap = count;
            ++pos;
        } else if (pos == text.size()) {
            return std::nullopt;  // a single trailing colon
        }
    }
    if (gap < 0) {
        if (count != 8) return std::nullopt;
        return groups;
    }
    if (count > 7) return std::nullopt;  // "::" must stand for at least one group
    std::array<std::uint16_t, 8> expanded{};
    const int tail = count - gap;
    std::copy(groups.begin(), groups.begin() + gap, expanded.begin());
    std::copy(groups.begin() + gap, groups.begin() + count, expanded.end() - tail);
    return expanded;
}

// RFC 5952 section 4: lowercase, no leading zeros, the first longest run of two or more zero
// groups as "::". Mixed notation is never written, so one address has one text.
std::string _ipv6_text(const std::array<std::uint16_t, 8>& groups) {
    int best_start = -1;
    int best_length = 1;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            i += best_length - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        const unsigned group = groups[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (group >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
                out += HEX[digit];
                started = true;
            }
        }
    }
    return out;
}

bool _is_ipv6(const std::string& canonical) { return canonical.find(':') != std::string::npos; }

}  // namespace

std::optional<std::string> _valid_ip(std::string_view value) {
    const std::string_view text = trim(value);
    if (const auto v4 = _parse_ipv4(text)) {
        return std::to_string((*v4)[0]) + '.' + std::to_string((*v4)[1]) + '.' +
               std::to_string((*v4)[2]) + '.' + std::to_string((*v4)[3]);
    }
    const auto percent = text.find('%');
    const std::string_view address = text.substr(0, percent);
    const auto v6 = _parse_ipv6(address);
    if (!v6) return std::nullopt;
    std::string canonical = _ipv6_text(*v6);
    if (percent != std::string_view::npos) {
        const std::string_view zone = text.substr(percent + 1);
        // Zones are interface names or numbers. Anything else (a blank, a second "%", a
        // control or non-ASCII byte) would make the firewall refuse the whole family's rule.
        const bool usable = !zone.empty() && std::all_of(zone.begin(), zone.end(), [](char c) {
            return c > ' ' && c <= '~' && c != '%';
        });
        if (!usable) return std::nullopt;
        canonical += '%';
        canonical += zone;
    }
    return canonical;
}

std::vector<std::string> get_blocked_addresses(const ResolvedEndpoints& resolved_endpoints) {
    std::set<std::string> addresses;
    for (const auto& [domain, list] : resolved_endpoints) {
        for (const auto& entry : list) {
            if (auto canonical = _valid_ip(entry)) addresses.insert(std::move(*canonical));
        }
    }
    return {addresses.begin(), addresses.end()};
}

CommandResult remove_api_rules() {
    return _powershell_reporting(
        "Get-NetFirewallRule -ErrorAction SilentlyContinue | Where-Object { $_.DisplayName -like " +
        ps_quote(std::string(RULE_PREFIX) + "*") +
        " } | Remove-NetFirewallRule -ErrorAction SilentlyContinue");
}

CommandResult _create_rule(const std::string& rule_name,
                           const std::vector<std::string>& addresses) {
    if (addresses.empty()) return CommandResult{true, {}, {}};
    return _powershell_reporting("$addresses=" + ps_list(addresses) +
                                 "; New-NetFirewallRule -DisplayName " + ps_quote(rule_name) +
                                 " -Direction Outbound -RemoteAddress $addresses -Action Block "
                                 "-Profile Any -Enabled True | Out-Null");
}

AddressBlockReport block_addresses(const ResolvedEndpoints& resolved_endpoints) {
    AddressBlockReport report;
    report.blocked = get_blocked_addresses(resolved_endpoints);
    for (const auto& address : report.blocked) {
        (_is_ipv6(address) ? report.blocked_ipv6 : report.blocked_ipv4).push_back(address);
    }
    report.count = static_cast<int>(report.blocked.size());

    auto record = [&report](const char* stage, const CommandResult& result) {
        if (!result.ok) report.errors.push_back(Json{{"stage", stage}, {"error", result.err}});
    };
    record("remove_old_rules", remove_api_rules());
    if (!report.blocked_ipv4.empty()) {
        record("create_ipv4_rule", _create_rule(RULE_IPV4, report.blocked_ipv4));
    }
    if (!report.blocked_ipv6.empty()) {
        record("create_ipv6_rule", _create_rule(RULE_IPV6, report.blocked_ipv6));
    }
    report.ok = report.errors.empty();
    return report;
}

AddressBlockReport refresh_blocked_addresses(const ResolvedEndpoints& resolved_endpoints) {
    return block_addresses(resolved_endpoints);
}

}  // namespace vorn::network_control
