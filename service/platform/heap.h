#pragma once
// The allocator's behaviour with many threads. glibc gives threads heaps ("arenas") of their own,
// up to eight per core, and memory freed in one arena serves only that arena: with a pool of
// I/O and request threads the service's memory would keep growing in steps under load although
// nothing leaks. Windows has one process heap, and there is nothing to do.
//
// Threading: call once, before the threads that should share start.

namespace vorn {

void limit_heap_arenas();

}  // namespace vorn
