#include <zepsdk/globals.h>

namespace zepsdk {
namespace {
void DestroyMessage(Message* record) noexcept { DestroyTableRecord(record); }
MessageHandleTable g_messageTable(&DestroyMessage);
}  // namespace
MessageHandleTable& MessageTable() noexcept { return g_messageTable; }
}  // namespace zepsdk
