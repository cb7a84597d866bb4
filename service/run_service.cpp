#include "run_service.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "core.h"
#include "port_holders.h"
#include "runner.h"
#include "service.h"
#include "service_events.h"
#include "system_log.h"

namespace vorn {

int run_service(const std::filesystem::path& data_dir, const std::function<void()>& listening) {
    try {
        // The port before any PowerShell run: status is answered while the start sequence
        // runs, and a program holding the port keeps nothing from being enforced.
        Core core(data_dir, Core::Start::later);
        H handler(core);
        S server(handler);
        server.bind_when_free(PortHolders(core));
        // Warm before the start sequence needs them: its rules then wait for one start at most.
        start_powershell_hosts();
        listening();
        std::exception_ptr start_failure;
        std::jthread starting([&] {
            try {
                core.start();
            } catch (...) {
                start_failure = std::current_exception();
                server.stop();
            }
        });
        server.serve_forever();
        starting.join();
        if (start_failure) std::rethrow_exception(start_failure);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vorn-service: %s\n", error.what());
        write_system_log(SystemLogLevel::error, START_FAILED_EVENT_ID,
                         std::string("the service could not start: ") + error.what());
        // The message is written by the log's own thread: give it a moment before the end.
        flush_system_log(std::chrono::seconds(2));
        return 1;
    }
    return 0;
}

}  // namespace vorn
