#pragma once
// What the main screen says around the status line, so that an operator under stress always
// knows what the mode means and what comes next: the one line under the status, the step tag
// of the recovery and reset buttons, why a refused action was refused, and the note of the
// emergency stop while the isolation holds. Pure functions; any thread.

#include <QString>
#include <string>

#include "json_text.h"

namespace vorn {

// What the status line shows.
enum class Shown { CONNECTING, ENABLED, BLOCKED, RECOVERY, UNKNOWN, OFFLINE, NOT_ANSWERING, WORKING };

// The line under the status; for WORKING, `op` is the action in flight.
QString next_step(Shown shown, const std::string& op = {});

// How recovery and reset stand in the shown mode: the step that comes next, one that is done or
// not yet due, or nothing known (offline, connecting). The buttons stay live in every mode, as
// the service decides; a step that does not apply is drawn dimmed with its tag.
struct StepTag {
    bool applies = true;
    QString tag;  // small capitals at the button's right end; empty for none
};
StepTag recovery_step(Shown shown);
StepTag reset_step(Shown shown);

// The second line of "Operation denied" for a refusal without a message of its own: why the
// service refused `op` in the mode its reply gives. Empty when the reply names no known mode.
QString refusal_reason(const std::string& op, const Json& reply);

// The emergency stop's explanation line while BLOCKED, with the local time the isolation began
// (empty when not known).
QString isolation_note(const QString& since);

}  // namespace vorn
