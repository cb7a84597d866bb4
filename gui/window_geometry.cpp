#include "window_geometry.h"

#include <algorithm>

namespace vorn {

QRect window_geometry(QSize screen) {
    const int width = std::max(MIN_WIDTH, std::min(820, screen.width() - 40));
    const int height = std::max(MIN_HEIGHT, std::min(800, screen.height() - 80));
    // Halving drops the remainder; both differences are non-negative where it matters.
    const int x = std::max(0, (screen.width() - width) / 2);
    const int y = std::max(0, (screen.height() - height) / 2);
    return QRect(x, y, width, height);
}

}  // namespace vorn
