/*
 * Takes the listening address exclusively, compares the account in this process's token with
 * LocalSystem, and ends another process by its id.
 */
#include <winsock2.h>
#include <windows.h>

#include <vector>

#include "listen_socket.h"
#include "win32.h"

namespace vorn {

std::error_code claim_address(std::uintptr_t socket) {
    const BOOL yes = TRUE;
    if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&yes), sizeof yes) != 0) {
        return {::WSAGetLastError(), std::system_category()};
    }
    return {};
}

bool may_end_port_holders() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
    const win32::Handle token(raw);
    // The SID's length varies, so the first call, given no buffer, only reports the size to
    // allocate.
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return false;
    return ::IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, WinLocalSystemSid);
}

bool end_port_holder(std::uint32_t pid) {
    if (pid == 0 || pid == ::GetCurrentProcessId()) return false;
    // SYNCHRONIZE is what permits the wait below.
    HANDLE raw = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    if (!raw) return false;
    const win32::Handle process(raw);
    // TerminateProcess returns before the process is gone; only the signalled handle shows that it
    // has ended.
    return ::TerminateProcess(process.get(), 1) &&
           ::WaitForSingleObject(process.get(), 1000) == WAIT_OBJECT_0;
}

}  // namespace vorn
