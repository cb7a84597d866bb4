#pragma once
// Program rules as the firewall holds them, and the plan that brings them to a wanted set of
// targets without a moment in which a target that keeps its rule is unblocked: rules that already
// block a target stay as they are, missing ones are created under numbers that continue after the
// highest one in use, and only then are the rules that nobody wants any more removed.
//
// Pure functions, safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

inline constexpr std::string_view RULE_PREFIX = "VORN - AI BLOCK - ";

// RULE_PREFIX and the number with at least three digits: 1 gives "VORN - AI BLOCK - 001".
std::string rule_name(std::size_t number);

struct ProgramRule {
    std::string name;
    std::string program;

    bool operator==(const ProgramRule&) const = default;
};

// The rules in the output of the listing script: one "display name|program" line each, both
// written as escapes (script_values.h), which hold no "|". Lines without the separator, and
// lines whose display name cannot be read (no name of ours), are passed over. A program that
// cannot be read is listed as an empty text, which is no target: that rule is removed and its
// target, if any, gets a rule anew, rather than a rule kept for a path nobody can tell.
std::vector<ProgramRule> parse_rule_listing(std::string_view output);

struct RulePlan {
    std::vector<ProgramRule> create;  // in target order, numbered after the highest in use
    std::vector<std::string> remove;  // names no target needs, sorted
};

// `targets` sorted and distinct. A rule is kept for a target when its name is one of ours
// (RULE_PREFIX and digits), every rule of that name blocks exactly that path, and no lower
// number blocks it already; every other name under the prefix is removed.
RulePlan plan_program_rules(const std::vector<ProgramRule>& existing,
                            const std::vector<std::string>& targets);

}  // namespace vorn
