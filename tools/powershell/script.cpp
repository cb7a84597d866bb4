/*
 * Recognises a script by comparing its tokens with a fixed table of script forms, without running
 * it. The text is cut into tokens that keep their byte offsets, and each form is walked along
 * them: literal pieces must match exactly, while quoted values and lists are collected for the
 * caller. The first form to consume every token wins; otherwise the one that got furthest supplies
 * the error text. The table's literals go through the same tokenizer, so a change to the token
 * rules affects both sides. A separate pass over the tokens builds the error for static members of
 * types outside a core list.
 */
#include "script.h"

#include <algorithm>
#include <cctype>

namespace vorn::sim {
namespace {

// Length of the single quote character at text[i], or 0. U+2018..U+201B are E2 80 98..9B.
std::size_t _quote_length(std::string_view text, std::size_t i) {
    // A position past the end counts as no quote, so the tokenizer may probe beyond a closing
    // quote without a bounds check of its own.
    if (i >= text.size()) return 0;
    if (text[i] == '\'') return 1;
    // All three bytes must be present before they are read. The casts below matter where char is
    // signed: 0x98 would otherwise compare as a negative number and fail the range test.
    if (i + 2 < text.size() && text[i] == '\xE2' && text[i + 1] == '\x80' &&
        static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
        return 3;
    }
    return 0;
}

// Line breaks count as blanks too, so a script's CR LF ends up inside a space token.
bool _is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Each of these ends a word and becomes a token of its own. The pair `@(` is not covered here; the
// tokenizer tests for it first.
bool _is_punct(char c) {
    return c == ';' || c == '|' || c == '{' || c == '}' || c == '(' || c == ')' || c == ',' ||
           c == '=';
}

// A literal is compared token by token, a value takes any one quoted token, a list takes `@(`,
// zero or more quoted tokens parted by commas and `)`, and a repeat checks a quoted token without
// storing it.
enum class ElementKind { literal, list, value, repeat };

struct Element {
    ElementKind kind;
    std::vector<Token> tokens;  // literal only
    // Counts from zero over the single values collected so far; list items are not included. The
    // value it refers to must come earlier in the same shape.
    std::size_t index = 0;      // repeat only: the value it must equal
};

// The elements must follow each other without gaps, so blanks between them belong to the literals.
// The name is used only in the refusal that reports the nearest form.
struct Shape {
    ScriptKind kind;
    const char* name;
    std::vector<Element> elements;
};

// Drops the tokenizer's error, so the text must hold only closed single quotes and no double
// quote. Each piece is tokenized alone and must therefore be cut where a token ends: a word or a
// run of blanks split over two literals would never match the script's single token.
Element _literal(std::string_view text) {
    return Element{ElementKind::literal, tokenize(text).tokens};
}
Element _list() { return Element{ElementKind::list, {}}; }
Element _value() { return Element{ElementKind::value, {}}; }
// The same text as the index-th value once more. A script that names two different rules where
// the service means one would act on both in real PowerShell, so it is refused.
Element _repeat(std::size_t index) { return Element{ElementKind::repeat, {}, index}; }

// The service's expression that writes a value as \uXXXX escapes of its UTF-16 code units.
std::string _escaped(std::string_view expression) {
    return "(-join $(foreach ($c in ([string](" + std::string(expression) +
           ")).ToCharArray()) { '\\u{0:x4}' -f [int]$c }))";
}

const std::vector<Shape>& _shapes() {
    // Built once, on the first call, and kept until the program ends, so pointers and references
    // into the table stay valid.
    static const std::vector<Shape> SHAPES = [] {
        // Starts with the `;` that directly follows the list's closing parenthesis. The two forms
        // using it differ only in what comes after this shared pipeline.
        const std::string get_names =
            "; Get-Process -ErrorAction SilentlyContinue | Where-Object { $names -contains "
            "$_.ProcessName.ToLower() } | ";
        // Literals are matched with their case and blanks, although PowerShell ignores the case of
        // command names: `get-netfirewallrule` fits no form here. A change to the wording of a
        // script has to be made in its entry as well.
        return std::vector<Shape>{
            {ScriptKind::app_discovery,
             "running AI application discovery",
             {_literal("$names="), _list(),
              _literal(get_names + "ForEach-Object { try { if ($_.Path) { $_.Path } } catch {} } | "
                                   "Sort-Object -Unique | ForEach-Object { " + _escaped("$_") + " }")}},
            {ScriptKind::local_ai_discovery,
             "local AI process discovery",
             {_literal("$names="), _list(),
              _literal(get_names + "Select-Object -ExpandProperty ProcessName -Unique | ForEach-Object { " +
                       _escaped("$_") + " }")}},
            {ScriptKind::running_ai_software,
             "running AI software discovery",
             {_literal("$names="), _list(), _literal("; $local="), _list(),
              _literal("; Get-Process -ErrorAction SilentlyContinue | ForEach-Object { $name = "
                       "$_.ProcessName.ToLower(); if ($local -contains $name) { 'local|' + " +
                       _escaped("$_.ProcessName") + " }; if ($names -contains $name) { try { if ($_.Path) { "
                       "'path|' + " + _escaped("$_.Path") + " } } catch {} } }")}},
            {ScriptKind::rule_removal,
             "firewall rule removal",
             {_literal("Get-NetFirewallRule -DisplayName "), _value(),
              _literal(" -ErrorAction SilentlyContinue | Remove-NetFirewallRule -ErrorAction SilentlyContinue")}},
            {ScriptKind::rule_listing,
             "program rule listing",
             {_literal("Get-NetFirewallRule -DisplayName "), _value(),
              _literal(" -ErrorAction SilentlyContinue | ForEach-Object { " + _escaped("$_.DisplayName") +
                       " + '|' + " + _escaped("($_ | Get-NetFirewallApplicationFilter).Program") + " }")}},
            {ScriptKind::named_rule_removal,
             "firewall rule removal by name",
             {_literal("$names="), _list(),
              _literal("; Get-NetFirewallRule -DisplayName "), _value(),
              _literal(" -ErrorAction SilentlyContinue | Where-Object { $names -contains $_.DisplayName } | "
                       "Remove-NetFirewallRule -ErrorAction SilentlyContinue")}},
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
              _literal("; Get-NetFirewallRule -DisplayName "), _value(),
              _literal(" -ErrorAction SilentlyContinue | Where-Object { $keep -notcontains $_.Name } | "
                       "Remove-NetFirewallRule -ErrorAction SilentlyContinue")}},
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
            {ScriptKind::firewall_check,
             "firewall policy check",
             {_literal("Get-NetFirewallProfile -PolicyStore ActiveStore -ErrorAction Stop | ForEach-Object { "
                       "$_.Name + '|' + [string]$_.Enabled + '|' + [string]$_.AllowLocalFirewallRules }; "
                       "$patterns="),
              _list(),
              _literal("; $local=@(Get-NetFirewallRule -PolicyStore PersistentStore -DisplayName $patterns "
                       "-ErrorAction Stop | ForEach-Object { $_.Name }); $active=@(Get-NetFirewallRule "
                       "-PolicyStore ActiveStore -DisplayName $patterns -ErrorAction Stop | ForEach-Object { "
                       "$_.Name }); 'rules|' + $local.Count + '|' + @($local | Where-Object { $active "
                       "-notcontains $_ }).Count")}},
            {ScriptKind::powershell_version,
             "self-test PowerShell version",
             {_literal("$PSVersionTable.PSVersion.ToString() + '|' + "
                       "[string]$ExecutionContext.SessionState.LanguageMode")}},
            {ScriptKind::stop_processes,
             "process stop of several names",
             {_literal("$names="), _list(),
              _literal("; foreach ($name in $names) { try { Stop-Process -Name $name -Force "
                       "-ErrorAction Stop; 'stopped|' + " + _escaped("$name") + " } catch { 'failed|' + " +
                       _escaped("$name") + " + '|' + " + _escaped("$_.Exception.Message") + " } }")}},
        };
    }();
    return SHAPES;
}

