#pragma once
// Whether a connected socket holds bytes its reader has not taken yet: ioctl FIONREAD on POSIX
// (unread_bytes_posix.cpp), ioctlsocket FIONREAD on Windows (unread_bytes_windows.cpp). A
// connection whose client has sent its request line but whose line the service has not read
// yet must not be mistaken for an idle one. Safe from any thread; a socket closed meanwhile
// gives an answer about nothing, never a failure.

#include <cstdint>

namespace vorn {

bool has_unread_bytes(std::uintptr_t socket);

}  // namespace vorn
