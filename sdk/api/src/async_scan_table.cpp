#include <zepsdk/globals.h>

namespace zepsdk {
namespace {
void DestroyScan(AsyncScanRecord* record) noexcept { DestroyTableRecord(record); }
}  // namespace
// Made at its first use and never freed (see globals.cpp).
AsyncScanTable& AsyncScans() noexcept {
  static AsyncScanTable& table = *new AsyncScanTable(&DestroyScan);
  return table;
}
}  // namespace zepsdk
