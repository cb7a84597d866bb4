#include "network_control.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>

#include "bounded.h"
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
        // Zones are interface names or numbers; anything else (a blank, a second "%", a
        // control or non-ASCII byte) is no address. A usable one is dropped: the firewall takes
        // no zone in a remote address, and would refuse the whole part's rule.
        const bool usable = !zone.empty() && std::all_of(zone.begin(), zone.end(), [](char c) {
            return c > ' ' && c <= '~' && c != '%';
        });
        if (!usable) return std::nullopt;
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

namespace {

struct Family {
    std::string_view tag;  // "IPv4" or "IPv6", as in the display and part names
    const std::string& display_name;
};

const std::array<Family, 2> FAMILIES = {Family{"IPv4", RULE_IPV4}, Family{"IPv6", RULE_IPV6}};

std::string _part_name(std::string_view tag, int number) {
    std::string digits = std::to_string(number);
    if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
    return std::string(PART_PREFIX) + std::string(tag) + "-" + digits;
}

// The family index and number of one of our part names, or nothing. Only the exact text that
// _part_name gives counts, so a rule named otherwise is never mistaken for a part.
std::optional<std::pair<std::size_t, int>> _parse_part_name(std::string_view name) {
    for (std::size_t family = 0; family < FAMILIES.size(); ++family) {
        const std::string start = std::string(PART_PREFIX) + std::string(FAMILIES[family].tag) + "-";
        if (!name.starts_with(start)) continue;
        const std::string_view digits = name.substr(start.size());
        if (digits.empty() || digits.size() > 6 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return _is_digit(c); })) {
            return std::nullopt;
        }
        const int number = std::stoi(std::string(digits));
        if (number < 1 || _part_name(FAMILIES[family].tag, number) != name) return std::nullopt;
        return std::pair{family, number};
    }
    return std::nullopt;
}

std::string _address_pattern() { return ps_quote(std::string(RULE_PREFIX) + "*"); }

std::string _write_script(const std::string& name, const std::string& display_name,
                          const std::vector<std::string>& addresses) {
    const std::string rule = " -Direction Outbound -RemoteAddress $addresses -Action Block -Profile Any -Enabled True";
    return "$addresses=" + ps_list(addresses) + "; if (Get-NetFirewallRule -Name " + ps_quote(name) +
           " -ErrorAction SilentlyContinue) { Set-NetFirewallRule -Name " + ps_quote(name) +
           " -NewDisplayName " + ps_quote(display_name) + rule + " } else { New-NetFirewallRule -Name " +
           ps_quote(name) + " -DisplayName " + ps_quote(display_name) + rule + " | Out-Null }";
}

// Removes every address rule whose name is not in `keep`, whoever made it.
std::string _removal_except_script(const std::vector<std::string>& keep) {
    return "$keep=" + ps_list(keep) +
           "; Get-NetFirewallRule -DisplayName " + _address_pattern() +
           " -ErrorAction SilentlyContinue | Where-Object { $keep -notcontains $_.Name } | Remove-NetFirewallRule "
           "-ErrorAction SilentlyContinue";
}

// Read-only: every address rule with what decides whether it still blocks, as one JSON array.
// The enumerations go through [string], which gives their names; ConvertTo-Json would give
// numbers. @() keeps a lone rule or address a list. -DisplayName filters in the CIM query, so
// a machine's other rules cost nothing (core.cpp's program rule listing does the same).
std::string _listing_script() {
    return "$rules=@(Get-NetFirewallRule -DisplayName " + _address_pattern() +
           " -ErrorAction SilentlyContinue | ForEach-Object { [pscustomobject]@{ Name=$_.Name; DisplayName=$_.DisplayName; "
           "Enabled=[string]$_.Enabled; Direction=[string]$_.Direction; Action=[string]$_.Action; "
           "Profile=[string]$_.Profile; RemoteAddress=@(($_ | Get-NetFirewallAddressFilter).RemoteAddress) } }); "
           "ConvertTo-Json -InputObject $rules -Depth 3 -Compress";
}

