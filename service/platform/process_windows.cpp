#include <windows.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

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

// CreateProcessW takes no program path of MAX_PATH characters or more (these programs declare no
// long path support, and it needs the machine's LongPathsEnabled too); said plainly, before any
// job or pipe is made, rather than as the system's "The filename or extension is too long".
void refuse_long_program(const std::wstring& wide_program, const std::string& program) {
    if (wide_program.size() < MAX_PATH) return;
    throw ProcessStartError("cannot start " + program + ": its path has " + std::to_string(wide_program.size()) +
                            " characters, and Windows starts programs only from paths shorter than " +
                            std::to_string(MAX_PATH) + "; move it to a shorter folder");
}

// Reads until the child closes its end (ERROR_BROKEN_PIPE) or the pipe fails.
std::string drain(HANDLE pipe) {
    std::string bytes;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
    return bytes;
}

// The attribute list that hands the child exactly the given handles (which must be
// inheritable) and no other inheritable handle of this process.
class HandleList {
public:
    explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
            list_ = nullptr;
            return;
        }
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            DeleteProcThreadAttributeList(list_);
            list_ = nullptr;
        }
    }
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;
    ~HandleList() {
        if (list_) DeleteProcThreadAttributeList(list_);
    }
    // Null when the list could not be built.
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<HANDLE> handles_;  // must outlive the list, which points at it
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A job that kills every process in it when its last handle closes: when a run ends, when the
// time limit kills it, and when this process ends in any way, so no PowerShell outlives the
// service (an orphaned rule change could otherwise land after the uninstaller removed the rules).
Handle kill_on_close_job(const std::string& program) {
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) fail_start("cannot create the job object for", program);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
        fail_start("cannot set the limits of the job object for", program);
    }
    return job;
}

// Handles are inherited by every child created while they are inheritable. The handle list
// already keeps each child to its own three, but pipe ends become inheritable only under this
// lock too, and are closed in this process before it is released, so no other child created
// without a list (by a library, say) holds a run's pipe open.
std::mutex spawn_mutex;

// The exit code of a child killed at the time limit.
constexpr UINT KILLED_AT_LIMIT = ERROR_TIMEOUT;

DWORD milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
}

// Counted by run_process, read by processes_ended.
std::atomic<std::uint64_t> ended_runs{0};

}  // namespace

ProcessOutput run_process(const std::string& program, const std::vector<std::string>& args,
                          std::optional<std::chrono::milliseconds> limit) {
    const auto deadline = std::chrono::steady_clock::now() +
                          limit.value_or(std::chrono::milliseconds::zero());
    std::wstring command_line = win32::widen(windows_command_line(program, args));
    // An absolute path is started as it is; a bare name is found by the normal search (the
    // caller's folder first, then the system folders and PATH), with ".exe" added when missing.
    const std::wstring wide_program = win32::widen(program);
    const bool absolute = std::filesystem::path(wide_program).is_absolute();
    refuse_long_program(wide_program, program);

    Handle job = kill_on_close_job(program);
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

        // Without the list every inheritable handle of the service would reach the child; a
        // child holding the listening socket keeps the port bound after the service ended.
        HandleList handles({null_input.get(), raw_out_write, raw_err_write});
        if (!handles.get()) fail_start("cannot build the handle list for", program);
        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = null_input.get();
        startup.StartupInfo.hStdOutput = raw_out_write;
        startup.StartupInfo.hStdError = raw_err_write;
        startup.lpAttributeList = handles.get();
        PROCESS_INFORMATION info{};
        // Suspended until it is in the job, so nothing it starts can escape the job.
        if (!CreateProcessW(absolute ? wide_program.c_str() : nullptr, command_line.data(), nullptr,
                            nullptr, TRUE,
                            CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                            nullptr, nullptr, &startup.StartupInfo, &info)) {
            fail_start("cannot start", program);
        }
        process.reset(info.hProcess);
        Handle thread(info.hThread);
        if (!AssignProcessToJobObject(job.get(), info.hProcess)) {
            const DWORD code = GetLastError();
            TerminateProcess(info.hProcess, KILLED_AT_LIMIT);
            SetLastError(code);
            fail_start("cannot put into its job object", program);
        }
        ResumeThread(thread.get());
    }

    ProcessOutput output;
    // Both pipes are read at once: a child that fills one while we wait on the other would
    // otherwise never finish.
    auto err_reader = std::async(std::launch::async, [&] { return drain(err_read.get()); });
    auto out_reader = std::async(std::launch::async, [&] { return drain(out_read.get()); });
    if (limit) {
        // The streams end when every process holding their write ends has exited; those are
        // all in the job, so killing the job ends the reads too.
        bool done = WaitForSingleObject(process.get(), milliseconds_until(deadline)) == WAIT_OBJECT_0;
        done = done && out_reader.wait_until(deadline) == std::future_status::ready &&
               err_reader.wait_until(deadline) == std::future_status::ready;
        if (!done) {
            TerminateJobObject(job.get(), KILLED_AT_LIMIT);
            output.timed_out = true;
        }
    }
    output.out = out_reader.get();
    output.err = err_reader.get();

    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    output.exit_code = static_cast<int>(code);
    ++ended_runs;
    return output;
}

