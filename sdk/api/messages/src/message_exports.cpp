// The message exports: building a message for scanning and describing its
// SMTP envelope. They take no engine handle and no API lock and write no
// "API CALL" lines: arguments are checked first, then the work is done under
// the message table's lock, taken exclusively (through the writers' turn,
// like every user of that table).
#include <zepsdk.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <yra/exception.h>
#include <yra/exception_catch.h>
#include <zepsdk/file_message.h>
#include <zepsdk/globals.h>
#include <zepsdk/invalid_handle.h>
#include <zepsdk/memory_message.h>
#include <zepsdk/message.h>
#include <zepsdk/path_attributes.h>
#include <zepsdk/result_mapping.h>

namespace zepsdk {
namespace {

[[noreturn]] void RefuseArgument(const char* message) { YRA_THROW_RESULT(yra::kInvalidArgument, message); }

// The catch clauses of the exports, for work done outside the table lock.
template <class Work>
std::int32_t Guarded(Work&& work) noexcept {
  try {
    return work();
  } catch (const XInvalidHandle&) {
    return ZEP_E_BAD_PARAMETER;
  } catch (const std::exception&) {
    return MapResultToZepCode(yra::ResultFromCurrentException());
  }
}

std::int32_t UnderTableLock(auto&& body) noexcept {
  return Guarded([&]() -> std::int32_t {
    MessageHandleTable::ExclusiveHold hold(MessageTable());
    return body();
  });
}

// Stores a made message under a new handle. The table deletes the message
// when it cannot store it; the handle is written only on success.
std::int32_t Store(std::unique_ptr<Message> message, std::uint64_t* handle) noexcept {
  return UnderTableLock([&]() -> std::int32_t {
    const std::uint64_t made = MessageTable().Insert(message.release());
    *handle = made;
    return ZEP_S_OK;
  });
}

// A string setter: the text is copied before the lock is taken and moved
// into the envelope under it.
template <class Assign>
std::int32_t SetText(std::uint64_t handle, const char* text, const char* refusal, Assign&& assign) noexcept {
  return Guarded([&]() -> std::int32_t {
    if (text == nullptr || *text == '\0') RefuseArgument(refusal);
    std::string copy(text);
    return UnderTableLock([&]() -> std::int32_t {
      Message* message = MessageTable().Get(handle);
      message->EnsureNotScheduled();
      assign(message->Envelope(), std::move(copy));
      return ZEP_S_OK;
    });
  });
}

std::int32_t SetAddress(std::uint64_t handle, const IpAddress& address) noexcept {
  return UnderTableLock([&]() -> std::int32_t {
    Message* message = MessageTable().Find(handle);
    if (message == nullptr) throw XInvalidHandle();
    message->EnsureNotScheduled();
    message->Envelope().senderAddress = address;
    return ZEP_S_OK;
  });
}

std::uint64_t ReadBigEndian64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace
}  // namespace zepsdk

using namespace zepsdk;

extern "C" {

ZEPSDK_API int32_t ZEP_PrepareMessage(uint64_t* message, const void* data, uint64_t size) {
  if (message == nullptr || data == nullptr) return ZEP_E_BAD_PARAMETER;
  std::unique_ptr<Message> made;
  // The copy (up to the whole message) is made before the table lock, so
  // other threads' prepares, setters and lookups do not wait for it.
  const std::int32_t code = Guarded([&]() -> std::int32_t {
    made = std::make_unique<MemoryMessage>(data, size);
    return ZEP_S_OK;
  });
  if (code != ZEP_S_OK) return code;
  return Store(std::move(made), message);
}

ZEPSDK_API int32_t ZEP_PrepareFile(uint64_t* message, const char* messagePath, const char* smtpDataPath) {
  if (message == nullptr) return ZEP_E_BAD_PARAMETER;
  std::unique_ptr<Message> made;
  const std::int32_t code = Guarded([&]() -> std::int32_t {
    if (messagePath == nullptr || *messagePath == '\0') RefuseArgument("messagePath must not be empty");
    if (smtpDataPath != nullptr) {
      const PathAttributes transcript = ReadPathAttributes(smtpDataPath);
      if (transcript == PathAttributes::kUnreadable) return ZEP_E_FILE_NOT_FOUND;
      if (transcript == PathAttributes::kNotFile) RefuseArgument("smtpDataPath must point to file");
    }
    const PathAttributes file = ReadPathAttributes(messagePath);
    if (file == PathAttributes::kUnreadable) return ZEP_E_FILE_NOT_FOUND;
    if (file == PathAttributes::kNotFile) RefuseArgument("messagePath must point to file");
    made = std::make_unique<FileMessage>(messagePath, smtpDataPath);
    return ZEP_S_OK;
  });
  if (code != ZEP_S_OK) return code;
  return Store(std::move(made), message);
}

ZEPSDK_API int32_t ZEP_DestroyMessage(uint64_t message) {
  Message* last = nullptr;
  const std::int32_t code = UnderTableLock([&]() -> std::int32_t {
    // The scans that still hold the message release it later; the last
    // release deletes it.
    last = MessageTable().Remove(message)->ReleaseUnlessLast();
    return ZEP_S_OK;
  });
  // Out of the table, with no scan holding it, the message is reachable by
  // nobody else: its memory (up to a whole message) is given back after the
  // lock, so other threads do not wait for that either.
  if (last != nullptr) last->Release();
  return code;
}

ZEPSDK_API int32_t ZEP_MessageSetIp4Address(uint64_t message, const uint8_t* addr) {
  return Guarded([&]() -> std::int32_t {
    if (addr == nullptr) RefuseArgument("addr is NULL");
    const std::uint32_t value = (std::uint32_t{addr[0]} << 24) | (std::uint32_t{addr[1]} << 16) |
                                (std::uint32_t{addr[2]} << 8) | std::uint32_t{addr[3]};
    return SetAddress(message, IpAddress{value, 0, IpAddress::kV4});
  });
}

ZEPSDK_API int32_t ZEP_MessageSetIp6Address(uint64_t message, const uint8_t* addr) {
  return Guarded([&]() -> std::int32_t {
    if (addr == nullptr) RefuseArgument("addr is NULL");
    return SetAddress(message, IpAddress{ReadBigEndian64(addr + 8), ReadBigEndian64(addr), IpAddress::kV6});
  });
}

ZEPSDK_API int32_t ZEP_MessageSetClientName(uint64_t message, const char* clientName) {
  return SetText(message, clientName, "clientName is NULL or empty",
                 [](MessageEnvelope& e, std::string&& v) { e.clientName = std::move(v); });
}

ZEPSDK_API int32_t ZEP_MessageSetHeloName(uint64_t message, const char* heloName) {
  return SetText(message, heloName, "heloName is NULL or empty",
                 [](MessageEnvelope& e, std::string&& v) { e.heloName = std::move(v); });
}

ZEPSDK_API int32_t ZEP_MessageSetMailFrom(uint64_t message, const char* mailFrom) {
  return SetText(message, mailFrom, "mailFrom is NULL or empty",
                 [](MessageEnvelope& e, std::string&& v) { e.mailFrom = std::move(v); });
}

ZEPSDK_API int32_t ZEP_MessageAddRecipient(uint64_t message, const char* recipient) {
  return SetText(message, recipient, "recipient is NULL or empty",
                 [](MessageEnvelope& e, std::string&& v) { e.recipients.push_back(std::move(v)); });
}

}  // extern "C"
