#include <windows.h>

#include <memory>
#include <mutex>
#include <thread>

#include "command_line.h"
#include "process.h"
#include "win32.h"

namespace vorn {
namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const {
        if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;

[[noreturn]] void fail_start(const std::string& what, const std::string& program) {
    const DWORD code = GetLastError();
    throw ProcessStartError(what + " " + program + ": " + win32::system_message(code));
}

// Reads until the child closes its end (ERROR_BROKEN_PIPE) or the pipe fails.
std::string drain(HANDLE pipe) {
    std::string bytes;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
    return bytes;
}

// Handles are inherited by every child created while they are inheritable, so two runs started
// at once would each hold the other's pipe ends open and neither would see its end of output.
// Pipe ends become inheritable only under this lock, and are closed in this process before it
// is released.
std::mutex spawn_mutex;

}  // namespace

ProcessOutput run_process(const std::string& program, const std::vector<std::string>& args) {
    std::wstring command_line = win32::widen(windows_command_line(program, args));

    Handle out_read, err_read, process;
    {
        std::lock_guard lock(spawn_mutex);
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        HANDLE raw_out_read = nullptr, raw_out_write = nullptr;
        HANDLE raw_err_read = nullptr, raw_err_write = nullptr;
        if (!CreatePipe(&raw_out_read, &raw_out_write, &inheritable, 0)) {
            fail_start("cannot create the output pipe for", program);
        }
        out_read.reset(raw_out_read);
        Handle out_write(raw_out_write);
        if (!CreatePipe(&raw_err_read, &raw_err_write, &inheritable, 0)) {
            fail_start("cannot create the error pipe for", program);
        }
        err_read.reset(raw_err_read);
        Handle err_write(raw_err_write);
        // Only the child's ends are handed down.
        SetHandleInformation(raw_out_read, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(raw_err_read, HANDLE_FLAG_INHERIT, 0);
        Handle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &inheritable, OPEN_EXISTING, 0, nullptr));
        if (null_input.get() == INVALID_HANDLE_VALUE) fail_start("cannot open NUL for", program);

        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = null_input.get();
        startup.hStdOutput = raw_out_write;
        startup.hStdError = raw_err_write;
        PROCESS_INFORMATION info{};
        // No application name: the program is found by the normal search (the caller's folder
        // first, then the system folders and PATH), and ".exe" is added when missing.
        if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                            nullptr, nullptr, &startup, &info)) {
            fail_start("cannot start", program);
        }
        CloseHandle(info.hThread);
        process.reset(info.hProcess);
    }

    ProcessOutput output;
    // Both pipes are read at once: a child that fills one while we wait on the other would
    // otherwise never finish.
    std::thread err_reader([&] { output.err = drain(err_read.get()); });
    output.out = drain(out_read.get());
    err_reader.join();

    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    output.exit_code = static_cast<int>(code);
    return output;
}

}  // namespace vorn
