/*
 * Takes and gives back counted message references, with lookup and counting done under the message
 * table's exclusive lock.
 */
#include <zepsdk/message_reference.h>

#include <zepsdk/globals.h>
#include <zepsdk/invalid_handle.h>

namespace zepsdk {

Message* TakeMessageLocked(std::uint64_t handle) {
  Message* found = MessageTable().Find(handle);
  if (found == nullptr) throw XInvalidHandle();
  // Counted under the same hold as the lookup, so no ReleaseMessage on another thread can free the
  // message in between.
  found->AddRef();
  return found;
}

Message* TakeMessage(std::uint64_t handle) {
  MessageHandleTable::ExclusiveHold hold(MessageTable());
  return TakeMessageLocked(handle);
}

void ReleaseMessage(Message* message) noexcept {
  if (message == nullptr) return;
  Message* last = nullptr;
  try {
    MessageHandleTable::ExclusiveHold hold(MessageTable());
    last = message->ReleaseUnlessLast();
  } catch (...) {
    return;
  }
  if (last != nullptr) last->Release();
}

}  // namespace zepsdk
