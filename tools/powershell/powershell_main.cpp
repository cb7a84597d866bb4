// The stand-in powershell.exe: one run of the simulated Windows PowerShell.
#include <cstdlib>
#include <optional>

#include "powershell.h"
#include "sim_platform.h"

// Passes control to exactly one of two paths, and either one's result becomes the process exit
// code.
int main(int argc, char** argv) {
    using namespace vorn::sim;
    const char* sim_dir = std::getenv("VORN_SIM_DIR");
    const std::vector<std::string> args = program_arguments(argc, argv);
    // Tested first because a host reads and answers on the streams itself, while run_powershell
    // returns its text for writing below.
    if (is_host_start(args)) {
        return serve_host(args, sim_dir ? std::optional<std::string>(sim_dir) : std::nullopt, stdin, stdout);
    }
    Outcome outcome = run_powershell(args,
                                     sim_dir ? std::optional<std::string>(sim_dir) : std::nullopt);
    write_bytes(stdout, outcome.out);
    write_bytes(stderr, outcome.err);
    return outcome.exit_code;
}
