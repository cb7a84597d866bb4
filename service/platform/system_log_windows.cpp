#include <windows.h>

#include "system_log.h"
#include "win32.h"

namespace vorn::platform {
namespace {

// ReportEventW refuses a string longer than this many characters.
constexpr std::size_t MAX_EVENT_CHARACTERS = 31839;

WORD event_type_of(SystemLogLevel level) {
    switch (level) {
        case SystemLogLevel::warning: return EVENTLOG_WARNING_TYPE;
        case SystemLogLevel::error: return EVENTLOG_ERROR_TYPE;
        case SystemLogLevel::information: break;
    }
    return EVENTLOG_INFORMATION_TYPE;
}

HANDLE event_source() {
    // Registered once for the life of the process; the installer registers the source "VORN" in
    // the Application log with a message file that shows the one string as it is. A handle of
    // null (registration failed) makes ReportEventW fail, which is ignored.
    static const HANDLE source = RegisterEventSourceW(nullptr, L"VORN");
    return source;
}

}  // namespace

void write_to_system_log(SystemLogLevel level, std::uint32_t event_id, const std::string& message) {
    std::wstring text = win32::widen(message);
    if (text.size() > MAX_EVENT_CHARACTERS) text.resize(MAX_EVENT_CHARACTERS);
    LPCWSTR strings[] = {text.c_str()};
    ReportEventW(event_source(), event_type_of(level), 0, event_id, nullptr, 1, 0, strings, nullptr);
}

}  // namespace vorn::platform