std::string _text_member(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The listing's rules by name; nothing (and `problem`) when the output is not such a listing.
std::optional<std::map<std::string, HeldRule>> _parse_listing(const std::string& out, std::string& problem) {
    // No rule at all may also come back as no output.
    const std::optional<Json> parsed = out.empty() ? std::optional<Json>(Json::array()) : parse_json(out);
    if (!parsed || !parsed->is_array()) {
        problem = "the rule listing is not a JSON array: " + out.substr(0, 200);
        return std::nullopt;
    }
    std::map<std::string, HeldRule> rules;
    for (const Json& item : *parsed) {
        const std::string name = item.is_object() ? _text_member(item, "Name") : std::string();
        if (name.empty()) {
            problem = "a listed rule has no name";
            return std::nullopt;
        }
        HeldRule rule;
        rule.display_name = _text_member(item, "DisplayName");
        const auto part = _parse_part_name(name);
        rule.sound = part && rule.display_name == FAMILIES[part->first].display_name &&
                     _text_member(item, "Enabled") == "True" && _text_member(item, "Direction") == "Outbound" &&
                     _text_member(item, "Action") == "Block" && _text_member(item, "Profile") == "Any";
        Json listed = item.contains("RemoteAddress") ? item["RemoteAddress"] : Json::array();
        if (!listed.is_array()) listed = Json::array({listed});
        std::set<std::string> addresses;
        for (const Json& entry : listed) {
            const auto canonical = entry.is_string() ? _valid_ip(entry.get<std::string>()) : std::nullopt;
            if (!canonical || !part || _is_ipv6(*canonical) != (part->first == 1)) {
                rule.sound = false;
                continue;
            }
            addresses.insert(*canonical);
        }
        if (addresses.empty()) rule.sound = false;  // a filter of "Any" or nothing at all
        rule.addresses.assign(addresses.begin(), addresses.end());
        rules[name] = std::move(rule);
    }
    return rules;
}

// What a listing found other than believed, as the first members of a repair record; null when
// the two agree.
Json _differences(const std::map<std::string, HeldRule>& believed, const std::map<std::string, HeldRule>& found) {
    Json missing = Json::array(), altered = Json::array(), unexpected = Json::array();
    for (const auto& [name, rule] : believed) {
        const auto listed = found.find(name);
        if (listed == found.end()) {
            missing.push_back(name);
        } else if (!(listed->second == rule)) {
            altered.push_back(name);
        }
    }
    for (const auto& [name, rule] : found) {
        if (!believed.contains(name)) unexpected.push_back(name);
    }
    if (missing.empty() && altered.empty() && unexpected.empty()) return nullptr;
    return Json{{"missing", missing}, {"altered", altered}, {"unexpected", unexpected}};
}

// One part to be written: its name, display name and full address list.
struct Write {
    std::string name;
    const Family* family;
    std::vector<std::string> addresses;
    bool existed;
};

}  // namespace

CommandResult remove_api_rules() {
    return _powershell_reporting(
        "Get-NetFirewallRule -DisplayName " + _address_pattern() +
        " -ErrorAction SilentlyContinue | Remove-NetFirewallRule -ErrorAction SilentlyContinue");
}

CommandResult _write_rule(const std::string& name, const std::string& display_name,
                          const std::vector<std::string>& addresses) {
    return _powershell_reporting(_write_script(name, display_name, addresses));
}

AddressRules::AddressRules(Clock::duration verify_period) : verify_period_(verify_period) {}

bool AddressRules::read(Json& errors, Json& found) {
    const CommandResult listed = _powershell_reporting(_listing_script());
    std::string problem = listed.err;
    if (listed.ok) {
        if (auto rules = _parse_listing(listed.out, problem)) {
            // With no belief (after the start or a failure) nothing can be called a change.
            if (held_) found = _differences(*held_, *rules);
            held_ = std::move(*rules);
            listed_at_ = Clock::now();
            return true;
        }
    }
    errors.push_back(Json{{"stage", "read_rules"}, {"error", problem}});
    return false;
}

