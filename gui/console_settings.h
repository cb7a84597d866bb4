#pragma once
// Fixed settings of the operator console: where the service listens, how long a request may wait,
// the palette of the main screen, the data directory and the maker's web address.
// Everything here is constant or computed once; safe to read from any thread.

#include <QColor>
#include <filesystem>

namespace vorn {

inline constexpr const char* HOST = "127.0.0.1";
inline constexpr unsigned short PORT = 8765;
inline constexpr double STATUS_TIMEOUT = 2;   // seconds, status requests
inline constexpr double ACTION_TIMEOUT = 15;  // seconds, block, recovery and reset

// Palette of the main screen.
inline const QColor BG{0x08, 0x0d, 0x13};
inline const QColor TEXT{0xf4, 0xf7, 0xfb};
inline const QColor MUTED{0x82, 0x90, 0xa3};
inline const QColor BLUE{0x68, 0xa8, 0xff};
inline const QColor RED{0xe2, 0x38, 0x3f};
inline const QColor RED_DARK{0xa9, 0x1f, 0x26};

// Status line colours.
inline const QColor STATUS_BG{0x0d, 0x19, 0x18};
inline const QColor AMBER{0xff, 0xb0, 0x20};
inline const QColor GREEN{0x20, 0xc9, 0x97};
inline const QColor STATUS_RED{0xff, 0x4d, 0x4f};
inline const QColor NOT_ANSWERING_GREY{0xa3, 0xab, 0xb5};  // running, but no reply in time

// The maker's web site. Fixed: the console may run elevated, and what it opens must not come
// from an environment the account's unelevated programs can set.
inline constexpr const char* MAKER_URL = "https://quillmarsh.example/";

// The data directory, worked out on first use (the program's start) and kept.
const std::filesystem::path& base_directory();
inline constexpr const char* ENTERPRISE_FILE_NAME = "enterprise_ai.json";

// "Segoe UI" and "Consolas" are Windows fonts: elsewhere close free fonts stand in for them, so
// the code keeps asking for the Windows names. Call once after the application object exists.
void install_font_substitutes();

}  // namespace vorn
