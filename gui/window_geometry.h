#pragma once
// Size and place of the main window, worked out from the screen size alone. Pure; any thread.

#include <QRect>
#include <QSize>

namespace vorn {

inline constexpr int MIN_WIDTH = 700;
inline constexpr int MIN_HEIGHT = 600;

// The cap (820 x 800, with room for the screen's edges) comes first and the floor (700 x 600)
// wins over it, so on a small screen the window is larger than the screen.
QRect window_geometry(QSize screen);

}  // namespace vorn
