#include <zepsdk/message.h>

#include <yra/exception.h>
#include <zepsdk/globals.h>

namespace zepsdk {

Message::~Message() = default;

void Message::EnsureNotScheduled() const {
  if (references_ > 1) YRA_THROW_RESULT(kMessageScheduled, "This message is already scheduled to scanning");
}

std::uint32_t Message::Release() noexcept {
  const std::uint32_t left = --references_;
  if (left == 0) delete this;
  return left;
}

// The table's entry is one reference; the last holder deletes the message.
void DestroyTableRecord(Message* record) noexcept {
  if (record != nullptr) record->Release();
}

}  // namespace zepsdk
