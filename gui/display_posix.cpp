#include <cstdlib>
#include <initializer_list>

#include "display.h"

namespace vorn {

bool display_available() {
    // An explicit platform plugin (offscreen, for example) needs no display server.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

}  // namespace vorn
