/*
 * Supplies the simulation's system services with the Win32 API. Paths, arguments and system
 * messages are UTF-16 on that side and pass through _utf8 before they reach the portable code.
 * Failed locks, replacements and command line splits become SimError through _windows_error, which
 * gets the error code as a value because later API calls can overwrite it. Stream functions switch
 * to binary mode before they move any bytes.
 */
#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <memory>

#include "sim_platform.h"
#include "sim_state.h"

namespace vorn::sim {
namespace {

// Converts in two calls: the first measures, the second fills. Since the size is passed
// explicitly, no terminator is counted; a single U+00E9 gives a length of 2. Empty text returns
// early because the API treats a size of 0 as an error.
std::string _utf8(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int size = static_cast<int>(wide.size());
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, out.data(), length, nullptr, nullptr);
    return out;
}

SimError _windows_error(const std::string& context, DWORD code) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, hence
    // the cast and the LocalFree. IGNORE_INSERTS is needed because no values are passed for
    // placeholders in the message.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = length && text ? std::wstring(text, length) : L"error " + std::to_wstring(code);
    if (text) LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) message.pop_back();
    return SimError(context + ": " + _utf8(message));
}

std::string _text(const std::filesystem::path& path) { return _utf8(path.native()); }

}  // namespace

StateLock::StateLock(const std::filesystem::path& lock_file) {
    // Full sharing lets other processes open the file while it is locked, so they wait in
    // LockFileEx instead of failing here with a sharing violation.
    HANDLE file = CreateFileW(lock_file.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw _windows_error("cannot open " + _text(lock_file), GetLastError());
    }
    // A lock on the whole range, held per handle: other processes and other handles of this
    // process wait for it alike.
    OVERLAPPED whole{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        // The destructor does not run when the constructor throws, so the handle is closed here,
        // after the code is read.
        const DWORD code = GetLastError();
        CloseHandle(file);
        throw _windows_error("cannot lock " + _text(lock_file), code);
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
}

StateLock::~StateLock() {
    HANDLE file = reinterpret_cast<HANDLE>(handle_);
    OVERLAPPED whole{};
    // Must name the same offset and length as the lock. Unlocking before the close matters, as
    // Windows may release the locks of a closed handle only some time later.
    UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(file);
}

void replace_file(const std::filesystem::path& source, const std::filesystem::path& target) {
    // Without REPLACE_EXISTING the move fails once the target exists. WRITE_THROUGH returns only
    // after the move has reached the disk.
    if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        throw _windows_error("cannot replace " + _text(target), GetLastError());
    }
}

std::vector<std::string> program_arguments(int, char**) {
    // The CRT's argv is in the ANSI code page; split the UTF-16 command line with the system's
    // own rules instead, so every character arrives as it was sent.
    int count = 0;
    wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!words) throw _windows_error("cannot split the command line", GetLastError());
    std::unique_ptr<wchar_t*, decltype(&LocalFree)> owner(words, &LocalFree);
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) args.push_back(_utf8(words[i]));
    return args;
}

std::string to_console_code_page(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int size = static_cast<int>(utf8.size());
    // The way from UTF-8 to the OEM code page leads through UTF-16. Characters the code page lacks
    // come out as a similar character or the system's default one.
    const int wide_length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), wide_length);
    const int length = WideCharToMultiByte(CP_OEMCP, 0, wide.data(), wide_length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_OEMCP, 0, wide.data(), wide_length, out.data(), length, nullptr, nullptr);
    return out;
}

void write_bytes(std::FILE* stream, std::string_view bytes) {
    // Text mode would turn every LF into CR LF a second time.
    _setmode(_fileno(stream), _O_BINARY);
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

bool read_bytes(std::FILE* stream, std::string& bytes, std::size_t count) {
    _setmode(_fileno(stream), _O_BINARY);
    // The string has `count` bytes even when the result is false, with only its front part read,
    // so its content counts only on true. A count of 0 succeeds.
    bytes.resize(count);
    return std::fread(bytes.data(), 1, count, stream) == count;
}

long current_pid() { return static_cast<long>(GetCurrentProcessId()); }

}  // namespace vorn::sim