// Words a token for the refusal text. A quoted value is shown as decoded, so a doubled quote
// appears once.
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

// Moves one cursor forward through the tokens and never backs up, since each element can be read
// in only one way. Values are stored on the way, so the script of a failed attempt is only partly
// filled and must not be used unless complete is set.
Attempt _try_shape(const Shape& shape, const std::vector<Token>& tokens) {
    Attempt attempt;
    attempt.script.kind = shape.kind;
    std::size_t at = 0;
    int lists = 0;
    // The bounds check turns a script that ends too early into an ordinary mismatch.
    auto is = [&](TokenKind kind, std::string_view text) {
        return at < tokens.size() && tokens[at].kind == kind && tokens[at].text == text;
    };
    auto quoted = [&] { return at < tokens.size() && tokens[at].kind == TokenKind::quoted; };
    // The cursor still points at the offending token here, so matched serves both as the measure
    // of progress and as the index of the token to report.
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
                // With index 0 in the address rule form, this is the text given after the first
                // `-Name`. at() throws if a table entry refers to a value not yet collected.
                const std::string& earlier = attempt.script.values.at(element.index);
                if (!quoted() || tokens[at].text != earlier) {
                    return fail("the quoted value '" + earlier + "' again");
                }
                ++at;
                break;
            }
            case ElementKind::list: {
                // The first list of a shape fills list and a later one fills second_list, so the
                // order of lists in the table decides where the caller finds them.
                auto& list = lists++ == 0 ? attempt.script.list : attempt.script.second_list;
                if (!is(TokenKind::punct, "@(")) return fail("`@(`");
                ++at;
                // An empty `@()` is accepted and leaves the list empty. It has to be handled
                // before the loop, which insists on a value first.
                if (is(TokenKind::punct, ")")) {
                    ++at;
                    break;
                }
                // For `@('a','b')` this stores a, steps over the comma, stores b and stops at the
                // parenthesis. A trailing comma, or a blank after a comma, fails because a quoted
                // token must come next.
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
    // Having matched all elements is not enough: extra text after a known form, even a single line
    // break, refuses the script.
    if (at != tokens.size()) return fail("the end of the script");
    attempt.matched = at;
    attempt.complete = true;
    return attempt;
}

}  // namespace