std::string console_output_text(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::string(bytes);
    const UINT page = GetOEMCP();
    const int size = static_cast<int>(bytes.size());
    const int length = MultiByteToWideChar(page, 0, bytes.data(), size, nullptr, 0);
    if (length <= 0) return std::string(bytes);
    std::wstring text(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(page, 0, bytes.data(), size, text.data(), length);
    return win32::narrow(text);
}

std::uint64_t processes_ended() { return ended_runs.load(); }

struct ResidentProcess::Impl {
    Handle job;
    Handle process;
    Handle input;   // our end of its standard input
    Handle output;  // our end of its standard output
    DWORD pid = 0;
    std::thread error_drain;
};

ResidentProcess::ResidentProcess(const std::string& program, const std::vector<std::string>& args)
    : impl_(std::make_unique<Impl>()) {
    std::wstring command_line = win32::widen(windows_command_line(program, args));
    const std::wstring wide_program = win32::widen(program);
    const bool absolute = std::filesystem::path(wide_program).is_absolute();
    refuse_long_program(wide_program, program);
    impl_->job = kill_on_close_job(program);
    Handle err_read;
    {
        std::lock_guard lock(spawn_mutex);
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        HANDLE raw[6] = {};
        if (!CreatePipe(&raw[0], &raw[1], &inheritable, 0)) fail_start("cannot create the input pipe for", program);
        Handle in_read(raw[0]);
        impl_->input.reset(raw[1]);
        if (!CreatePipe(&raw[2], &raw[3], &inheritable, 0)) fail_start("cannot create the output pipe for", program);
        impl_->output.reset(raw[2]);
        Handle out_write(raw[3]);
        if (!CreatePipe(&raw[4], &raw[5], &inheritable, 0)) fail_start("cannot create the error pipe for", program);
        err_read.reset(raw[4]);
        Handle err_write(raw[5]);
        // Only the child's ends are handed down, and only to this child (the handle list).
        SetHandleInformation(raw[1], HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(raw[2], HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(raw[4], HANDLE_FLAG_INHERIT, 0);
        HandleList handles({raw[0], raw[3], raw[5]});
        if (!handles.get()) fail_start("cannot build the handle list for", program);
        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = raw[0];
        startup.StartupInfo.hStdOutput = raw[3];
        startup.StartupInfo.hStdError = raw[5];
        startup.lpAttributeList = handles.get();
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(absolute ? wide_program.c_str() : nullptr, command_line.data(), nullptr,
                            nullptr, TRUE,
                            CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
                            nullptr, nullptr, &startup.StartupInfo, &info)) {
            fail_start("cannot start", program);
        }
        impl_->process.reset(info.hProcess);
        impl_->pid = info.dwProcessId;
        Handle thread(info.hThread);
        if (!AssignProcessToJobObject(impl_->job.get(), info.hProcess)) {
            const DWORD code = GetLastError();
            TerminateProcess(info.hProcess, KILLED_AT_LIMIT);
            SetLastError(code);
            fail_start("cannot put into its job object", program);
        }
        ResumeThread(thread.get());
    }
    impl_->error_drain = std::thread([pipe = err_read.release()] {
        drain(pipe);
        CloseHandle(pipe);
    });
}

ResidentProcess::~ResidentProcess() {
    kill();
    WaitForSingleObject(impl_->process.get(), INFINITE);
    if (impl_->error_drain.joinable()) impl_->error_drain.join();
}

bool ResidentProcess::write(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
        if (!WriteFile(impl_->input.get(), bytes.data(), chunk, &written, nullptr) || written == 0) return false;
        bytes.remove_prefix(written);
    }
    return true;
}

std::size_t ResidentProcess::read(char* buffer, std::size_t size) {
    DWORD got = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
    if (!ReadFile(impl_->output.get(), buffer, chunk, &got, nullptr)) return 0;
    return got;
}

void ResidentProcess::kill() { TerminateJobObject(impl_->job.get(), KILLED_AT_LIMIT); }

long ResidentProcess::pid() const { return static_cast<long>(impl_->pid); }

void keep_from_children(std::intptr_t native_handle) {
    SetHandleInformation(reinterpret_cast<HANDLE>(native_handle), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace vorn
