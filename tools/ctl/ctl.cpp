/*
 * Turns a command line into a request for the service, and the service's reply into text and an
 * exit status. parse_arguments builds an Invocation with the request and its limits; the request
 * later goes to describe together with the reply line. describe picks the wording by the request's
 * "op", because replies are read differently for each command. Nothing here talks to the service
 * or keeps state between calls.
 */
#include "ctl.h"

#include <charconv>

#include "block_report_text.h"

namespace vorn::ctl {

// The options, limits and exit statuses are written out by hand, so a change in parse_arguments,
// describe or SELFTEST_LIMIT has to be carried over here.
const char* const USAGE =
    "usage: vorn-ctl [--json] [--timeout SECONDS] [--service-pid PID] COMMAND\n"
    "Commands:\n"
    "  status                          the mode of the service\n"
    "  block                           the emergency stop: isolate this machine from AI tools\n"
    "  recovery                        begin authorized recovery (BLOCKED to RECOVERY; administrators)\n"
    "  reset                           human reset (RECOVERY to ENABLED; administrators)\n"
    "  authorize SOURCE ACTION [VALUE] may SOURCE run ACTION (with VALUE)?\n"
    "  report [--full]                 what the last block did (--full: every entry of its lists;\n"
    "                                  administrators)\n"
    "  selftest                        check this installation on this machine, one line per\n"
    "                                  check (administrators)\n"
    "--json prints the reply line as the service sent it. --timeout limits the whole exchange\n"
    "(default 30 s, for selftest 300 s). --service-pid sends the request only to the service that\n"
    "process PID runs (for a script that started one of its own).\n"
    "Exit status: 0 done or allowed (selftest: every check passed), 1 refused (selftest: a check\n"
    "failed), 2 the service cannot be reached or does not answer in time, or the command line is\n"
    "wrong, 3 selftest: nothing failed but some checks cannot be made on this machine, 4 status\n"
    "and block: the firewall does not apply the rules, or that could not be verified.\n";

namespace {

std::optional<std::chrono::milliseconds> seconds_of(const std::string& text) {
    int seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The whole text must be a number: "30s" stops at the "s" and is refused, as are an empty
    // text, a value too large for int, "0" and "-5". "30" becomes 30000 ms.
    if (error != std::errc() || end != text.data() + text.size() || seconds <= 0) return std::nullopt;
    return std::chrono::seconds(seconds);
}

std::string text_member(const Json& object, const char* name) {
    const auto found = object.find(name);
    // An absent member gives an empty text, which callers take as nothing to show. The same
    // happens when `object` is not a JSON object, since find then finds nothing.
    if (found == object.end()) return "";
    // A value of another type is shown as JSON rather than making the conversion throw.
    return found->is_string() ? found->get<std::string>() : to_line(*found);
}

std::string mode_line(const Json& reply) {
    std::string line = "AI control is " + text_member(reply, "mode");
    // Gives "AI control is BLOCKED (reason).", without the brackets when there is no reason.
    if (const std::string reason = text_member(reply, "reason"); !reason.empty()) line += " (" + reason + ")";
    return line + ".\n";
}

// While rules stand the service says whether the firewall applies them; only a doubt is shown.
std::string firewall_line(const Json& reply) {
    const std::string firewall = text_member(reply, "firewall");
    if (firewall.empty() || firewall == "enforced") return "";
    return "Firewall: " + visible_text(firewall) + ".\n";
}

// Decides the exit status where firewall_line decides the text. A reply without the member counts
// as enforced, since it raises no doubt; any other value than "enforced" does not.
bool enforced(const Json& reply) {
    const auto firewall = reply.find("firewall");
    return firewall == reply.end() || *firewall == "enforced";
}

std::string error_line(const Json& reply) {
    // The service's own message is preferred; the error code is used when there is none.
    if (const std::string message = text_member(reply, "message"); !message.empty()) {
        return "Refused: " + message + "\n";
    }
    const std::string error = text_member(reply, "error");
    if (error == "UNKNOWN") return "Refused: the service does not know this request (UNKNOWN).\n";
    return "Refused: the service could not carry out the request (" + error + ").\n";
}

std::string refused_reset(const Json& reply) {
    const std::string mode = text_member(reply, "mode");
    if (mode == "BLOCKED") return "Refused: begin authorized recovery first.\n";
    // A reset starts from RECOVERY, so a refusal that still reports this mode means the reset was
    // tried and the rules stayed. In BLOCKED the step before it is missing.
    if (mode == "RECOVERY") {
        return "Refused: the firewall rules could not all be removed (RESET_DENIED in the audit "
               "trail); the mode stays RECOVERY, try again.\n";
    }
    return "Refused: a reset follows an authorized recovery.\n";
}

// One line per check, then the count.
Outcome selftest_outcome(const Json& reply) {
    // A missing list, or one that is not an array, is treated as empty and ends as a refusal
    // below.
    const Json checks = reply.contains("checks") && reply["checks"].is_array() ? reply["checks"] : Json::array();
    std::string text;
    int failed = 0, not_checkable = 0;
    for (const Json& check : checks) {
        const std::string result = text_member(check, "result");
        const std::string detail = text_member(check, "detail");
        text += text_member(check, "check") + ": ";
        if (result == "ok") {
            text += detail.empty() ? "ok\n" : "ok (" + detail + ")\n";
        } else if (result == "not checkable here") {
            ++not_checkable;
            text += "not checkable here: " + detail + "\n";
        } else {
            ++failed;
            text += "FAILED: " + detail + "\n";
        }
    }
    const std::string total = std::to_string(checks.size());
    // Tested first, or no checks at all would read as "All 0 checks passed".
    if (checks.empty()) return {"The service sent no checks.\n", REFUSED};
    // A failure outweighs checks that cannot be made: with 10 checks, 1 failed and 2 not
    // checkable, the text says "1 of 10 checks failed" and the status is REFUSED.
    if (failed > 0) return {text + std::to_string(failed) + " of " + total + " checks failed.\n", REFUSED};
    if (not_checkable > 0) {
        return {text + std::to_string(not_checkable) + " of " + total + " checks cannot be made here; none failed.\n",
                NOT_CHECKABLE};
    }
    return {text + "All " + total + " checks passed.\n", DONE};
}

}  // namespace

std::optional<Invocation> parse_arguments(const std::vector<std::string>& arguments) {
    Invocation invocation;
    // Remembers that the user set a limit, so the longer one for selftest does not replace it.
    bool limit_given = false;
    std::size_t i = 0;
    // Options are taken only before the command; the first argument without "--" ends the loop and
    // leaves `i` at the command.
    for (; i < arguments.size() && arguments[i].starts_with("--"); ++i) {
        if (arguments[i] == "--json") {
            invocation.json = true;
        } else if (arguments[i] == "--timeout" && i + 1 < arguments.size()) {
            // Steps over the value as well. An option at the very end has no value, fails the test
            // above and falls through to the refusal.
            const auto limit = seconds_of(arguments[++i]);
            if (!limit) return std::nullopt;
            invocation.limit = *limit;
            limit_given = true;
        } else if (arguments[i] == "--service-pid" && i + 1 < arguments.size()) {
            std::uint32_t pid = 0;
            const std::string& text = arguments[++i];
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
            // An unsigned type makes from_chars refuse "-1", and a number beyond 32 bits is an
            // error too. 0 is refused as a process to look for.
            if (error != std::errc() || end != text.data() + text.size() || pid == 0) return std::nullopt;
            invocation.service_pid = pid;
        } else {
            return std::nullopt;
        }
    }
    if (i == arguments.size()) return std::nullopt;
    const std::string& command = arguments[i];
    // The arguments after the command: for "--json authorize a b c", i is 1 and extra is 5 - 1 - 1
    // = 3.
    const std::size_t extra = arguments.size() - i - 1;
    if (command == "status" || command == "block" || command == "recovery" || command == "reset" ||
        command == "report" || command == "selftest") {
        // "--full" stands after the command, where the option loop no longer reaches, so it is
        // matched here.
        if (command == "report" && extra == 1 && arguments[i + 1] == "--full") {
            invocation.request = Json{{"op", "report"}, {"full", true}};
            return invocation;
        }
        // Surplus arguments refuse the whole line instead of being ignored.
        if (extra != 0) return std::nullopt;
        invocation.request = Json{{"op", command}};
        if (command == "selftest" && !limit_given) invocation.limit = SELFTEST_LIMIT;
    } else if (command == "authorize" && (extra == 2 || extra == 3)) {
        invocation.request = Json{{"op", "authorize"}, {"source", arguments[i + 1]}, {"action", arguments[i + 2]}};
        // The value goes as the text typed; the service reads decimal text as a number.
        if (extra == 3) invocation.request["value"] = arguments[i + 3];
    } else {
        return std::nullopt;
    }
    return invocation;
}

Outcome describe(const Json& request, const std::string& reply_line) {
    const std::optional<Json> parsed = parse_json(reply_line);
    // NOT_ASKED rather than REFUSED: an unreadable reply says nothing about what the service
    // decided.
    if (!parsed || !parsed->is_object()) {
        return {"The service's reply is not a JSON object: " + reply_line + "\n", NOT_ASKED};
    }
    const Json& reply = *parsed;
    const std::string op = request.value("op", "");
    // Must be the JSON value true; a missing member or the text "true" counts as not ok.
    const bool ok = reply.contains("ok") && reply["ok"] == true;
    // Comes before the commands, since an error reply need not have the members that they read.
    if (reply.contains("error")) return {error_line(reply), REFUSED};
    if (op == "authorize") {
        // The answer is in "allowed", not in "ok", and anything but true is a refusal.
        const bool allowed = reply.contains("allowed") && reply["allowed"] == true;
        const std::string reason = " (" + text_member(reply, "reason") + ").\n";
        return {(allowed ? "Allowed" : "Refused") + reason, allowed ? DONE : REFUSED};
    }
    if (op == "selftest") return selftest_outcome(reply);
    if (op == "report") return {block_report_text(reply.value("report", Json())), ok ? DONE : REFUSED};
    if (ok) {
        const char* done = op == "block"      ? "Blocked. "
                           : op == "recovery" ? "Recovery begun. "
                           : op == "reset"    ? "Reset done. "
                                              : "";
        // For these two commands the status also tells whether the isolation holds: a block can
        // succeed and still give NOT_ENFORCED. After recovery or reset a doubt about the firewall
        // is shown, but the status stays DONE.
        const bool isolation = op == "status" || op == "block";
        return {done + mode_line(reply) + firewall_line(reply), isolation && !enforced(reply) ? NOT_ENFORCED : DONE};
    }
    if (op == "reset") return {refused_reset(reply) + mode_line(reply) + firewall_line(reply), REFUSED};
    if (op == "recovery") {
        return {"Refused: recovery begins only in BLOCKED.\n" + mode_line(reply) + firewall_line(reply), REFUSED};
    }
    // Left for status and block without an ok, which have no wording of their own.
    return {"Refused.\n" + mode_line(reply) + firewall_line(reply), REFUSED};
}

}  // namespace vorn::ctl
