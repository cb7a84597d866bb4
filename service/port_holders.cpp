/*
 * Reacts to a failed bind of the service's port: looks up the processes listening there, reports
 * them on the first call only, then tries to end those it may. The lookup runs anew on each call,
 * so a holder that appears later is still found, though only its ending is recorded.
 */
#include "port_holders.h"

#include "connection_table.h"
#include "listen_socket.h"
#include "service.h"
#include "service_events.h"
#include "system_log.h"

namespace vorn {
namespace {

Json described(const ListeningProcess& holder) {
    return Json{{"pid", holder.pid ? Json(*holder.pid) : Json()},
                {"program", holder.image},
                {"account", holder.owner.account}};
}

}  // namespace

bool PortHolders::operator()(const std::error_code& error) {
    const std::vector<ListeningProcess> holders = loopback_listeners(PORT);
    if (!named_) {
        // Never reset, so repeated bind attempts do not fill the audit trail and the system log.
        named_ = true;
        Json named = Json::array();
        std::string text;
        for (const ListeningProcess& holder : holders) {
            named.push_back(described(holder));
            // Two holders read like "pid 12 a.exe as X; pid unknown (program unknown) as Y".
            text += (text.empty() ? "" : "; ") + std::string("pid ") +
                    (holder.pid ? std::to_string(*holder.pid) : "unknown") + " " +
                    (holder.image.empty() ? "(program unknown)" : holder.image) + " as " +
                    holder.owner.account;
        }
        audit("PORT_HELD", Json{{"error", error.message()}, {"holders", named}});
        write_system_log(SystemLogLevel::error, PORT_HELD_EVENT_ID,
                         "127.0.0.1:" + std::to_string(PORT) + " cannot be bound (" + error.message() +
                             "); held by " + (text.empty() ? "a program the system does not name" : text) +
                             ". Enforcement goes on; the bind is tried again every second.");
    }
    if (!may_end_port_holders()) return false;
    bool ended = false;
    for (const ListeningProcess& holder : holders) {
        // The order matters: a privileged holder, or one without a pid, is passed over before
        // end_port_holder is called.
        if (holder.owner.privileged || !holder.pid || !end_port_holder(*holder.pid)) continue;
        ended = true;
        audit("PORT_HOLDER_ENDED", described(holder));
    }
    return ended;
}

void PortHolders::audit(const char* event, const Json& detail) {
    try {
        core_.audit(event, detail);
    } catch (const AuditWriteError&) {
        // Reported by Core::audit; the port matters more than its record.
    }
}

}  // namespace vorn
