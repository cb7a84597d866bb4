#include "script.h"

namespace vorn::sim {
namespace {

// Length of the single quote character at text[i], or 0. U+2018..U+201B are E2 80 98..9B.
std::size_t _quote_length(std::string_view text, std::size_t i) {
    if (i >= text.size()) return 0;
    if (text[i] == '\'') return 1;
    if (i + 2 < text.size() && text[i] == '\xE2' && text[i + 1] == '\x80' &&
        static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
        return 3;
    }
    return 0;
}

bool _is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool _is_punct(char c) {
    return c == ';' || c == '|' || c == '{' || c == '}' || c == '(' || c == ')' || c == ',' ||
           c == '=';
}

enum class ElementKind { literal, list, value, repeat };

struct Element {
    ElementKind kind;
    std::vector<Token> tokens;  // literal only
    std::size_t index = 0;      // repeat only: the value it must equal
};

struct Shape {
    ScriptKind kind;
    const char* name;
    std::vector<Element> elements;
};

Element _literal(std::string_view text) {
    return Element{ElementKind::literal, tokenize(text).tokens};
}
Element _list() { return Element{ElementKind::list, {}}; }
Element _value() { return Element{ElementKind::value, {}}; }
// The same text as the index-th value once more. A script that names two different rules where
// the service means one would act on both in real PowerShell, so it is refused.
Element _repeat(std::size_t index) { return Element{ElementKind::repeat, {}, index}; }

const std::vector<Shape>& _shapes() {
    static const std::vector<Shape> SHAPES = [] {
        const std::string get_names =
            "; Get-Process -ErrorAction SilentlyContinue | Where-Object { $names -contains "
            "$_.ProcessName.ToLower() } | ";
        return std::vector<Shape>{
            {ScriptKind::app_discovery,
             "running AI application discovery",
             {_literal("$names="), _list(),
              _literal(get_names + "ForEach-Object { try { if ($_.Path) { $_.Path } } catch {} } | "
                                   "Sort-Object -Unique")}},
            {ScriptKind::local_ai_discovery,
             "local AI process discovery",
             {_literal("$names="), _list(),
              _literal(get_names + "Select-Object -ExpandProperty ProcessName -Unique")}},
            {ScriptKind::running_ai_software,
             "running AI software discovery",
             {_literal("$names="), _list(), _literal("; $local="), _list(),
              _literal("; Get-Process -ErrorAction SilentlyContinue | ForEach-Object { $name = "
                       "$_.ProcessName.ToLower(); if ($local -contains $name) { 'local|' + "
                       "$_.ProcessName }; if ($names -contains $name) { try { if ($_.Path) { "
                       "'path|' + $_.Path } } catch {} } }")}},
            {ScriptKind::rule_removal,
             "firewall rule removal",
             {_literal("Get-NetFirewallRule -ErrorAction SilentlyContinue | Where-Object { "
                       "$_.DisplayName -like "),
              _value(), _literal(" } | Remove-NetFirewallRule -ErrorAction SilentlyContinue")}},
            {ScriptKind::rule_listing,
             "program rule listing",
             {_literal("Get-NetFirewallRule -DisplayName "), _value(),
              _literal(" -ErrorAction SilentlyContinue | ForEach-Object { $_.DisplayName + '|' + ($_ | "
                       "Get-NetFirewallApplicationFilter).Program }")}},
            {ScriptKind::named_rule_removal,
             "firewall rule removal by name",
             {_literal("$names="), _list(),
              _literal("; Get-NetFirewallRule -ErrorAction SilentlyContinue | Where-Object { $names "
                       "-contains $_.DisplayName } | Remove-NetFirewallRule -ErrorAction "
                       "SilentlyContinue")}},
            {ScriptKind::program_rule_creation,
             "program rule creation",
             {_literal("New-NetFirewallRule -DisplayName "), _value(),
              _literal(" -Direction Outbound -Program "), _value(),
              _literal(" -Action Block -Profile Any | Out-Null")}},
            {ScriptKind::address_rule_write,
             "address rule write",
             {_literal("$addresses="), _list(),
              _literal("; if (Get-NetFirewallRule -Name "), _value(),
              _literal(" -ErrorAction SilentlyContinue) { Set-NetFirewallRule -Name "), _repeat(0),
              _literal(" -NewDisplayName "), _value(),
              _literal(" -Direction Outbound -RemoteAddress $addresses -Action Block -Profile Any "
                       "-Enabled True } else { New-NetFirewallRule -Name "),
              _repeat(0), _literal(" -DisplayName "), _repeat(1),
              _literal(" -Direction Outbound -RemoteAddress $addresses -Action Block -Profile Any "
                       "-Enabled True | Out-Null }")}},
            {ScriptKind::rule_removal_except,
             "firewall rule removal except named rules",
             {_literal("$keep="), _list(),
              _literal("; Get-NetFirewallRule -ErrorAction SilentlyContinue | Where-Object { "
                       "$_.DisplayName -like "),
              _value(),
              _literal(" -and $keep -notcontains $_.Name } | Remove-NetFirewallRule -ErrorAction "
                       "SilentlyContinue")}},
            {ScriptKind::address_rule_listing,
             "address rule listing",
             {_literal("$rules=@(Get-NetFirewallRule -DisplayName "), _value(),
              _literal(" -ErrorAction SilentlyContinue | ForEach-Object { [pscustomobject]@{ Name=$_.Name; "
                       "DisplayName=$_.DisplayName; Enabled=[string]$_.Enabled; "
                       "Direction=[string]$_.Direction; Action=[string]$_.Action; "
                       "Profile=[string]$_.Profile; RemoteAddress=@(($_ | "
                       "Get-NetFirewallAddressFilter).RemoteAddress) } }); ConvertTo-Json "
                       "-InputObject $rules -Depth 3 -Compress")}},
            {ScriptKind::stop_process,
             "process stop",
             {_literal("Stop-Process -Name "), _value(), _literal(" -Force -ErrorAction Stop")}},
            {ScriptKind::firewall_policy,
             "self-test firewall policy",
             {_literal("Get-NetFirewallProfile -PolicyStore ActiveStore | ForEach-Object { $_.Name + '|' + "
                       "[string]$_.Enabled + '|' + [string]$_.AllowLocalFirewallRules }")}},
            {ScriptKind::powershell_version,
             "self-test PowerShell version",
             {_literal("$PSVersionTable.PSVersion.ToString() + '|' + "
                       "[string]$ExecutionContext.SessionState.LanguageMode")}},
            {ScriptKind::stop_processes,
             "process stop of several names",
             {_literal("$names="), _list(),
              _literal("; foreach ($name in $names) { try { Stop-Process -Name $name -Force "
                       "-ErrorAction Stop; 'stopped|' + $name } catch { 'failed|' + $name + '|' + "
                       "$_.Exception.Message } }")}},
        };
    }();
    return SHAPES;
}

std::string _describe(const Token& token) {
    switch (token.kind) {
        case TokenKind::word:
            return "the word `" + token.text + "`";
        case TokenKind::quoted:
            return "the quoted value '" + token.text + "'";
        case TokenKind::space:
            return token.text == " " ? "one blank" : "the blanks `" + token.text + "`";
        case TokenKind::punct:
            return "`" + token.text + "`";
    }
    return "?";
}

// How far one shape got through the tokens.
struct Attempt {
    std::size_t matched = 0;  // tokens consumed before the first mismatch
    std::string expected;
    Script script;
    bool complete = false;
};

Attempt _try_shape(const Shape& shape, const std::vector<Token>& tokens) {
    Attempt attempt;
    attempt.script.kind = shape.kind;
    std::size_t at = 0;
    int lists = 0;
    auto is = [&](TokenKind kind, std::string_view text) {
        return at < tokens.size() && tokens[at].kind == kind && tokens[at].text == text;
    };
    auto quoted = [&] { return at < tokens.size() && tokens[at].kind == TokenKind::quoted; };
    auto fail = [&](std::string expected) {
        attempt.matched = at;
        attempt.expected = std::move(expected);
        return attempt;
    };
    for (const auto& element : shape.elements) {
        switch (element.kind) {
            case ElementKind::literal:
                for (const auto& want : element.tokens) {
                    if (!is(want.kind, want.text)) return fail(_describe(want));
                    ++at;
                }
                break;
            case ElementKind::value:
                if (!quoted()) return fail("a single-quoted value");
                attempt.script.values.push_back(tokens[at++].text);
                break;
            case ElementKind::repeat: {
                const std::string& earlier = attempt.script.values.at(element.index);
                if (!quoted() || tokens[at].text != earlier) {
                    return fail("the quoted value '" + earlier + "' again");
                }
                ++at;
                break;
            }
            case ElementKind::list: {
                auto& list = lists++ == 0 ? attempt.script.list : attempt.script.second_list;
                if (!is(TokenKind::punct, "@(")) return fail("`@(`");
                ++at;
                if (is(TokenKind::punct, ")")) {
                    ++at;
                    break;
                }
                while (true) {
                    if (!quoted()) return fail("a single-quoted value");
                    list.push_back(tokens[at++].text);
                    if (is(TokenKind::punct, ")")) {
                        ++at;
                        break;
                    }
                    if (!is(TokenKind::punct, ",")) return fail("`,` or `)`");
                    ++at;
                }
                break;
            }
        }
    }
    if (at != tokens.size()) return fail("the end of the script");
    attempt.matched = at;
    attempt.complete = true;
    return attempt;
}

}  // namespace

Tokens tokenize(std::string_view script) {
    Tokens result;
    std::size_t i = 0;
    auto push = [&](TokenKind kind, std::string text, std::size_t offset) {
        result.tokens.push_back(Token{kind, std::move(text), offset});
    };
    while (i < script.size()) {
        std::size_t start = i;
        char c = script[i];
        if (std::size_t open = _quote_length(script, i)) {
            i += open;
            std::string value;
            while (true) {
                std::size_t close = _quote_length(script, i);
                if (i >= script.size()) {
                    result.error = "the single-quoted string that opens at byte " +
                                   std::to_string(start) + " is never closed";
                    return result;
                }
                if (close == 0) {
                    value += script[i++];
                    continue;
                }
                std::size_t next = _quote_length(script, i + close);
                if (next == 0) {
                    i += close;
                    break;
                }
                // A doubled quote: one literal quote, of the second one's kind.
                value.append(script.substr(i + close, next));
                i += close + next;
            }
            push(TokenKind::quoted, std::move(value), start);
        } else if (_is_blank(c)) {
            while (i < script.size() && _is_blank(script[i])) ++i;
            push(TokenKind::space, std::string(script.substr(start, i - start)), start);
        } else if (c == '@' && i + 1 < script.size() && script[i + 1] == '(') {
            i += 2;
            push(TokenKind::punct, "@(", start);
        } else if (_is_punct(c)) {
            ++i;
            push(TokenKind::punct, std::string(1, c), start);
        } else if (c == '"') {
            result.error = "a double-quoted string at byte " + std::to_string(start) +
                           " (the service quotes every value in single quotes)";
            return result;
        } else {
            while (i < script.size() && !_is_blank(script[i]) && !_is_punct(script[i]) &&
                   script[i] != '"' && _quote_length(script, i) == 0) {
                ++i;
            }
            push(TokenKind::word, std::string(script.substr(start, i - start)), start);
        }
    }
    return result;
}

Match match_script(std::string_view script) {
    Tokens tokens = tokenize(script);
    if (!tokens.error.empty())
        return Match{std::nullopt, "cannot read the script: " + tokens.error};
    if (tokens.tokens.empty()) return Match{std::nullopt, "the script is empty"};
    const Shape* nearest = nullptr;
    Attempt best;
    for (const auto& shape : _shapes()) {
        Attempt attempt = _try_shape(shape, tokens.tokens);
        if (attempt.complete) return Match{std::move(attempt.script), ""};
        if (!nearest || attempt.matched > best.matched) {
            nearest = &shape;
            best = std::move(attempt);
        }
    }
    std::string found = "the end of the script";
    std::size_t offset = script.size();
    if (best.matched < tokens.tokens.size()) {
        found = _describe(tokens.tokens[best.matched]);
        offset = tokens.tokens[best.matched].offset;
    }
    if (best.matched == 0) {
        return Match{std::nullopt, "no script form of the service starts with " + found};
    }
    return Match{std::nullopt, "it matches no script form of the service; nearest is the " +
                                   std::string(nearest->name) + " form, which at byte " +
                                   std::to_string(offset) + " expects " + best.expected +
                                   " but finds " + found};
}

}  // namespace vorn::sim
