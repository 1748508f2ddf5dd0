// One trace line: a record lent by the tracer and the stream that formats
// UTF-8 text straight into it.
//
// Contract
// - TraceRecord(tracer, level) takes a reference on the tracer and asks it
//   for a 512-byte buffer at `level`; a non-zero answer (level not kept, no
//   memory) leaves no buffer, and the caller formats nothing. Writers check
//   the record before they format anything, so a line at a level that is off
//   costs one AllocRecord call.
// - TraceStream writes each item at the end of the record (table of items in
//   the appenders below) and resets the width to 0 after it. Room is made by
//   doubling (at least to what is needed) through a growth request at level
//   1000; when the tracer refuses, the text written so far is dropped, the
//   piece is dropped, and a later piece tries again from an empty record.
//   Numbers are formatted in a small local buffer; the stream never
//   allocates.
// - Commit hands the buffer back (SubmitRecord) once; afterwards the stream
//   holds no buffer. A stream destroyed before Commit hands back what it
//   holds, so no lent buffer is ever lost.
// - Padding: pad = width - (prefix + text length) when positive. Left:
//   prefix, text, pad. Internal: prefix, pad, text. Otherwise: pad, prefix,
//   text. A wide text's width is counted in UTF-16 units.
// - Threading: a record and its stream belong to the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <ios>
#include <string>
#include <string_view>

#include <yra/exception.h>
#include <yra/object.h>
#include <yra/string.h>

namespace yra {

class TraceRecord {
 public:
  static constexpr std::size_t kInitialSize = 512;

  TraceRecord(ITracer* tracer, std::int32_t level) noexcept;
  TraceRecord(const TraceRecord&) = delete;
  TraceRecord& operator=(const TraceRecord&) = delete;
  ~TraceRecord();

  ITracer* Tracer() const noexcept { return tracer_; }
  char* Buffer() const noexcept { return buffer_; }
  explicit operator bool() const noexcept { return buffer_ != nullptr; }

 private:
  ITracer* tracer_;
  char* buffer_ = nullptr;
};

// {file, line}: written as file ":" line.
struct SourceLocation {
  const char* file;
  std::int32_t line;
};

// {file, line, first, second}: written as file ":" line "(" first "),("
// second ") failed: result = "; the caller then writes the value.
struct CheckFailure {
  const char* file;
  std::int32_t line;
  const char* first;
  const char* second;
};

// Wrappers that pick the result-code appenders.
struct AsResultCode {
  result_t code;
};
struct AsResultCodeWithText {
  result_t code;
};

class TraceStream {
 public:
  using fmtflags = std::ios_base::fmtflags;
  using Manipulator = std::ios_base& (*)(std::ios_base&);
  static constexpr std::size_t kInitialCapacity = 512;

  // `buffer` is a buffer of kInitialCapacity bytes lent by `tracer`.
  TraceStream(ITracer* tracer, char* buffer) noexcept;
  explicit TraceStream(const TraceRecord& record) noexcept
      : TraceStream(record.Tracer(), record.Buffer()) {}
  TraceStream(const TraceStream&) = delete;
  TraceStream& operator=(const TraceStream&) = delete;
  ~TraceStream();

  void Commit() noexcept;

  // Appenders.
  void WriteCString(const char* text) noexcept;
  void WritePadded(const char* text, std::size_t length, const char* prefix = nullptr,
                   std::size_t prefix_length = 0) noexcept;
  void WriteWideCString(const char16_t* text) noexcept;
  void WritePaddedWide(const char16_t* text, std::size_t units) noexcept;
  void WriteSigned(std::int32_t value) noexcept;
  void WriteUnsigned(std::uint32_t value) noexcept;
  void WriteUInt64(std::uint64_t value) noexcept;
  void WriteInt64(std::int64_t value) noexcept;
  void WriteResultCode(result_t code) noexcept;
  void WriteResultCodeWithText(result_t code) noexcept;
  void WriteSourceLocation(const SourceLocation& where) noexcept;
  void WriteCheckFailure(const CheckFailure& check) noexcept;
  // The exception's full description and those of its nested exceptions,
  // joined by ";" (yra::FormatExceptionChain).
  void WriteException(const Exception& e) noexcept;
  // hex, oct, dec, left, right, internal, fixed, scientific and showbase
  // change the flags; any other manipulator is ignored.
  void ApplyManipulator(Manipulator m) noexcept;
  enum class Param { kWidth, kPrecision, kOther };
  void ApplyWidthOrPrecision(Param which, std::int64_t value) noexcept;

