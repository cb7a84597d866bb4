#include <windows.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "crypto.h"
#include "file_ops.h"
#include "win32.h"

namespace vorn {
namespace {

using win32::throw_last_error;

using win32::Handle;

// FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than what it points to; an existing
// one is then refused, so nothing is ever read or written through a link. A failure names
// `reported`: the file the caller is after, not a temporary name.
Handle open_file(const std::filesystem::path& path, DWORD access, DWORD share, DWORD disposition,
                 SECURITY_ATTRIBUTES* security = nullptr, const std::filesystem::path& reported = {}) {
    const std::filesystem::path& named = reported.empty() ? path : reported;
    HANDLE handle = CreateFileW(path.c_str(), access, share, security, disposition,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throw_last_error("open", named);
    Handle file(handle);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) throw_last_error("open", named);
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        throw std::runtime_error("open " + win32::narrow(named.native()) +
                                 ": a link (reparse point), which is never followed");
    }
    return file;
}

// WriteFile takes a DWORD count; anything larger goes in several calls.
void write_all(HANDLE file, const std::filesystem::path& path, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), size, &written, nullptr)) throw_last_error("write", path);
        bytes.remove_prefix(written);
    }
}

// A name nobody can guess beforehand, so nobody can occupy it first.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
    static constexpr wchar_t HEX[] = L"0123456789abcdef";
    std::wstring suffix = L".";
    for (const char byte : crypto::random_bytes(12)) {
        const auto value = static_cast<unsigned char>(byte);
        suffix += {HEX[value >> 4], HEX[value & 0xF]};
    }
    std::filesystem::path temp = path;
    temp += suffix + L".tmp";
    return temp;
}

// A new temporary file beside `path` with the bytes, flushed as asked; created exclusively.
std::filesystem::path prepared_temporary(const std::filesystem::path& path, std::string_view bytes,
                                         SECURITY_ATTRIBUTES* security = nullptr,
                                         Flush flush = Flush::to_disk) {
    const std::filesystem::path temp = temporary_beside(path);
    Handle file = open_file(temp, GENERIC_WRITE, 0, CREATE_NEW, security, path);
    try {
        write_all(file.get(), temp, bytes);
        if (flush == Flush::to_disk && !FlushFileBuffers(file.get())) throw_last_error("flush", temp);
    } catch (...) {
        file.reset();
        DeleteFileW(temp.c_str());
        throw;
    }
    return temp;
}

// Virus scanners, backup agents and the indexer open fresh files for a moment without delete
// sharing; a move meeting such a handle fails with one of these and succeeds a little later.
bool passing_failure(DWORD code) {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
           code == ERROR_LOCK_VIOLATION;
}

// The waits between attempts: about 600 ms in all, then the failure stands.
constexpr std::chrono::milliseconds MOVE_RETRY_WAITS[] = {
    std::chrono::milliseconds(10),  std::chrono::milliseconds(20),  std::chrono::milliseconds(40),
    std::chrono::milliseconds(80),  std::chrono::milliseconds(150), std::chrono::milliseconds(300)};

// Moves the temporary file to `path`; on failure it is removed and the error names `operation`.
void move_into_place(const std::filesystem::path& temp, const std::filesystem::path& path,
                     DWORD flags, std::string_view operation, Flush flush = Flush::to_disk) {
    if (flush == Flush::to_disk) flags |= MOVEFILE_WRITE_THROUGH;
    for (std::size_t attempt = 0;; ++attempt) {
        if (MoveFileExW(temp.c_str(), path.c_str(), flags)) return;
        const DWORD code = GetLastError();
        if (!passing_failure(code) || attempt == std::size(MOVE_RETRY_WAITS)) {
            DeleteFileW(temp.c_str());
            throw std::runtime_error(win32::error_text(operation, path, code));
        }
        std::this_thread::sleep_for(MOVE_RETRY_WAITS[attempt]);
    }
}

}  // namespace

std::string read_file(const std::filesystem::path& path, std::size_t limit) {
    Handle file = open_file(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            OPEN_EXISTING);
    std::string out;
    char buffer[65536];
    for (;;) {
        // One byte past the limit is enough to know the file is too long.
        const std::size_t room = limit - out.size();
        const DWORD wanted = static_cast<DWORD>(room >= sizeof buffer ? sizeof buffer : room + 1);
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer, wanted, &got, nullptr)) throw_last_error("read", path);
        if (got == 0) return out;
        out.append(buffer, got);
        if (out.size() > limit) {
            throw std::runtime_error("read " + win32::narrow(path.native()) + ": more than " +
                                     std::to_string(limit) + " bytes");
        }
    }
}

void replace_file_atomically(const std::filesystem::path& path, std::string_view bytes, Flush flush) {
    // A link at the name is replaced itself; the move never writes through it.
    move_into_place(prepared_temporary(path, bytes, nullptr, flush), path, MOVEFILE_REPLACE_EXISTING,
                    "replace", flush);
}

void create_private_file(const std::filesystem::path& path, std::string_view bytes) {
    const win32::SecurityDescriptor descriptor = win32::private_security_descriptor();
    SECURITY_ATTRIBUTES security{sizeof security, descriptor.get(), FALSE};
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the name exists: a key is never
    // replaced, and it appears with its whole content or not at all.
    move_into_place(prepared_temporary(path, bytes, &security), path, 0, "open");
}

void append_to_file(const std::filesystem::path& path, std::string_view bytes) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the current end of the file
    // in one step, so lines from other threads and processes never interleave.
    Handle file = open_file(path, FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS);
    if (bytes.size() > MAXDWORD) throw std::runtime_error("append " + win32::narrow(path.native()) +
                                                          ": too many bytes for one write");
    // Windows itself makes each such write atomic; wine does not, and the lock keeps this
    // process's threads apart there too.
    static std::mutex one_append_at_a_time;
    std::lock_guard lock(one_append_at_a_time);
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
        throw_last_error("append", path);
    }
    if (written != bytes.size()) {
        throw std::runtime_error("append " + win32::narrow(path.native()) + ": short write");
    }
}

}  // namespace vorn
