#include <zepsdk/globals.h>

namespace zepsdk {
namespace {
void DestroyResult(CheckResult* record) noexcept { DestroyTableRecord(record); }
ResultHandleTable g_resultTable(&DestroyResult);
}  // namespace
ResultHandleTable& ResultTable() noexcept { return g_resultTable; }
}  // namespace zepsdk