// Turns `$names=@('a')` into `$names`, `=`, `@(`, the quoted value a and `)`, at byte offsets 0,
// 6, 7, 9 and 12. On an error it stops and returns the tokens read so far, so callers that need
// the whole script must check error first.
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
                // Any of the accepted quote characters closes the string, whichever one opened it.
                // At the end of the text this gives 0, and the check below must come before
                // script[i] is read.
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
                // Two quotes in a row do not close the string: 'it''s' yields the value it's. The
                // two may be of different kinds.
                std::size_t next = _quote_length(script, i + close);
                if (next == 0) {
                    i += close;
                    break;
                }
                // A doubled quote: one literal quote, of the second one's kind.
                value.append(script.substr(i + close, next));
                i += close + next;
            }
            // The token holds the value without its quotes, while the offset points at the opening
            // quote.
            push(TokenKind::quoted, std::move(value), start);
        } else if (_is_blank(c)) {
            while (i < script.size() && _is_blank(script[i])) ++i;
            // The run is kept as written, so two blanks do not match a literal that has one.
            push(TokenKind::space, std::string(script.substr(start, i - start)), start);
        } else if (c == '@' && i + 1 < script.size() && script[i + 1] == '(') {
            // Joined only where a token starts, as after `=`. In `x@(` the `@` is taken into the
            // word and the parenthesis stands alone.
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
            // The tests above have already ruled out these characters at the first position, so at
            // least one byte is consumed and the outer loop always advances.
            while (i < script.size() && !_is_blank(script[i]) && !_is_punct(script[i]) &&
                   script[i] != '"' && _quote_length(script, i) == 0) {
                ++i;
            }
            push(TokenKind::word, std::string(script.substr(start, i - start)), start);
        }
    }
    return result;
}

// Returns either the recognised script with an empty error, or no script and a text saying why.
Match match_script(std::string_view script) {
    Tokens tokens = tokenize(script);
    if (!tokens.error.empty())
        return Match{std::nullopt, "cannot read the script: " + tokens.error};
    // Means no text at all. A script of blanks yields a space token and is refused further down
    // instead.
    if (tokens.tokens.empty()) return Match{std::nullopt, "the script is empty"};
    const Shape* nearest = nullptr;
    Attempt best;
    for (const auto& shape : _shapes()) {
        Attempt attempt = _try_shape(shape, tokens.tokens);
        if (attempt.complete) return Match{std::move(attempt.script), ""};
        // The comparison is strict, so on a tie the earlier table entry is named. Rule removal and
        // rule listing, for example, agree on 12 tokens up to the blank after the pipe; a script
        // that goes wrong there is reported against rule removal.
        if (!nearest || attempt.matched > best.matched) {
            nearest = &shape;
            best = std::move(attempt);
        }
    }
    std::string found = "the end of the script";
    std::size_t offset = script.size();
    // When the tokens ran out before the form did, there is no token to describe, and the defaults
    // above point just past the last byte.
    if (best.matched < tokens.tokens.size()) {
        found = _describe(tokens.tokens[best.matched]);
        offset = tokens.tokens[best.matched].offset;
    }
    // Without even one matching token, calling any form the nearest would be arbitrary, so none is
    // named.
    if (best.matched == 0) {
        return Match{std::nullopt, "no script form of the service starts with " + found};
    }
    return Match{std::nullopt, "it matches no script form of the service; nearest is the " +
                                   std::string(nearest->name) + " form, which at byte " +
                                   std::to_string(offset) + " expects " + best.expected +
                                   " but finds " + found};
}

