/*
 * Turns the listing's text into name and path pairs, then compares them with the targets to decide
 * which rules stay, which are created and which go. Numbers are read back from names strictly, so
 * a name counts as ours only if rule_name() would write it exactly that way. Nothing here touches
 * the firewall; the caller carries out the plan.
 */
#include "program_rules.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "script_values.h"

namespace vorn {
namespace {

// The number of a name of ours, or nothing for any other name under the prefix.
std::optional<std::size_t> rule_number(std::string_view name) {
    if (!name.starts_with(RULE_PREFIX)) return std::nullopt;
    const std::string_view digits = name.substr(RULE_PREFIX.size());
    // Nine digits are far beyond any list of targets and cannot overflow.
    if (digits.size() < 3 || digits.size() > 9) return std::nullopt;
    std::size_t number = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<std::size_t>(c - '0');
    }
    if (rule_name(number) != name) return std::nullopt;  // "0001" is not how we write 1
    return number;
}

}  // namespace

std::string rule_name(std::size_t number) {
    std::string digits = std::to_string(number);
    // 7 becomes "007", while 1234 stays as it is.
    if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
    return std::string(RULE_PREFIX) + digits;
}

std::vector<ProgramRule> parse_rule_listing(std::string_view output) {
    std::vector<ProgramRule> rules;
    while (!output.empty()) {
        // A last line without a line feed ends at the end of the text; the second min below keeps
        // the step past it in range.
        const std::size_t end = std::min(output.find('\n'), output.size());
        std::string_view line = output.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (const std::size_t bar = line.find('|'); bar != std::string_view::npos) {
            if (auto name = read_escaped(line.substr(0, bar))) {
                rules.push_back({std::move(*name), read_escaped(line.substr(bar + 1)).value_or(std::string())});
            }
        }
        output.remove_prefix(std::min(end + 1, output.size()));
    }
    return rules;
}

RulePlan plan_program_rules(const std::vector<ProgramRule>& existing,
                            const std::vector<std::string>& targets) {
    // Name -> the paths its rules block; a name may stand for several rules.
    std::map<std::string, std::set<std::string>> by_name;
    // Two rules with the same name and path collapse into one entry; different paths under one
    // name make the set larger than one, which rules that name out as a keeper.
    for (const auto& rule : existing) by_name[rule.name].insert(rule.program);

    std::size_t highest = 0;
    std::map<std::string, std::pair<std::size_t, std::string>> keeper;  // path -> (number, name)
    for (const auto& [name, programs] : by_name) {
        const auto number = rule_number(name);
        if (!number) continue;
        // Counted even for names about to be removed, since creation comes first and a reused
        // number would clash with a rule still in place.
        highest = std::max(highest, *number);
        if (programs.size() != 1) continue;
        const std::string& program = *programs.begin();
        const auto found = keeper.find(program);
        // The numbers are compared because the map sorts by text, where "1000" comes before "999".
        if (found == keeper.end() || *number < found->second.first) keeper[program] = {*number, name};
    }

    RulePlan plan;
    std::set<std::string> kept;
    // With 001 on A, 002 on B and 004 on A, the targets A and C keep 001, create 005 for C and
    // remove 002 and 004.
    for (const auto& target : targets) {
        const auto found = keeper.find(target);
        if (found != keeper.end()) {
            kept.insert(found->second.second);
        } else {
            plan.create.push_back({rule_name(++highest), target});
        }
    }
    // Names that gave no number are removed too, so `existing` must hold only rules that may be
    // deleted.
    for (const auto& [name, programs] : by_name) {
        if (!kept.count(name)) plan.remove.push_back(name);
    }
    return plan;
}

}  // namespace vorn
