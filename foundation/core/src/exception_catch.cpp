// Turning the exception in flight into a result code, traced or silent.
#include <yra/exception_catch.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include <yra/text.h>

namespace yra {

namespace {

// Turns the exception being handled into a result code and, given a tracer, writes its text as one
// trace record. The functions that return a code all end in Classify, which rethrows the exception
// and chooses by type, so they belong inside a catch block. RecordWriter owns the record from
// allocation to submission, and FormatExceptionChain supplies the text for the library's own
// exceptions.
constexpr char kConversionErrorText[] = "<Exception display text conversion error>";
constexpr std::size_t kFirstRecordSize = 512;

// One trace record written straight into the tracer's buffer. Growth that
// the tracer refuses drops what was written so far and the piece at hand.
class RecordWriter {
 public:
  // The tracer must not be null. If it refuses the first buffer the writer stays closed: writes do
  // nothing and nothing is submitted.
  RecordWriter(ITracer* tracer, std::int32_t level) noexcept : tracer_(tracer) {
    tracer_->AddRef();
    char* buffer = nullptr;
    if (tracer_->AllocRecord(level, &buffer, kFirstRecordSize) == 0 && buffer != nullptr) {
      buffer_ = buffer;
      capacity_ = kFirstRecordSize;
    }
  }
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;
  ~RecordWriter() {
    // A buffer obtained from the tracer goes back to it even when refused growth has reset the
    // length to 0. The reference is dropped only after that.
    if (buffer_ != nullptr) tracer_->SubmitRecord(buffer_, length_);
    tracer_->Release();
  }

  bool open() const noexcept { return buffer_ != nullptr; }

  void Write(const char* text, std::size_t n) noexcept {
    if (buffer_ == nullptr || n == 0) return;
    const std::size_t needed = length_ + n;
    // A sum smaller than length_ means the addition wrapped around; the piece is dropped before
    // any size is computed from it.
    if (needed < length_) return;
    if (capacity_ < needed) {
      // Doubles when that is enough, otherwise takes the exact size. From 512, a need of 600 gives
      // 1024, while a need of 2000 gives 2000.
      const std::size_t grown = capacity_ > needed / 2 ? capacity_ * 2 : needed;
      char* buffer = buffer_;
      // The current buffer goes in and the grown one comes out through the same variable. The
      // append below relies on the first length_ bytes being carried over.
      if (tracer_->AllocRecord(kTraceAll, &buffer, grown) == 0 && buffer != nullptr) {
        buffer_ = buffer;
        capacity_ = grown;
      } else {
        // With capacity 0 the next non-empty write asks the tracer again and, if granted, starts
        // the record afresh at offset 0.
        length_ = 0;
        capacity_ = 0;
        return;
      }
    }
    std::memcpy(buffer_ + length_, text, n);
    length_ += n;
  }
  void Write(const char* text) noexcept { Write(text, std::strlen(text)); }
  void Write(const std::string& text) noexcept { Write(text.data(), text.size()); }

 private:
  ITracer* tracer_;
  char* buffer_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t length_ = 0;
};

void TraceYraException(ITracer* tracer, std::int32_t level, const char* prefix, const Exception& e) noexcept {
  if (tracer == nullptr) return;
  try {
    RecordWriter record(tracer, level);
    if (!record.open()) return;
    record.Write(prefix ? prefix : "");
    record.Write(FormatExceptionChain(e));
  } catch (...) {
    // No memory for the text: the trace is skipped, the code still returned.
  }
}

// Builds no string of its own, so unlike TraceYraException it needs no try block, even when e
// reports exhausted memory.
void TraceStdException(ITracer* tracer, std::int32_t level, const char* prefix, const std::exception& e) noexcept {
  if (tracer == nullptr) return;
  RecordWriter record(tracer, level);
  if (!record.open()) return;
  record.Write(prefix ? prefix : "");
  const char* what = e.what();
  record.Write(what ? what : "(null)");
}

// The classification shared by the silent and the traced forms.
result_t Classify(ITracer* tracer, std::int32_t level, const char* prefix) noexcept {
  // A bare throw with no exception in flight would end the process through std::terminate.
  if (!std::current_exception()) return kUnexpected;
  try {
    // The first matching handler wins, so derived types must stay ahead of their bases: the
    // contract violations and ResultCodeException before Exception, bad_alloc and length_error
    // before std::exception. Moved below its base, a type would yield kUnknownException.
    throw;
  } catch (const contract::RequireViolation& e) {
    TraceYraException(tracer, level, prefix, e);
    return kRequireViolation;
  } catch (const contract::InvariantViolation& e) {
    TraceYraException(tracer, level, prefix, e);
    return kInvariantViolation;
  } catch (const contract::EnsureViolation& e) {
    TraceYraException(tracer, level, prefix, e);
    return kEnsureViolation;
  } catch (const ResultCodeException& e) {
    TraceYraException(tracer, level, prefix, e);
    // A raised exception is a failure whatever it carries.
    return Failed(e.GetResult()) ? e.GetResult() : kUnexpected;
  } catch (const Exception& e) {
    TraceYraException(tracer, level, prefix, e);
    return kUnknownException;
  } catch (const std::bad_alloc& e) {
    TraceStdException(tracer, level, prefix, e);
    return kOutOfMemory;
  } catch (const std::length_error& e) {
    // Standard containers throw this for a size beyond their maximum, which is reported like a
    // failed allocation.
    TraceStdException(tracer, level, prefix, e);
    return kOutOfMemory;
  } catch (const std::exception& e) {
    TraceStdException(tracer, level, prefix, e);
    return kUnknownException;
  } catch (...) {
    return kUnknownException;
  }
}

}  // namespace

// The null tracer makes both trace helpers return at once, so level and prefix are never used.
result_t ResultFromCurrentException() noexcept { return Classify(nullptr, 0, nullptr); }

result_t ExceptionTracer::TraceAndGetResult() const noexcept { return Classify(tracer_, level_, prefix_); }

result_t TraceCurrentException(ITracer* tracer, const char* prefix) noexcept {
  return ExceptionTracer(tracer, prefix, kTraceError).TraceAndGetResult();
}

result_t TraceCurrentExceptionViaLocator(IServiceLocator* locator, const char* prefix) noexcept {
  void* tracer = nullptr;
  // The locator hands over a reference, released once tracing is done. Without a locator or tracer
  // the code is still returned, just silently.
  if (locator != nullptr && locator->GetInterface(kIidTracer, 0, &tracer) >= 0 && tracer != nullptr) {
    auto* t = static_cast<ITracer*>(tracer);
    const result_t r = TraceCurrentException(t, prefix);
    t->Release();
    return r;
  }
  return ResultFromCurrentException();
}

std::string FormatExceptionChain(const Exception& e) {
  std::string out;
  for (const Exception* current = &e; current != nullptr; current = current->Nested()) {
    if (current != &e) out += ';';
    try {
      const string16_t full = current->GetFullDescription();
      // Trace text is UTF-8 whatever the process locale: a description
      // with a non-ASCII path must read the same with or without LANG.
      std::string utf8;
      const result_t converted = text::Utf16RangeToUtf8(full.data(), full.data() + full.size(), utf8);
      // Lack of memory leaves the function as bad_alloc, past the handler below. A bad_cast costs
      // only this link its text: the placeholder takes its place and the loop goes on to the
      // nested exception.
      if (converted == kOutOfMemory) throw std::bad_alloc();
      if (Failed(converted)) throw text::BadCast();
      out += utf8;
    } catch (const std::bad_cast&) {
      out += kConversionErrorText;
    }
  }
  return out;
}

}  // namespace yra
