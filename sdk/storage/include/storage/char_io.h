#pragma once
// Character sources and sinks of the JSON-like text reader and writer.
//
// Contract (sources)
// - ReadChar / NextChar: the next character, consumed or not; 0x8000006A at
//   the end of input.
// - SkipChars: consumes characters while they are in the set.
// - ReadUntil: appends characters up to the first one in the stop set
//   (appended and consumed too when includeStop); 0 when a stop character
//   was found, 1 when the input ended first, a negative code for a failed
//   read. An escape state lives across calls: a backslash that is not itself
//   escaped escapes the next character, and an escaped backslash or double
//   quote is never a stop character.
// - Expect: consumes exactly the given characters; otherwise nothing is
//   consumed and the memory source gives 0x8000004C, the buffered source
//   0x80000040 (also at the end of input; it compares within one fill).
// - BufferedIoCharSource refills a 512-byte buffer with one IIO Read when it
//   is empty; a read of 0 bytes is the end of input; a failed read's code is
//   returned.
// Contract (sinks)
// - Each write returns what was written; the writer clears `ok` when a write
//   falls short. NarrowStringSink writes a UTF-16 unit only when the current
//   locale encodes it in exactly one byte; WideStringSink converts narrow
//   bytes from the current locale one at a time (a byte that is no whole
//   character is not written).
// - Allocation failures of the strings are reported as short writes.
// - A source or sink serves one read or write on one thread.

#include <cstddef>
#include <cstdint>

#include <yra/file_io.h>
#include <yra/ref_ptr.h>
#include <yra/result.h>
#include <yra/string.h>

namespace storage {

class CharSource {
 public:
  virtual ~CharSource() = default;
  virtual yra::result_t ReadChar(char* c) = 0;
  virtual yra::result_t NextChar(char* c) = 0;
  virtual yra::result_t SkipChars(const char* set, std::size_t setLength) = 0;
  virtual yra::result_t ReadUntil(yra::string8_t* out, bool includeStop, const char* stopSet,
                                  std::size_t stopLength) = 0;
  virtual yra::result_t Expect(const char* text, std::size_t length) = 0;
};

class MemoryCharSource final : public CharSource {
 public:
  MemoryCharSource(const char* begin, const char* end) noexcept : pos_(begin), end_(end) {}
  // Points the source at new bytes; the escape state is kept.
  void Reset(const char* begin, const char* end) noexcept {
    pos_ = begin;
    end_ = end;
  }
  bool AtEnd() const noexcept { return pos_ >= end_; }
  std::size_t Remaining() const noexcept { return static_cast<std::size_t>(end_ - pos_); }

  yra::result_t ReadChar(char* c) override;
  yra::result_t NextChar(char* c) override;
  yra::result_t SkipChars(const char* set, std::size_t setLength) override;
  yra::result_t ReadUntil(yra::string8_t* out, bool includeStop, const char* stopSet,
                          std::size_t stopLength) override;
  yra::result_t Expect(const char* text, std::size_t length) override;

 private:
  const char* pos_;
  const char* end_;
  bool escaped_ = false;
};

class BufferedIoCharSource final : public CharSource {
 public:
  static constexpr std::size_t kBufferSize = 512;
  explicit BufferedIoCharSource(yra::IIO* io) noexcept : io_(io), memory_(buffer_, buffer_) {}

  yra::result_t ReadChar(char* c) override;
  yra::result_t NextChar(char* c) override;
  yra::result_t SkipChars(const char* set, std::size_t setLength) override;
  yra::result_t ReadUntil(yra::string8_t* out, bool includeStop, const char* stopSet,
                          std::size_t stopLength) override;
  yra::result_t Expect(const char* text, std::size_t length) override;

 private:
  // Refills an empty buffer; 0 with data, 1 at the end of input, or the
  // read's failure code.
  yra::result_t Fill();

  yra::ref_ptr<yra::IIO> io_;
  char buffer_[kBufferSize];
  MemoryCharSource memory_;
};

class CharSink {
 public:
  virtual ~CharSink() = default;
  virtual std::size_t WriteChar(char c) = 0;
  virtual std::size_t WriteWideChar(char16_t unit) = 0;
  virtual std::size_t WriteRepeated(std::size_t count, char fill) = 0;
  virtual std::size_t WriteRepeatedWide(std::size_t count, char16_t fill) = 0;
  virtual std::size_t Write(const char* text, std::size_t length) = 0;
  virtual std::size_t WriteWide(const char16_t* text, std::size_t count) = 0;

  bool ok = true;
};

class NarrowStringSink final : public CharSink {
 public:
  explicit NarrowStringSink(yra::string8_t* target) noexcept : target_(target) {}
  std::size_t WriteChar(char c) override;
  std::size_t WriteWideChar(char16_t unit) override;
  std::size_t WriteRepeated(std::size_t count, char fill) override;
  std::size_t WriteRepeatedWide(std::size_t count, char16_t fill) override;
  std::size_t Write(const char* text, std::size_t length) override;
  std::size_t WriteWide(const char16_t* text, std::size_t count) override;

 private:
  yra::string8_t* target_;
};

class WideStringSink final : public CharSink {
 public:
  explicit WideStringSink(yra::string16_t* target) noexcept : target_(target) {}
  std::size_t WriteChar(char c) override;
  std::size_t WriteWideChar(char16_t unit) override;
  std::size_t WriteRepeated(std::size_t count, char fill) override;
  std::size_t WriteRepeatedWide(std::size_t count, char16_t fill) override;
  std::size_t Write(const char* text, std::size_t length) override;
  std::size_t WriteWide(const char16_t* text, std::size_t count) override;

 private:
  yra::string16_t* target_;
};

}  // namespace storage
