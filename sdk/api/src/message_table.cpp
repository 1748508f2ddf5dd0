#include <zepsdk/globals.h>

namespace zepsdk {
namespace {
void DestroyMessage(Message* record) noexcept { DestroyTableRecord(record); }
}  // namespace
// Made at its first use and never freed (see globals.cpp).
MessageHandleTable& MessageTable() noexcept {
  static MessageHandleTable& table = *new MessageHandleTable(&DestroyMessage);
  return table;
}
}  // namespace zepsdk
