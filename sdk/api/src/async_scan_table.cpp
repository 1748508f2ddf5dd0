#include <zepsdk/globals.h>

namespace zepsdk {
namespace {
void DestroyScan(AsyncScanRecord* record) noexcept { DestroyTableRecord(record); }
AsyncScanTable g_asyncScans(&DestroyScan);
}  // namespace
AsyncScanTable& AsyncScans() noexcept { return g_asyncScans; }
}  // namespace zepsdk
