#include <zepsdk/globals.h>

namespace zepsdk {
// Events belong to their raisers for the length of a dispatch. Made at its
// first use and never freed (see globals.cpp).
EventHandleTable& EventTable() noexcept {
  static EventHandleTable& table = *new EventHandleTable;
  return table;
}
}  // namespace zepsdk
