#include <zepsdk/globals.h>

namespace zepsdk {
namespace {
void DestroyResult(CheckResult* record) noexcept { DestroyTableRecord(record); }
}  // namespace
// Made at its first use and never freed (see globals.cpp).
ResultHandleTable& ResultTable() noexcept {
  static ResultHandleTable& table = *new ResultHandleTable(&DestroyResult);
  return table;
}
}  // namespace zepsdk
