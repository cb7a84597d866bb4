// The engine stand-in powershell.exe: the real PowerShell language engine (PowerShell 7, pwsh)
// runs the script, with the same arguments and the script text unchanged, and the module
// VornSimWindows supplies the only commands that are Windows's own (Get-Process, Stop-Process,
// the NetSecurity cmdlets) over the same simulated machine as the strict stand-in. Like that
// stand-in it honours the state folder's start-up delay and its hang, fail and warn faults,
// and logs every run in invocations.jsonl.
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
#include "sim_platform.h"
#include "sim_state.h"

namespace {

using namespace vorn::sim;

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
    return std::string(split_output_prefix(args.back()).script);
}

const ScriptFault* failing(const Faults& faults, const std::optional<std::string>& script) {
    for (const auto& fault : faults.fail) {
        if (script && script->find(fault.contains) != std::string::npos) return &fault;
    }
    return nullptr;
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
        run.script = script_of(run.args);
        const Faults faults = folder.faults();
        if (faults.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(faults.delay_ms));
        const std::string command_text = run.args.empty() ? std::string() : run.args.back();
        for (const std::string& hang : faults.hang) {
            // Until the runner kills it at its time limit.
            if (command_text.find(hang) != std::string::npos) std::this_thread::sleep_for(std::chrono::hours(1));
        }
        if (const ScriptFault* fault = failing(faults, run.script)) {
            write_bytes(stdout, fault->out);
            write_bytes(stderr, fault->err);
            run.exit_code = fault->exit_code;
        } else {
            for (const auto& warning : faults.warn) {
                if (run.script && run.script->find(warning.contains) != std::string::npos)
                    write_bytes(stderr, warning.err + "\r\n");
            }
            std::vector<std::string> child = {VORN_DOTNET, VORN_PWSH_DLL};
            child.insert(child.end(), run.args.begin(), run.args.end());
            // The module folder first on the module path, so that autoloading finds the
            // simulated commands before PowerShell's own Get-Process; plain output as Windows
            // PowerShell writes it; no telemetry or update check from a test.
            const std::vector<std::string> env = {
                std::string("XDG_DATA_HOME=") + VORN_ENGINE_DATA_DIR, "NO_COLOR=1",
                "POWERSHELL_TELEMETRY_OPTOUT=1", "POWERSHELL_UPDATECHECK=Off", "DOTNET_NOLOGO=1",
                "DOTNET_CLI_TELEMETRY_OPTOUT=1"};
            std::string error;
            run.exit_code = run_child(child, env, error);
            if (run.exit_code < 0) return fail(3, error);
        }
        run.end_us = now_us();
        folder.append_invocation(run);
    } catch (const std::exception& failure) {
        return fail(3, failure.what());
    }
    return run.exit_code;
}
