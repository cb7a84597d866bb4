// The engine stand-in powershell.exe: the real PowerShell language engine (PowerShell 7, pwsh)
// runs the script, with the same arguments and the script text unchanged, and the module
// VornSimWindows supplies the only commands that are Windows's own (Get-Process, Stop-Process,
// the NetSecurity cmdlets) over the same simulated machine as the strict stand-in. Like that
// stand-in it honours the state folder's start-up delay and its hang, fail and warn faults, and
// logs every run in invocations.jsonl. On a machine in ConstrainedLanguage a one-shot script runs
// in that language mode.
//
// Started as a resident host (the service's bootstrap as the script), pwsh runs the bootstrap
// itself and this program passes the frames through, so that each script is logged, and its
// faults applied, as the strict stand-in does for its own host mode.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "oem_output.h"
#include "powershell.h"
#include "powershell_host_protocol.h"
#include "sim_platform.h"
#include "sim_state.h"

namespace {

using namespace vorn::sim;
namespace protocol = vorn::host_protocol;

const std::string SELF = "powershell.exe (engine): ";

int fail(int code, const std::string& message) {
    write_bytes(stderr, SELF + message + "\r\n");
    return code;
}

// The -Command text without the output-encoding prefix, when the arguments are the service's.
std::optional<std::string> script_of(const std::vector<std::string>& args) {
    bool expected = args.size() == EXPECTED_ARGS.size() + 1 &&
                    std::equal(EXPECTED_ARGS.begin(), EXPECTED_ARGS.end(), args.begin());
    if (!expected) return std::nullopt;
    return std::string(split_output_prefix(args.back()));
}

bool contains(const std::optional<std::string>& text, const std::string& part) {
    return text && text->find(part) != std::string::npos;
}

const ScriptFault* failing(const Faults& faults, const std::optional<std::string>& script) {
    for (const auto& fault : faults.fail) {
        if (contains(script, fault.contains)) return &fault;
    }
    return nullptr;
}

std::string warnings(const Faults& faults, const std::optional<std::string>& script) {
    std::string text;
    for (const auto& warning : faults.warn) {
        if (contains(script, warning.contains)) text += warning.err + "\r\n";
    }
    return text;
}

// Until the runner kills it at its time limit, as a PowerShell that hangs on one script would.
void hang_if_told(const Faults& faults, const std::string& text) {
    const bool hangs = std::any_of(faults.hang.begin(), faults.hang.end(),
                                   [&](const std::string& part) { return text.find(part) != std::string::npos; });
    while (hangs) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::vector<std::string> pwsh_command(const std::vector<std::string>& args) {
    std::vector<std::string> command = {VORN_DOTNET, VORN_PWSH_DLL};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// The module folder first on the module path, so that autoloading finds the simulated commands
// before PowerShell's own Get-Process; plain output as Windows PowerShell writes it; no telemetry
// or update check from a test.
const std::vector<std::string> PWSH_ENVIRONMENT = {
    std::string("XDG_DATA_HOME=") + VORN_ENGINE_DATA_DIR, "NO_COLOR=1", "POWERSHELL_TELEMETRY_OPTOUT=1",
    "POWERSHELL_UPDATECHECK=Off", "DOTNET_NOLOGO=1", "DOTNET_CLI_TELEMETRY_OPTOUT=1"};

// One frame from `stream`: its head, then exactly the body it announces.
std::optional<std::string> read_frame(std::FILE* stream, protocol::FrameReader& frames, std::string& fault) {
    std::string bytes;
    std::string body;
    if (!read_bytes(stream, bytes, 8)) return std::nullopt;
    frames.feed(bytes);
    auto status = frames.next(body, fault);
    if (status == protocol::FrameReader::Status::incomplete) {
        std::uint32_t length = 0;
        for (int i = 7; i >= 4; --i) length = length << 8 | static_cast<unsigned char>(bytes[i]);
        if (!read_bytes(stream, bytes, length)) return std::nullopt;
        frames.feed(bytes);
        status = frames.next(body, fault);
    }
    if (status != protocol::FrameReader::Status::frame) return std::nullopt;
    return body;
}

// The arguments for pwsh. On a machine in ConstrainedLanguage (the state's language mode) the
// simulated commands are loaded first, as the trusted system modules they stand for are, and
// the session is then put in ConstrainedLanguage, so the script meets PowerShell's own checks.
std::vector<std::string> pwsh_arguments(const Faults& faults, std::vector<std::string> args) {
    if (faults.host.language == "ConstrainedLanguage" && !args.empty()) {
        args.back() = "Import-Module VornSimWindows; $ExecutionContext.SessionState.LanguageMode = "
                      "'ConstrainedLanguage'; " + args.back();
    }
    return args;
}

int run_once(const StateFolder& folder, Invocation& run) {
    run.script = script_of(run.args);
    const Faults faults = folder.faults();
    if (faults.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(faults.delay_ms));
    hang_if_told(faults, run.args.empty() ? std::string() : run.args.back());
    if (const ScriptFault* fault = failing(faults, run.script)) {
        write_bytes(stdout, fault->out);
        write_bytes(stderr, fault->err);
        run.exit_code = fault->exit_code;
    } else {
        write_bytes(stderr, warnings(faults, run.script));
        std::string error;
        run.exit_code = run_child(pwsh_command(pwsh_arguments(faults, run.args)), PWSH_ENVIRONMENT, error);
        if (run.exit_code < 0) return fail(3, error);
    }
    run.end_us = now_us();
    folder.append_invocation(run);
    return run.exit_code;
}

// pwsh serves as the host; each request is logged and its faults applied on the way through.
int serve_host(const StateFolder& folder, Invocation& start) {
    start.script = start.args.back();
    const Faults faults = folder.faults();
    if (faults.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(faults.delay_ms));
    if (faults.host.refuse_hello) {
        start.exit_code = 1;
        start.end_us = now_us();
        folder.append_invocation(start);
        return fail(1, "the host refuses its hello");
    }
    std::string error;
    const auto pwsh = start_piped_child(pwsh_command(start.args), PWSH_ENVIRONMENT, error);
    if (!pwsh) return fail(3, error);
    protocol::FrameReader requests("PSQ1", protocol::MAX_REQUEST_BODY);
    protocol::FrameReader responses("PSR1", protocol::MAX_RESPONSE_BODY);
    std::string fault;
    const auto hello = read_frame(pwsh->output, responses, fault);
    start.end_us = now_us();
    start.exit_code = hello ? 0 : 1;
    folder.append_invocation(start);
    if (!hello) return fail(1, "PowerShell 7 gave no hello " + fault);
    write_bytes(stdout, protocol::encode_response(*protocol::decode_response(*hello)));

    while (true) {
        const auto body = read_frame(stdin, requests, fault);
        if (!body) return fault.empty() ? 0 : fail(3, "host: " + fault);
        const auto request = protocol::decode_request(*body);
        if (!request) return fail(3, "host: a damaged request");
        Invocation run;
        run.start_us = now_us();
        run.pid = start.pid;
        run.script = request->script;
        run.in_host = true;
        const Faults now = folder.faults();
        const bool ping = (request->flags & protocol::PING) != 0;
        if (!ping) {
            hang_if_told(now, request->script);
            while (now.host.hang && contains(request->script, *now.host.hang)) std::this_thread::sleep_for(std::chrono::hours(1));
            if (now.host.bad_frame && contains(request->script, *now.host.bad_frame)) {
                write_bytes(stdout, "PSR2 this is no frame");
                continue;
            }
        }
        protocol::Response response;
        if (const ScriptFault* failed = ping ? nullptr : failing(now, run.script)) {
            response = {request->id, failed->exit_code, failed->out, failed->err};
        } else {
            write_bytes(pwsh->input, protocol::encode_request(*request));
            const auto answer = read_frame(pwsh->output, responses, fault);
            const auto decoded = answer ? protocol::decode_response(*answer) : std::nullopt;
            if (!decoded) return fail(3, "PowerShell 7 broke off the host: " + fault);
            response = *decoded;
            if (!ping) response.err = warnings(now, run.script) + response.err;
        }
        if (ping) {
            write_bytes(stdout, protocol::encode_response(response));
            continue;
        }
        run.exit_code = response.exit_code;
        run.end_us = now_us();
        folder.append_invocation(run);
        const std::string frame = protocol::encode_response(response);
        if (now.host.die && contains(request->script, *now.host.die)) {
            write_bytes(stdout, frame.substr(0, frame.size() / 2));
            return 1;
        }
        write_bytes(stdout, frame);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Invocation run;
    run.start_us = now_us();
    run.pid = current_pid();
    run.args = program_arguments(argc, argv);
    const char* sim_dir = std::getenv("VORN_SIM_DIR");
    std::error_code ignored;
    if (!sim_dir || !*sim_dir || !std::filesystem::is_directory(sim_dir, ignored))
        return fail(2, "VORN_SIM_DIR must name the state folder of the simulated machine "
                       "(create one with: vorn-sim init DIR)");
    if (!std::filesystem::exists(VORN_PWSH_DLL, ignored))
        return fail(3, std::string("PowerShell 7 is not installed (no ") + VORN_PWSH_DLL +
                           "); run scripts/bootstrap.sh");
    try {
        StateFolder folder(sim_dir);
        return is_host_start(run.args) ? serve_host(folder, run) : run_once(folder, run);
    } catch (const std::exception& failure) {
        return fail(3, failure.what());
    }
}
