/*
 * Asks PowerShell for the firewall's active policy and turns the printed lines into a verdict.
 * check() runs the text built by check_script() and hands the outcome to read_check(), which sorts
 * the lines into one rule count and the profile lines that read_profiles() interprets. Doubt
 * outranks a found problem: a failed run, a malformed line or a missing profile gives not_verified
 * even when another line shows a profile that is off. The script's output format and the two
 * readers must change together, and no state is kept between checks.
 */
#include "firewall_policy.h"

#include <algorithm>
#include <charconv>

#include "network_control.h"
#include "program_rules.h"
#include "text.h"

namespace vorn::firewall_policy {
namespace {

// Every machine has these three; a listing without one of them is not a full answer.
constexpr std::string_view PROFILES[] = {"Domain", "Private", "Public"};

// A value as the cmdlets write an enumeration: a short word of letters. Anything else is no
// answer of theirs and is never put into a reason.
bool is_word(std::string_view text) {
    // The explicit ASCII ranges keep the test independent of the locale. "NotConfigured" passes,
    // while an empty field, "2" or text with a bar or blank in it does not.
    return !text.empty() && text.size() <= 32 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

std::string join(const std::vector<std::string>& texts) {
    std::string text;
    for (const std::string& each : texts) text += (text.empty() ? "" : "; ") + each;
    return text;
}

std::optional<unsigned long> count_of(std::string_view text) {
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text: "12" gives 12, while "12 ", "-1", an empty text and a
    // value too large for the type give nothing.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

Verdict not_verified(std::string reason, std::string error) {
    return Verdict{Enforcement::not_verified, std::move(reason), std::move(error)};
}

}  // namespace

std::string Verdict::text() const {
    switch (state) {
        case Enforcement::enforced:
            return "enforced";
        case Enforcement::not_enforced:
            return "not enforced: " + reason;
        case Enforcement::not_verified:
            // Leaves the switch for the shared return below, so a state outside the enumeration
            // would also read as not verified.
            break;
    }
    return "not verified: " + reason;
}

ProfileReading read_profiles(const std::vector<std::string>& lines) {
    ProfileReading reading;
    for (const std::string& line : lines) {
        const std::size_t first = line.find('|');
        // A missing first bar carries npos over, so the one test below catches lines with no bar
        // and with only one, such as "Domain|True".
        const std::size_t second = first == std::string::npos ? first : line.find('|', first + 1);
        if (second == std::string::npos) {
            reading.unreadable.push_back(line);
            continue;
        }
        const std::string profile = line.substr(0, first);
        const std::string enabled = line.substr(first + 1, second - first - 1);
        // Takes all that follows the second bar, so a surplus field brings its bar along and fails
        // is_word.
        const std::string local_rules = line.substr(second + 1);
        if (!is_word(profile) || !is_word(enabled) || !is_word(local_rules)) {
            reading.unreadable.push_back(line);
            continue;
        }
        reading.profiles.push_back(profile);
        // Only the exact word "True" counts as on; any other word is quoted in the reason. A
        // profile can add two entries, one here and one for its local rules.
        if (enabled != "True") reading.off.push_back(profile + " profile is off (Enabled " + enabled + ")");
        // NotConfigured in the active store is the default, which applies local rules.
        if (local_rules == "False") {
            reading.off.push_back(profile + " profile ignores local rules (AllowLocalFirewallRules False, set by policy)");
        } else if (local_rules != "True" && local_rules != "NotConfigured") {
            reading.unreadable.push_back(line);
        }
    }
    return reading;
}

std::string check_script() {
    // Both stores are asked by display name, so the firewall filters instead of the pipeline,
    // and with -ErrorAction Stop: a store that cannot be read fails the run instead of reading as
    // empty. A pattern with a wildcard that matches nothing is no error.
    const std::vector<std::string> patterns = {std::string(RULE_PREFIX) + "*",
                                               std::string(network_control::RULE_PREFIX) + "*"};
    // Prints a line such as "Domain|True|NotConfigured" for each profile, then "rules|12|2" when 2
    // of 12 persistent rules are absent from the active store. Rules are matched by Name, not by
    // the display name used to find them, and @() makes Count work for none or one as well.
    return "Get-NetFirewallProfile -PolicyStore ActiveStore -ErrorAction Stop | ForEach-Object { $_.Name + '|' + "
           "[string]$_.Enabled + '|' + [string]$_.AllowLocalFirewallRules }; $patterns=" +
           ps_list(patterns) +
           "; $local=@(Get-NetFirewallRule -PolicyStore PersistentStore -DisplayName $patterns -ErrorAction Stop | "
           "ForEach-Object { $_.Name }); $active=@(Get-NetFirewallRule -PolicyStore ActiveStore -DisplayName "
           "$patterns -ErrorAction Stop | ForEach-Object { $_.Name }); 'rules|' + $local.Count + '|' + @($local | "
           "Where-Object { $active -notcontains $_ }).Count";
}

Verdict read_check(const CommandResult& result) {
    const char* const unread = "the active firewall policy could not be read";
    if (!result.ok) return not_verified(unread, result.err.empty() ? result.out : result.err);
    std::vector<std::string> profile_lines;
    std::optional<std::pair<unsigned long, unsigned long>> rules;
    for (const std::string& line : nonblank_lines(result.out)) {
        if (!line.starts_with("rules|")) {
            profile_lines.push_back(line);
            continue;
        }
        const std::string_view counts = std::string_view(line).substr(6);
        // For "12|2" the bar is at 2, giving 12 and 2. Without a bar, as in "12", both min calls
        // stop at the end, so substr stays in range and the empty second count is refused.
        const std::size_t bar = std::min(counts.find('|'), counts.size());
        const auto local = count_of(counts.substr(0, bar));
        const auto missing = count_of(counts.substr(std::min(bar + 1, counts.size())));
        // A second count line, or more missing rules than exist, contradicts the script's format
        // and discredits the whole answer.
        if (rules || !local || !missing || *missing > *local) return not_verified(unread, "unreadable line '" + line + "'");
        rules.emplace(*local, *missing);
    }
    const ProfileReading reading = read_profiles(profile_lines);
    if (!reading.unreadable.empty()) {
        return not_verified(unread, "unreadable profile line '" + reading.unreadable.front() + "'");
    }
    for (const std::string_view profile : PROFILES) {
        if (std::find(reading.profiles.begin(), reading.profiles.end(), profile) == reading.profiles.end()) {
            return not_verified(unread, "the " + std::string(profile) + " profile is not listed");
        }
    }
    if (!rules) return not_verified(unread, "no count of the service's rules");
    std::vector<std::string> problems = reading.off;
    // A count of "0|0" adds no problem, so a machine that holds no rules of the service can still
    // be enforced.
    if (rules->second > 0) {
        problems.push_back(std::to_string(rules->second) + " of " + std::to_string(rules->first) +
                           " VORN rules missing from the active store");
    }
    if (!problems.empty()) return Verdict{Enforcement::not_enforced, join(problems), {}};
    return Verdict{Enforcement::enforced, {}, {}};
}

Verdict check() { return read_check(_powershell_reporting(check_script())); }

}  // namespace vorn::firewall_policy
