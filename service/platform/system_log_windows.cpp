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

std::wstring event_log_text(const std::string& message) {
    std::wstring text = win32::widen(message);
    if (text.size() > MAX_EVENT_CHARACTERS) {
        // Half a pair would be shown as a replacement character, or refused.
        const bool splits_a_pair = IS_HIGH_SURROGATE(text[MAX_EVENT_CHARACTERS - 1]);
        text.resize(MAX_EVENT_CHARACTERS - (splits_a_pair ? 1 : 0));
    }
    return text;
}

void write_to_system_log(SystemLogLevel level, std::uint32_t event_id, const std::string& message) {
    const std::wstring text = event_log_text(message);
    LPCWSTR strings[] = {text.c_str()};
    ReportEventW(event_source(), event_type_of(level), 0, event_id, nullptr, 1, 0, strings, nullptr);
}

}  // namespace vorn::platform
