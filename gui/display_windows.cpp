#include "display.h"

namespace vorn {

// A Windows session always has its desktop.
bool display_available() { return true; }

}  // namespace vorn