AddressBlockReport AddressRules::apply(const std::vector<std::string>& addresses, bool may_read) {
    AddressBlockReport report;
    report.blocked = addresses;
    for (const auto& address : addresses) {
        (_is_ipv6(address) ? report.blocked_ipv6 : report.blocked_ipv4).push_back(address);
    }
    report.count = static_cast<int>(addresses.size());
    applied_ = addresses;

    // Without a listing the plan starts from nothing: every part is written (a write also takes
    // over a part that exists), and nothing is removed, since what else exists is not known.
    Json ignored;
    const bool known = held_ || (may_read && read(report.errors, ignored));
    std::map<std::string, HeldRule> current = held_.value_or(std::map<std::string, HeldRule>{});

    std::vector<Write> writes;
    std::vector<std::string> keep;
    std::map<std::string, std::size_t> kept_size;
    bool must_remove = false;
    for (const Family& family : FAMILIES) {
        const std::vector<std::string>& wanted = &family == &FAMILIES[0] ? report.blocked_ipv4 : report.blocked_ipv6;
        const std::set<std::string> wanted_set(wanted.begin(), wanted.end());
        // An address that stays keeps its part, so no write ever takes it out of every rule.
        std::map<int, std::vector<std::string>> content;
        std::set<std::string> placed;
        for (const auto& [name, rule] : current) {
            const auto part = _parse_part_name(name);
            if (!part || &FAMILIES[part->first] != &family) continue;
            auto& list = content[part->second];
            for (const auto& address : rule.addresses) {
                if (wanted_set.contains(address) && placed.insert(address).second) list.push_back(address);
            }
        }
        std::map<int, std::size_t> length;
        const auto base_length = [&](int number) {
            return _write_script(_part_name(family.tag, number), family.display_name, {}).size();
        };
        for (const auto& [number, list] : content) {
            std::size_t total = base_length(number);
            for (const auto& address : list) total += ps_quote(address).size() + 1;
            length[number] = total;
        }
        // New addresses fill the parts in number order, emptied ones too, before a part is added.
        for (const auto& address : wanted) {
            if (placed.contains(address)) continue;
            const std::size_t cost = ps_quote(address).size() + 1;
            int target = 0;
            for (const auto& [number, total] : length) {
                if (total + cost <= MAX_SCRIPT_LENGTH && content[number].size() < MAX_ADDRESSES_PER_PART) {
                    target = number;
                    break;
                }
            }
            if (target == 0) {
                target = 1;
                while (content.contains(target)) ++target;
                length[target] = base_length(target);
            }
            content[target].push_back(address);
            length[target] += cost;
        }
        for (auto& [number, list] : content) {
            const std::string name = _part_name(family.tag, number);
            if (list.empty()) {
                must_remove = true;
                continue;
            }
            std::sort(list.begin(), list.end());
            keep.push_back(name);
            kept_size[name] = list.size();
            const auto held = current.find(name);
            const bool existed = held != current.end();
            if (!existed || !held->second.sound || held->second.addresses != list ||
                held->second.display_name != family.display_name) {
                writes.push_back(Write{name, &family, list, existed});
            }
        }
    }
    for (const auto& [name, rule] : current) {
        if (!_parse_part_name(name)) must_remove = true;
    }

    // Make: every write at once, each one rule of its own.
    std::vector<CommandResult> results(writes.size());
    for_each_bounded(writes.size(), MAX_POWERSHELL_PROCESSES, [&](std::size_t i) {
        results[i] = _write_rule(writes[i].name, writes[i].family->display_name, writes[i].addresses);
    });
    bool written = true;
    for (const auto& [name, size] : kept_size) report.in_rules += size;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const Write& write = writes[i];
        if (results[i].ok) {
            report.written.push_back(write.name);
            current[write.name] = HeldRule{write.family->display_name, write.addresses, true};
            continue;
        }
        written = false;
        report.in_rules -= kept_size[write.name];
        const std::string stage = std::string(write.existed ? "update_" : "create_") +
                                  (write.family == &FAMILIES[0] ? "ipv4" : "ipv6") + "_rule";
        report.errors.push_back(Json{{"stage", stage}, {"error", results[i].err}});
    }

    // Break: only once every address is in a rule that was written or already held it.
    bool removed = true;
    if (must_remove && written && known) {
        const CommandResult removal = _powershell_reporting(_removal_except_script(keep));
        removed = removal.ok;
        if (removal.ok) {
            for (auto it = current.begin(); it != current.end();) {
                if (std::find(keep.begin(), keep.end(), it->first) != keep.end()) {
                    ++it;
                    continue;
                }
                report.removed.push_back(it->first);
                it = current.erase(it);
            }
        } else {
            report.errors.push_back(Json{{"stage", "remove_old_rules"}, {"error", removal.err}});
        }
    }
    // After a failure what the rules hold is not certain: the next call lists them first.
    if (known && written && removed) {
        held_ = std::move(current);
    } else {
        held_.reset();
    }
    report.ok = report.errors.empty();
    return report;
}

AddressBlockReport AddressRules::block_addresses(const ResolvedEndpoints& resolved_endpoints) {
    return apply(get_blocked_addresses(resolved_endpoints), true);
}

RefreshOutcome AddressRules::refresh_blocked_addresses(const ResolvedEndpoints* resolved_endpoints) {
    RefreshOutcome outcome;
    Json read_errors = Json::array();
    Json found;
    const bool due = !listed_at_ || Clock::now() - *listed_at_ >= verify_period_;
    if (due) read(read_errors, found);
    AddressBlockReport& report = outcome.report;
    if (resolved_endpoints) {
        report = apply(get_blocked_addresses(*resolved_endpoints), !due);
    } else if (applied_) {
        report = apply(*applied_, !due);
    }
    for (auto& error : report.errors) read_errors.push_back(std::move(error));
    report.errors = std::move(read_errors);
    report.ok = report.errors.empty();
    if (!found.is_null()) {
        found["written"] = report.written;
        found["removed"] = report.removed;
        found["ok"] = report.ok;
        outcome.repair = std::move(found);
    }
    return outcome;
}

CommandResult AddressRules::remove_api_rules() {
    CommandResult result = network_control::remove_api_rules();
    if (result.ok) {
        held_.emplace();
    } else {
        held_.reset();
    }
    applied_.reset();
    return result;
}

}  // namespace vorn::network_control
