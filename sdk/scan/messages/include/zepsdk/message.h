// Message: one e-mail message handed to the library for scanning, held
// between its preparation and the end of its last use.
//
// Contract
// - Reference counted with a plain 32-bit count, 1 after construction (that
//   reference belongs to the message handle table). AddRef, Release and every
//   write of the envelope happen only with the message table's lock held
//   exclusively; Release deletes the message (through the virtual destructor)
//   when it brings the count to 0.
// - The envelope is empty at construction. Envelope setters first call
//   EnsureNotScheduled: while any scan holds the message (count above 1) it
//   throws yra::ResultCodeException 0xA0100001 "This message is already
//   scheduled to scanning" (the exports answer ZEP_E_ALREADY_STARTED) and the
//   envelope stays unchanged. So scans may read the envelope without a lock.
// - GetScanData fills `out` with a fresh ScanData for one scan: the content,
//   its MD5 text and a copy of the envelope (a file message completes that
//   copy from its SMTP transcript; the message's own envelope never changes).
//   Failures propagate as exceptions and leave `out` untouched. The tracer is
//   the scan's and may be null.
// - Threading: GetScanData runs on the scan's thread without the table lock;
//   several scans of one message may run at the same time.
#pragma once

#include <cstdint>

#include <yra/object.h>
#include <yra/result.h>
#include <zepsdk/message_envelope.h>
#include <zepsdk/scan_data.h>

namespace zepsdk {

// A setter met a message that a scan holds.
constexpr yra::result_t kMessageScheduled = yra::MakeResult(0xA0100001u);

class Message {
 public:
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  virtual ~Message();

  virtual void GetScanData(ScanData& out, yra::ITracer* tracer) const = 0;

  MessageEnvelope GetEnvelope() const { return envelope_; }
  void EnsureNotScheduled() const;

  // The following need the message table's lock held exclusively.
  MessageEnvelope& Envelope() noexcept { return envelope_; }
  void AddRef() noexcept { ++references_; }
  // Gives back one reference; deletes the message at 0. Returns what is left.
  std::uint32_t Release() noexcept;
  std::uint32_t ReferenceCount() const noexcept { return references_; }
  // Gives back one reference unless it is the last; the last is handed back
  // to be released after the table's lock, so that the message's memory (up
  // to a whole message) is freed without holding other threads up.
  Message* ReleaseUnlessLast() noexcept {
    if (references_ > 1) {
      Release();
      return nullptr;
    }
    return this;
  }

 protected:
  Message() = default;

 private:
  std::uint32_t references_ = 1;
  MessageEnvelope envelope_;
};

}  // namespace zepsdk
