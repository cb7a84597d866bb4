/*
 * Turns the state the console shows, and the action in flight or refused, into fixed texts for the
 * operator. Three functions choose by the state alone or with the action, refusal_reason chooses
 * by the action and the mode in the service's reply, and isolation_note fills in a time. Nothing
 * is kept between calls, so a caller asks again whenever the state changes.
 */
#include "console_words.h"

namespace vorn {

// Every state but WORKING returns inside the switch; WORKING breaks out of it and is worded by op.
// An op other than block or recovery, the empty default included, gets the text for removing the
// isolation.
QString next_step(Shown shown, const std::string& op) {
    switch (shown) {
        case Shown::CONNECTING:
            return QStringLiteral("Waiting for the first answer of VORNCore.");
        case Shown::ENABLED:
            return QStringLiteral("AI software runs unrestricted. The emergency stop isolates it at once.");
        case Shown::BLOCKED:
            return QStringLiteral("AI software is isolated. To lift it: 1. authorized recovery, 2. human reset.");
        case Shown::RECOVERY:
            return QStringLiteral("The isolation still holds. HUMAN RESET lifts it and lets AI software run.");
        case Shown::UNKNOWN:
            return QStringLiteral("VORNCore reports a mode this console does not know.");
        case Shown::OFFLINE:
            return QStringLiteral("VORNCore is not running or not reachable: nothing can be changed now.");
        case Shown::NOT_ANSWERING:
            return QStringLiteral("VORNCore is running but gave no status in time; it is asked again.");
        case Shown::WORKING:
            break;
    }
    if (op == "block") return QStringLiteral("VORNCore is isolating this machine from AI software...");
    if (op == "recovery") return QStringLiteral("VORNCore is beginning the authorized recovery...");
    return QStringLiteral("VORNCore is removing the isolation...");
}

StepTag recovery_step(Shown shown) {
    switch (shown) {
        case Shown::BLOCKED:
            return {true, QStringLiteral("STEP 1 OF 2")};
        case Shown::ENABLED:
            return {false, QStringLiteral("ONLY AFTER A STOP")};
        case Shown::RECOVERY:
            return {false, QStringLiteral("DONE")};
        // CONNECTING, OFFLINE, UNKNOWN, NOT_ANSWERING and WORKING give no mode in which this step
        // could be placed, so it is neither dimmed nor tagged.
        default:
            return {true, {}};
    }
}

StepTag reset_step(Shown shown) {
    switch (shown) {
        case Shown::RECOVERY:
            return {true, QStringLiteral("STEP 2 OF 2")};
        case Shown::BLOCKED:
            return {false, QStringLiteral("AFTER STEP 1")};
        case Shown::ENABLED:
            return {false, QStringLiteral("NOTHING TO RESET")};
        default:
            return {true, {}};
    }
}

QString refusal_reason(const std::string& op, const Json& reply) {
    // value() throws on anything but an object, so a reply of another kind leaves here with no
    // reason.
    if (!reply.is_object()) return {};
    // A missing mode becomes null, which equals none of the names below, so the result stays
    // empty.
    const Json mode = reply.value("mode", Json());
    if (op == "recovery") {
        if (mode == "ENABLED") return QStringLiteral("Recovery begins from BLOCKED; AI control is ENABLED, nothing is isolated.");
        if (mode == "RECOVERY") return QStringLiteral("Recovery has already begun; HUMAN RESET finishes it.");
    } else if (op == "reset") {
        if (mode == "BLOCKED") return QStringLiteral("Begin authorized recovery first.");
        if (mode == "ENABLED") return QStringLiteral("AI control is already ENABLED: there is nothing to reset.");
        if (mode == "RECOVERY") {
            return QStringLiteral("The firewall rules could not all be removed; the mode stays RECOVERY. Try again.");
        }
    }
    return {};
}

QString isolation_note(const QString& since) {
    if (since.isEmpty()) return QStringLiteral("Isolation active. Pressing again applies it anew.");
    return QStringLiteral("Isolation active since %1. Pressing again applies it anew.").arg(since);
}

}  // namespace vorn
