#include <cstdio>
#include <exception>

#include "core.h"
#include "data_dir.h"
#include "service.h"

int main() {
    try {
        vorn::Core core(vorn::data_directory());
        vorn::H handler(core);
        vorn::S server(handler);
        server.bind();
        server.serve_forever();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vorn-service: %s\n", error.what());
        return 1;
    }
    return 0;
}