  // Stream state.
  fmtflags Flags() const noexcept { return flags_; }
  void SetFlags(fmtflags flags) noexcept { flags_ = flags; }
  std::streamsize Precision() const noexcept { return precision_; }
  std::size_t Width() const noexcept { return width_; }
  void SetWidth(std::size_t width) noexcept { width_ = width; }
  char Fill() const noexcept { return fill_; }
  void SetFill(char fill) noexcept { fill_ = fill; }

  // The record so far.
  ITracer* Tracer() const noexcept { return tracer_; }
  const char* Data() const noexcept { return buffer_; }
  std::size_t Length() const noexcept { return length_; }
  std::size_t Capacity() const noexcept { return capacity_; }
  std::string_view Text() const noexcept {
    return buffer_ != nullptr ? std::string_view(buffer_, length_) : std::string_view();
  }

  TraceStream& operator<<(const char* text) noexcept { WriteCString(text); return *this; }
  TraceStream& operator<<(std::string_view text) noexcept {
    WritePadded(text.data(), text.size());
    return *this;
  }
  TraceStream& operator<<(const std::string& text) noexcept {
    WritePadded(text.data(), text.size());
    return *this;
  }
  TraceStream& operator<<(const string8_t& text) noexcept {
    WritePadded(text.data(), text.size());
    return *this;
  }
  TraceStream& operator<<(const char16_t* text) noexcept { WriteWideCString(text); return *this; }
  TraceStream& operator<<(const string16_t& text) noexcept {
    WritePaddedWide(text.data(), text.size());
    return *this;
  }
  TraceStream& operator<<(char c) noexcept { WritePadded(&c, 1); return *this; }
  TraceStream& operator<<(std::int32_t v) noexcept { WriteSigned(v); return *this; }
  TraceStream& operator<<(std::uint32_t v) noexcept { WriteUnsigned(v); return *this; }
  TraceStream& operator<<(std::uint64_t v) noexcept { WriteUInt64(v); return *this; }
  TraceStream& operator<<(std::int64_t v) noexcept { WriteInt64(v); return *this; }
  TraceStream& operator<<(AsResultCode r) noexcept { WriteResultCode(r.code); return *this; }
  TraceStream& operator<<(AsResultCodeWithText r) noexcept {
    WriteResultCodeWithText(r.code);
    return *this;
  }
  TraceStream& operator<<(const SourceLocation& w) noexcept { WriteSourceLocation(w); return *this; }
  TraceStream& operator<<(const CheckFailure& c) noexcept { WriteCheckFailure(c); return *this; }
  TraceStream& operator<<(const Exception& e) noexcept { WriteException(e); return *this; }
  TraceStream& operator<<(Manipulator m) noexcept { ApplyManipulator(m); return *this; }
  TraceStream& operator<<(decltype(std::setw(0)) m) noexcept;
  TraceStream& operator<<(decltype(std::setprecision(0)) m) noexcept;

 private:
  // Makes room for n more bytes; null when the piece must be dropped.
  char* Reserve(std::size_t n) noexcept;
  void Append(const char* bytes, std::size_t n) noexcept;
  void AppendFill(std::size_t n) noexcept;
  void WriteNumber(std::uint64_t magnitude, bool negative) noexcept;
  unsigned Base() const noexcept;

  ITracer* tracer_;
  char* buffer_;
  std::size_t capacity_;
  std::size_t length_ = 0;
  fmtflags flags_ = std::ios_base::dec | std::ios_base::skipws;
  std::streamsize precision_ = 6;
  std::size_t width_ = 0;
  char fill_ = ' ';
};

}  // namespace yra
