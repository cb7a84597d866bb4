#include <windows.h>

#include <fstream>
#include <sstream>

#include "config_file.h"

namespace vorn {
namespace {

std::string message_of(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring wide = length > 0 ? std::wstring(text, length) : L"error " + std::to_wstring(code);
    if (text != nullptr) ::LocalFree(text);
    while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L'.')) wide.pop_back();
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
    return out;
}

// Writes `bytes` to a new or emptied file; the error code of the first failure, or 0.
DWORD write_file(const std::filesystem::path& path, DWORD disposition, const std::string& bytes) {
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return ::GetLastError();
    DWORD written = 0;
    const BOOL ok = ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size() && ::FlushFileBuffers(file);
    const DWORD error = ok ? 0 : ::GetLastError();
    ::CloseHandle(file);
    return error;
}

}  // namespace

std::optional<std::string> replace_keeping_owner(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::path temp = file;
    temp += L".saving";
    DWORD error = write_file(temp, CREATE_ALWAYS, bytes);
    if (error == 0) {
        // ReplaceFileW gives the new content the old file's owner, security descriptor and
        // attributes; a file that does not exist yet is simply moved into place.
        const bool exists = ::GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES;
        const BOOL replaced = exists ? ::ReplaceFileW(file.c_str(), temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                                                      nullptr, nullptr)
                                     : ::MoveFileExW(temp.c_str(), file.c_str(), MOVEFILE_WRITE_THROUGH);
        if (replaced) return std::nullopt;
        error = ::GetLastError();
        ::DeleteFileW(temp.c_str());
    }
    // The folder takes no new file: rewriting the old one in place keeps owner and permissions.
    const DWORD in_place = write_file(file, TRUNCATE_EXISTING, bytes);
    if (in_place == 0) return std::nullopt;
    return "Cannot save " + file.string() + ": " + message_of(in_place) + " (a new file beside it: " + message_of(error) +
           "). Run the console as an administrator, or have one give this account write access to the file.";
}

std::optional<std::filesystem::path> keep_aside(const std::filesystem::path& file, std::string& error) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in) {
        error = "Cannot read " + file.string() + ".";
        return std::nullopt;
    }
    DWORD last = 0;
    for (int n = 0; n < 100; ++n) {
        std::filesystem::path copy = file;
        copy += n == 0 ? std::wstring(L".damaged") : L".damaged-" + std::to_wstring(n + 1);
        last = write_file(copy, CREATE_NEW, content.str());
        if (last == ERROR_FILE_EXISTS) continue;
        if (last == 0) return copy;
        break;
    }
    error = "Cannot keep a copy of " + file.string() + " beside it: " + message_of(last) + ".";
    return std::nullopt;
}

}  // namespace vorn