namespace {

// Constrained Language Mode's core types as scripts name them, in lower case: the accelerators
// and their full names where the service might write them.
bool _is_core_type(std::string name) {
    // The name is taken by value so that it can be lowered in place. tolower is undefined for
    // negative values, hence the cast to unsigned char.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Runs after the lowering, so `System.Int32` and `int32` both compare as int32. Names in the
    // list must therefore be in lower case and without this prefix.
    if (name.starts_with("system.")) name = name.substr(7);
    static const char* const CORE[] = {
        "array", "bool", "boolean", "byte", "char", "datetime", "decimal", "double", "float", "single",
        "guid", "hashtable", "int", "int32", "int16", "long", "int64", "sbyte", "string", "uint16",
        "uint32", "uint64", "timespan", "version", "uri", "regex", "text.regularexpressions.regex",
        "ipaddress", "net.ipaddress", "psobject", "pscustomobject", "cultureinfo", "bigint", "xml",
        "securestring", "switch", "void", "wildcardpattern", "mailaddress", "semver"};
    for (const char* core : CORE) {
        if (name == core) return true;
    }
    return false;
}

}  // namespace

// Gives the error text for the first static member access, written `[Type]::Member`, on a type
// outside the core list, or nothing if there is none. Only word tokens are examined, so such text
// inside a quoted value does not count.
std::optional<std::string> constrained_language_refusal(std::string_view script) {
    // A tokenizer error is ignored here: whatever was read before it is still examined.
    const std::vector<Token> tokens = tokenize(script).tokens;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token& token = tokens[i];
        const std::size_t colons = token.kind == TokenKind::word ? token.text.find("]::") : std::string::npos;
        if (colons == std::string::npos) continue;
        // Searches backwards from the closing bracket to find the bracket nearest to it, since
        // other text may stand before the type in the same word.
        const std::size_t open = token.text.rfind('[', colons);
        // In `[Console]::OutputEncoding` the brackets are at 0 and 8, which gives the 7 characters
        // Console, not a core type. `[string]::Join` is passed over and the scan goes on.
        if (open == std::string::npos || _is_core_type(token.text.substr(open + 1, colons - open - 1))) continue;
        std::size_t next = i + 1;
        while (next < tokens.size() && tokens[next].kind == TokenKind::space) ++next;
        // An `=` after optional blanks selects the message for setting a property; anything else,
        // such as the `(` of a call, selects the one for methods.
        const bool sets = next < tokens.size() && tokens[next].kind == TokenKind::punct && tokens[next].text == "=";
        const std::string message =
            sets ? "Cannot set property. Property setting is supported only on core types in this language mode."
                 : "Cannot invoke method. Method invocation is supported only on core types in this language mode.";
        const std::string id =
            sets ? "PropertySetterNotSupportedInConstrainedLanguage" : "MethodInvocationNotSupportedInConstrainedLanguage";
        // The quoted source line is cut to the first 100 bytes of the script.
        const std::string line(script.substr(0, std::min<std::size_t>(script.size(), 100)));
        // The offset counts from 0 and the reported column from 1. The tildes are as many as the
        // word's bytes: 25 for `[Console]::OutputEncoding`, indented by its offset to stand below
        // it.
        return message + "\r\nAt line:1 char:" + std::to_string(token.offset + 1) + "\r\n+ " + line + "\r\n+ " +
               std::string(token.offset, ' ') + std::string(token.text.size(), '~') +
               "\r\n    + CategoryInfo          : InvalidOperation: (:) [], RuntimeException\r\n"
               "    + FullyQualifiedErrorId : " + id + "\r\n";
    }
    return std::nullopt;
}

}  // namespace vorn::sim

