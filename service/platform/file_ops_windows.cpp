#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "file_ops.h"
#include "win32.h"

namespace vorn {
namespace {

using win32::throw_last_error;

struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle != INVALID_HANDLE_VALUE && handle != nullptr) CloseHandle(handle);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

Handle open_file(const std::filesystem::path& path, DWORD access, DWORD share, DWORD disposition,
                 SECURITY_ATTRIBUTES* security = nullptr) {
    HANDLE handle = CreateFileW(path.c_str(), access, share, security, disposition,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throw_last_error("open", path);
    return Handle(handle);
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

std::filesystem::path temporary_beside(const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path temp = path;
    temp += L"." + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter) +
            L".tmp";
    return temp;
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
    Handle file = open_file(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            OPEN_EXISTING);
    std::string out;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) throw_last_error("read", path);
        if (got == 0) return out;
        out.append(buffer, got);
    }
}

void replace_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
    const std::filesystem::path temp = temporary_beside(path);
    {
        Handle file = open_file(temp, GENERIC_WRITE, 0, CREATE_NEW);
        try {
            write_all(file.get(), temp, bytes);
            if (!FlushFileBuffers(file.get())) throw_last_error("flush", temp);
        } catch (...) {
            file.reset();
            DeleteFileW(temp.c_str());
            throw;
        }
    }
    if (!MoveFileExW(temp.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD code = GetLastError();
        DeleteFileW(temp.c_str());
        throw std::runtime_error(win32::error_text("replace", path, code));
    }
}

void create_private_file(const std::filesystem::path& path, std::string_view bytes) {
    const win32::SecurityDescriptor descriptor = win32::private_security_descriptor();
    SECURITY_ATTRIBUTES security{sizeof security, descriptor.get(), FALSE};

    Handle file = open_file(path, GENERIC_WRITE, 0, CREATE_NEW, &security);
    try {
        write_all(file.get(), path, bytes);
        if (!FlushFileBuffers(file.get())) throw_last_error("flush", path);
    } catch (...) {
        // A half-written file would be taken for a complete one on the next start.
        file.reset();
        DeleteFileW(path.c_str());
        throw;
    }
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
