#pragma once
// Event ids of the system log (the Windows Event Log, source "VORN") for what the service says
// about itself, apart from the audit trail's own (audit.h): an administrator's monitoring can
// alert on them.

#include <array>
#include <cstdint>

namespace vorn {

// A fault the service survives while enforcement goes on: a record or the mode not written.
inline constexpr std::uint32_t SURVIVED_FAULT_EVENT_ID = 110;
// The service could not start (the message says why); under the service control manager the
// service then stops with an error and is restarted by its recovery actions.
inline constexpr std::uint32_t START_FAILED_EVENT_ID = 111;
// The service could not set its own restart-on-failure actions or quote its own path (Windows
// service host).
inline constexpr std::uint32_t RESTART_ACTIONS_NOT_SET_EVENT_ID = 112;
// Another program holds the service's port; the message names it. Enforcement goes on while the
// service tries the bind again every second.
inline constexpr std::uint32_t PORT_HELD_EVENT_ID = 113;
// A start that made no progress and was given up (Windows service host).
inline constexpr std::uint32_t START_HUNG_EVENT_ID = 200;

// Every id above; each has its message in the Event Log source's message table
// (platform/event_messages.mc), as do the audit trail's (audit_event_ids()).
inline constexpr std::array<std::uint32_t, 5> SERVICE_EVENT_IDS = {
    SURVIVED_FAULT_EVENT_ID, START_FAILED_EVENT_ID, RESTART_ACTIONS_NOT_SET_EVENT_ID, PORT_HELD_EVENT_ID,
    START_HUNG_EVENT_ID};

}  // namespace vorn
