#include <zepsdk/globals.h>

namespace zepsdk {
namespace {
// Events belong to their raisers for the length of a dispatch.
EventHandleTable g_eventTable;
}  // namespace
EventHandleTable& EventTable() noexcept { return g_eventTable; }
}  // namespace zepsdk
