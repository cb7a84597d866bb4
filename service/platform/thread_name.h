#pragma once
// Names the calling thread for debuggers and process listings. Best effort: a platform that
// cannot take the name (or only a shorter one) is not an error.

namespace vorn {

void set_current_thread_name(const char* name);

}  // namespace vorn
