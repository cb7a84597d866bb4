#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "audit.h"
#include "service_events.h"
#include "system_log.h"
#include "win32.h"

namespace vorn {
namespace {

std::filesystem::path service_program() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::filesystem::path(std::wstring(path, length)).parent_path().parent_path().parent_path() /
           L"service" / L"vorn-service.exe";
}

// What Event Viewer shows for an event of the source: the message of its id in the program the
// source names, with the one string the service handed over put in.
std::wstring shown(HMODULE program, DWORD id, const std::wstring& text) {
    const DWORD_PTR arguments[] = {reinterpret_cast<DWORD_PTR>(text.c_str())};
    wchar_t* message = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY,
        program, id, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&message), 0,
        reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(arguments)));
    if (length == 0) return {};
    std::wstring result(message, length);
    LocalFree(message);
    return result;
}

// Every id the service writes has a message in the service program's own table, and each one
// shows the record it was given whole, after a sentence of its own.
TEST(MessageTable, HoldsEveryIdTheServiceWritesAndShowsTheRecord) {
    const auto program_path = service_program();
    std::unique_ptr<std::remove_pointer_t<HMODULE>, decltype(&FreeLibrary)> program(
        LoadLibraryExW(program_path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE),
        &FreeLibrary);
    ASSERT_TRUE(program) << "cannot load " << program_path.string();

    std::set<std::uint32_t> ids(SERVICE_EVENT_IDS.begin(), SERVICE_EVENT_IDS.end());
    for (const std::uint32_t id : audit_event_ids()) ids.insert(id);
    ids.insert(SYSTEM_LOG_DROPPED_EVENT_ID);
    ASSERT_GE(ids.size(), 20u);
    const std::wstring record =
        L"{\"ts\": \"2026-01-01T00:00:00.000000+00:00\", \"event\": \"BLOCK\", \"detail\": {\"path\": \"C:\\\\50% off\\\\a.exe\"}}";
    std::set<std::wstring> sentences;
    for (const std::uint32_t id : ids) {
        const std::wstring text = shown(program.get(), id, record);
        ASSERT_FALSE(text.empty()) << "no message for event id " << id << ": "
                                   << win32::system_message(GetLastError());
        const std::size_t at = text.find(record);
        ASSERT_NE(at, std::wstring::npos) << "event id " << id << " shows " << win32::narrow(text);
        EXPECT_GT(at, 0u) << "event id " << id << " has no sentence of its own";
        sentences.insert(text.substr(0, at));
    }
    EXPECT_EQ(sentences.size(), ids.size()) << "two ids share a message";
}

}  // namespace
}  // namespace vorn
