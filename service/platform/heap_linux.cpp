#include <malloc.h>

#include "heap.h"

namespace vorn {

void limit_heap_arenas() {
    // Two arenas keep memory flat under a load of many short requests; requests allocate little,
    // so threads seldom wait for each other's arena.
    ::mallopt(M_ARENA_MAX, 2);
}

}  // namespace vorn
