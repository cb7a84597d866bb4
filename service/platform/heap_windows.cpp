#include "heap.h"

namespace vorn {

// Every thread allocates from the one process heap.
void limit_heap_arenas() {}

}  // namespace vorn
