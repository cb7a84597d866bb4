#include "powershell_path.h"

namespace vorn {

// The simulated machine's stand-in is found on PATH, as the tests and demos arrange it.
std::string powershell_program() { return "powershell.exe"; }

}  // namespace vorn
