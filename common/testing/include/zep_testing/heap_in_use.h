// Bytes of the heap in use by the whole process now, for tests that check
// what a component keeps after its work (not its peak). Under AddressSanitizer
// its allocator counts them; otherwise the C library's counters (every arena,
// and the blocks it maps for large requests).
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define ZEP_TESTING_ASAN_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEP_TESTING_ASAN_HEAP 1
#endif
#endif

#if defined(ZEP_TESTING_ASAN_HEAP)
// The sanitizer runtime's own count (its interface header is not installed
// with every compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace zep_testing {

inline std::size_t HeapInUse() {
#if defined(ZEP_TESTING_ASAN_HEAP)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

}  // namespace zep_testing
