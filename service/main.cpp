#include <cstdio>
#include <exception>

#include "core.h"
#include "data_dir.h"
#include "service.h"
#include "service_host.h"

int main() {
    // Under the Windows service control manager the body runs as the service VORN, which counts
    // as running once the port is bound; elsewhere it simply runs.
    return vorn::run_hosted([](const std::function<void()>& listening) {
        try {
            vorn::Core core(vorn::data_directory());
            vorn::H handler(core);
            vorn::S server(handler);
            server.bind();
            listening();
            server.serve_forever();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "vorn-service: %s\n", error.what());
            return 1;
        }
        return 0;
    });
}
