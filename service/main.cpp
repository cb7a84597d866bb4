#include "data_dir.h"
#include "run_service.h"
#include "service_host.h"

int main() {
    // Under the Windows service control manager the body runs as the service VORN, which counts
    // as running once it has tried to bind its port, before the start sequence; elsewhere it
    // simply runs.
    return vorn::run_hosted([](const std::function<void()>& listening) {
        return vorn::run_service(vorn::data_directory(), listening);
    });
}
