#pragma once
// Event ids of the system log (the Windows Event Log, source "VORN") for what the service says
// about itself, apart from the audit trail's own (audit.h): an administrator's monitoring can
// alert on them.

#include <cstdint>

namespace vorn {

// A fault the service survives while enforcement goes on: a record or the mode not written.
inline constexpr std::uint32_t SURVIVED_FAULT_EVENT_ID = 110;
// The service could not start (the message says why); under the service control manager the
// service then stops with an error and is restarted by its recovery actions.
inline constexpr std::uint32_t START_FAILED_EVENT_ID = 111;
// Another program holds the service's port; the message names it. Enforcement goes on while the
// service tries the bind again every second.
inline constexpr std::uint32_t PORT_HELD_EVENT_ID = 112;

}  // namespace vorn
