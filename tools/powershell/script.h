#pragma once
// Reading the scripts the control service sends to powershell.exe. The tokeniser follows
// PowerShell's rules for single-quoted strings; the matcher accepts exactly the script forms the
// service uses, with values only in the quoted slots, and names what did not match otherwise.
//
// Pure functions; safe to call from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::sim {

enum class TokenKind {
    word,    // a run of ordinary characters: Get-Process, -Force, $_.Path
    quoted,  // a single-quoted string; text holds its value with the doubled quotes undone
    space,   // a run of blanks, kept exactly
    punct,   // one of ; | { } ( ) , = or the pair @(
};

struct Token {
    TokenKind kind;
    std::string text;
    std::size_t offset = 0;  // byte offset in the script

    bool operator==(const Token&) const = default;
};

struct Tokens {
    std::vector<Token> tokens;
    std::string error;  // empty when the whole script was read
};

// PowerShell's single quote characters: U+0027 and U+2018..U+201B. A string opens with any of
// them and ends at any of them, unless the next character is one too: that pair stands for one
// literal quote, the second of the pair.
Tokens tokenize(std::string_view script);

enum class ScriptKind {
    app_discovery,          // $names=@(...); Get-Process ... | Sort-Object -Unique
    rule_removal,           // Get-NetFirewallRule -DisplayName '<pattern>' ... | Remove-NetFirewallRule
    rule_listing,           // Get-NetFirewallRule -DisplayName '<pattern>' ... ForEach-Object { name|program }
    named_rule_removal,     // $names=@(...); Get-NetFirewallRule ... -contains $_.DisplayName ... Remove
    program_rule_creation,  // New-NetFirewallRule -DisplayName '<name>' ... -Program '<path>'
    address_rule_write,     // $addresses=@(...); if (Get-NetFirewallRule -Name ...) { Set-... } else { New-... }
    rule_removal_except,    // $keep=@(...); Get-NetFirewallRule ... -notcontains $_.Name ... Remove-...
    address_rule_listing,   // $rules=@(Get-NetFirewallRule ... ); ConvertTo-Json ...
    local_ai_discovery,     // $names=@(...); Get-Process ... | Select-Object ... -Unique
    running_ai_software,    // $names=@(...); $local=@(...); Get-Process | ForEach-Object { ... }
    stop_process,           // Stop-Process -Name '<name>' -Force -ErrorAction Stop
    firewall_policy,        // Get-NetFirewallProfile -PolicyStore ActiveStore | ... (self-test)
    firewall_check,         // the profiles, then the rules of $patterns in both stores
    powershell_version,     // $PSVersionTable.PSVersion.ToString() + '|' + ... (self-test)
    stop_processes,         // $names=@(...); foreach ($name in $names) { try { Stop-Process ... } }
};

struct Script {
    ScriptKind kind;
    std::vector<std::string> list;    // the values of the first @(...) list, when the form has one
    std::vector<std::string> second_list;  // the values of a second @(...) list
    std::vector<std::string> values;  // the single quoted values, in script order, each once
};

struct Match {
    std::optional<Script> script;
    std::string error;  // why nothing matched
};

Match match_script(std::string_view script);

// What Constrained Language Mode refuses in `script`, as the error record Windows PowerShell
// prints for it, or nothing: a static method call or property set on a type outside its core
// types ([Console]::OutputEncoding = ..., [Convert]::ToBase64String(...)). Casts and methods on
// values ([string]$x, $s.ToLower()) are not judged; the service's forms use core types only.
std::optional<std::string> constrained_language_refusal(std::string_view script);

}  // namespace vorn::sim
