#include <windows.h>

#include <memory>
#include <thread>

#include "service_listener.h"

namespace vorn {
namespace {

struct ServiceCloser {
    void operator()(SC_HANDLE handle) const { ::CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceCloser>;

// The process of the service VORN as the service control manager knows it: 0 while the service
// is stopped or not installed. The service's default access list lets every interactive and
// service account query its status.
std::uint32_t service_process() {
    const ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return 0;
    const ServiceHandle service(::OpenServiceW(manager.get(), L"VORN", SERVICE_QUERY_STATUS));
    if (!service) return 0;
    SERVICE_STATUS_PROCESS status{};
    DWORD size = 0;
    if (!::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                                reinterpret_cast<BYTE*>(&status), sizeof status, &size)) {
        return 0;
    }
    return status.dwCurrentState == SERVICE_STOPPED ? 0 : status.dwProcessId;
}

}  // namespace

ListenerCheck check_listener_process(const SocketProcess& process) {
    const std::uint32_t service = service_process();
    if (service != 0 && process.pid == service) {
        return {ListenerCheck::Verdict::SERVICE, "pid " + std::to_string(process.pid), ""};
    }
    // Named for the operator; a process whose account cannot be read is named by its pid.
    const std::optional<SocketOwner> owner = owner_of_socket_process(process.pid, process.created);
    std::string holder = owner ? owner->account : "pid " + std::to_string(process.pid);
    holder += service == 0 ? " (the VORN service is not running)"
                           : " (the VORN service is pid " + std::to_string(service) + ")";
    return {ListenerCheck::Verdict::STRANGER, holder, ""};
}

ListenerCheck check_listener(const TcpEndpoint& server, const TcpEndpoint& client,
                             std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::optional<SocketProcess> process;
    while (!(process = connection_process(server, client))) {
        if (std::chrono::steady_clock::now() >= deadline) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return check_listener_process(*process);
}

bool connection_served_by(std::uint32_t pid, const TcpEndpoint& server, const TcpEndpoint& client) {
    const std::optional<SocketProcess> process = connection_process(server, client);
    return process && process->pid == pid;
}

}  // namespace vorn
