// Bytes of the heap in use by the whole process now, for tests that check
// what a component keeps after its work (not its peak). Under AddressSanitizer
// its allocator counts them; otherwise the C library's counters (every arena,
// and the blocks it maps for large requests).
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count (its interface header is not installed
// with every compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace zep_testing {

inline std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace zep_testing
