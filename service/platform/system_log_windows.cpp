#include <windows.h>
#include <sddl.h>

#include <memory>
#include <optional>
#include <string>

#include "json_text.h"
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

// The account of a record's detail: the last word of "pid 4242 S-1-5-21-...", when it is a SID.
std::optional<std::string> account_of(const std::string& message) {
    const auto record = parse_json(message);
    if (!record || !record->is_object()) return std::nullopt;
    const auto detail = record->find("detail");
    if (detail == record->end() || !detail->is_object()) return std::nullopt;
    const auto account = detail->find("account");
    if (account == detail->end() || !account->is_string()) return std::nullopt;
    const std::string& text = account->get_ref<const std::string&>();
    const std::string sid = text.substr(text.rfind(' ') + 1);
    PSID parsed = nullptr;
    if (!sid.starts_with("S-1-") || !ConvertStringSidToSidA(sid.c_str(), &parsed)) return std::nullopt;
    LocalFree(parsed);
    return sid;
}

}  // namespace

std::string event_log_user(const std::string& message) {
    if (auto caller = account_of(message)) return *caller;
    static const std::string own = [] {
        try {
            return win32::own_sid_text();
        } catch (const std::exception&) {
            return std::string();  // no user at all rather than none that is right
        }
    }();
    return own;
}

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
    PSID user = nullptr;
    if (const std::string sid = event_log_user(message); !sid.empty()) ConvertStringSidToSidA(sid.c_str(), &user);
    const std::unique_ptr<void, win32::LocalFreer> user_owner(user);
    ReportEventW(event_source(), event_type_of(level), 0, event_id, user, 1, 0, strings, nullptr);
}

}  // namespace vorn::platform
