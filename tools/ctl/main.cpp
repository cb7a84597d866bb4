/*
 * Takes one command line through parse_arguments, exchange and describe, and ends with the exit
 * status that describe chose. Answers go to stdout, while problems and notes go to stderr, so a
 * script can read the output undisturbed.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "block_report_text.h"
#include "ctl.h"
#include "exchange.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 1 && (arguments[0] == "-h" || arguments[0] == "--help")) {
        std::fputs(vorn::ctl::USAGE, stdout);
        return vorn::ctl::DONE;
    }
    const auto invocation = vorn::ctl::parse_arguments(arguments);
    if (!invocation) {
        std::fputs(vorn::ctl::USAGE, stderr);
        return vorn::ctl::NOT_ASKED;
    }
    const auto result = vorn::ctl::exchange(vorn::to_line(invocation->request), invocation->limit,
                                            invocation->service_pid);
    // All three failures end with NOT_ASKED, since none brought an answer to judge; only the
    // wording differs.
    if (result.outcome != vorn::ctl::Exchange::Outcome::REPLY) {
        const char* what = result.outcome == vorn::ctl::Exchange::Outcome::UNREACHABLE ? "VORN service not reachable on 127.0.0.1:8765"
                           : result.outcome == vorn::ctl::Exchange::Outcome::IMPOSTOR  ? "refusing to talk to 127.0.0.1:8765"
                                                                                       : "VORN service did not answer";
        std::fprintf(stderr, "vorn-ctl: %s: %s\n", what, vorn::visible_text(result.problem).c_str());
        return vorn::ctl::NOT_ASKED;
    }
    if (!result.note.empty()) std::fprintf(stderr, "vorn-ctl: note: %s\n", result.note.c_str());
    const vorn::ctl::Outcome outcome = vorn::ctl::describe(invocation->request, result.reply);
    // What the reply says may carry text of other programs' choosing: nothing reaches the
    // terminal that could act on it.
    std::fputs(vorn::visible_text(invocation->json ? result.reply + "\n" : outcome.text).c_str(), stdout);
    // The status comes from describe even when the raw reply line was printed, so the json option
    // changes the text and not the exit status.
    return outcome.status;
}
