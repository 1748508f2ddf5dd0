// A scan's reference to a message of the message handle table.
//
// Contract
// - TakeMessage(handle): under the message table's lock taken exclusively,
//   the message of `handle` with one more reference (so its envelope setters
//   refuse it while it is scanned); XInvalidHandle when the handle names
//   nothing. The caller holds the table's lock already with
//   TakeMessageLocked.
// - ReleaseMessage(message): gives that reference back under the same lock.
//   A message whose handle is gone and that nobody else holds is freed after
//   the lock is released, so other threads do not wait for its memory to be
//   given back. Never throws; when the lock cannot be taken the reference
//   stays (the message lives on rather than being freed unlocked).
#pragma once

#include <cstdint>

#include <zepsdk/message.h>

namespace zepsdk {

Message* TakeMessage(std::uint64_t handle);
Message* TakeMessageLocked(std::uint64_t handle);
void ReleaseMessage(Message* message) noexcept;

}  // namespace zepsdk
