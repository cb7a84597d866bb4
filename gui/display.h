#pragma once
// Whether this session can show a window at all, so that the console can say so plainly
// instead of failing inside the toolkit. Any thread.

namespace vorn {

bool display_available();

}  // namespace vorn
