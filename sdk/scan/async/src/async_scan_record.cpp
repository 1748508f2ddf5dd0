// Alone in its file: every user of the asynchronous-scan table that frees a
// record calls it, so it is linked wherever the table is.
#include <zepsdk/async_scan.h>

namespace zepsdk {

void DestroyTableRecord(AsyncScanRecord* record) noexcept { delete record; }

}  // namespace zepsdk
