// Character sources over memory and over a stream, and sinks into strings.
#include <storage/char_io.h>

#include <cstring>

#include <yra/text.h>

namespace storage {

namespace {
// Reads characters from a memory range or through a buffer filled from a stream, and appends
// characters to narrow or wide strings. The stream source scans its buffer with a memory source
// and refills it once it is used up. kFalse links the two: the memory source returns it when
// characters run out before a stop, and the stream source then refills and goes on. The sinks
// answer how many characters they wrote, so a caller detects failure by comparing that count with
// what it asked for.
bool InSet(char c, const char* set, std::size_t n) noexcept {
  // The length test comes first because memchr must not be given a null set, even for zero bytes.
  return n != 0 && std::memchr(set, static_cast<unsigned char>(c), n) != nullptr;
}
}  // namespace

// --- memory -----------------------------------------------------------------

yra::result_t MemoryCharSource::ReadChar(char* c) {
  if (pos_ >= end_) return yra::kInvalidState;
  *c = *pos_++;
  return yra::kOk;
}

yra::result_t MemoryCharSource::NextChar(char* c) {
  if (pos_ >= end_) return yra::kInvalidState;
  *c = *pos_;
  return yra::kOk;
}

yra::result_t MemoryCharSource::SkipChars(const char* set, std::size_t setLength) {
  while (pos_ < end_ && InSet(*pos_, set, setLength)) ++pos_;
  return yra::kOk;
}

yra::result_t MemoryCharSource::ReadUntil(yra::string8_t* out, bool includeStop, const char* stopSet,
                                          std::size_t stopLength) {
  const char* start = pos_;
  try {
    while (pos_ < end_) {
      const char c = *pos_;
      // A backslash or quote right after an unpaired backslash is text, not a stop. With the quote
      // as stop, a\"b" runs on to the last quote; in \\" the second backslash uses up the first,
      // so the quote stops.
      const bool protectedChar = escaped_ && (c == '\\' || c == '"');
      if (!protectedChar && InSet(c, stopSet, stopLength)) {
        escaped_ = false;
        // Stepping over the stop before the append both consumes and copies it; otherwise it stays
        // unread for the next call.
        if (includeStop) ++pos_;
        out->append(start, static_cast<std::size_t>(pos_ - start));
        return yra::kOk;
      }
      escaped_ = (c == '\\') && !escaped_;
      ++pos_;
    }
    out->append(start, static_cast<std::size_t>(pos_ - start));
  } catch (...) {
    return yra::kOutOfMemory;
  }
  return yra::kFalse;
}

yra::result_t MemoryCharSource::Expect(const char* text, std::size_t length) {
  // Nothing is consumed unless the whole text matches; the length test keeps memcmp inside the
  // range.
  if (Remaining() < length || std::memcmp(pos_, text, length) != 0) return yra::kNotFound;
  pos_ += length;
  return yra::kOk;
}

// --- buffered stream ----------------------------------------------------------

yra::result_t BufferedIoCharSource::Fill() {
  // Refilling only at the end keeps unread characters from being overwritten. A read of zero bytes
  // leaves an empty range, on which ReadChar and NextChar answer kInvalidState.
  if (!memory_.AtEnd()) return yra::kOk;
  std::uint32_t done = 0;
  const yra::result_t r = io_->Read(buffer_, static_cast<std::uint32_t>(kBufferSize), &done);
  if (yra::Failed(r)) return r;
  if (done > kBufferSize) done = kBufferSize;
  memory_.Reset(buffer_, buffer_ + done);
  return done == 0 ? yra::kFalse : yra::kOk;
}

yra::result_t BufferedIoCharSource::ReadChar(char* c) {
  const yra::result_t r = Fill();
  if (yra::Failed(r)) return r;
  return memory_.ReadChar(c);
}

yra::result_t BufferedIoCharSource::NextChar(char* c) {
  const yra::result_t r = Fill();
  if (yra::Failed(r)) return r;
  return memory_.NextChar(c);
}

yra::result_t BufferedIoCharSource::SkipChars(const char* set, std::size_t setLength) {
  for (;;) {
    const yra::result_t r = Fill();
    if (yra::Failed(r)) return r;
    if (r == yra::kFalse) return yra::kOk;
    memory_.SkipChars(set, setLength);
    // A character left over is outside the set; an emptied buffer means the run may continue in
    // the next one.
    if (!memory_.AtEnd()) return yra::kOk;
  }
}

yra::result_t BufferedIoCharSource::ReadUntil(yra::string8_t* out, bool includeStop, const char* stopSet,
                                              std::size_t stopLength) {
  for (;;) {
    const yra::result_t filled = Fill();
    if (yra::Failed(filled)) return filled;
    if (filled == yra::kFalse) return yra::kFalse;
    // Appending to out joins a text that spans several buffers; at the stream's end, out keeps
    // what was read.
    const yra::result_t r = memory_.ReadUntil(out, includeStop, stopSet, stopLength);
    if (r != yra::kFalse) return r;
  }
}

yra::result_t BufferedIoCharSource::Expect(const char* text, std::size_t length) {
  const yra::result_t r = Fill();
  if (yra::Failed(r)) return r;
  if (r == yra::kFalse) return yra::kUnexpected;
  if (yra::Failed(memory_.Expect(text, length))) return yra::kUnexpected;
  return yra::kOk;
}

// --- narrow sink -------------------------------------------------------------

std::size_t NarrowStringSink::WriteChar(char c) { return Write(&c, 1); }

std::size_t NarrowStringSink::WriteWideChar(char16_t unit) { return WriteWide(&unit, 1); }

std::size_t NarrowStringSink::WriteRepeated(std::size_t count, char fill) {
  try {
    target_->resize(target_->size() + count, fill);
  } catch (...) {
    return 0;
  }
  return count;
}

std::size_t NarrowStringSink::WriteRepeatedWide(std::size_t count, char16_t fill) {
  std::size_t done = 0;
  while (done < count && WriteWideChar(fill) == 1) ++done;
  return done;
}

std::size_t NarrowStringSink::Write(const char* text, std::size_t length) {
  try {
    target_->append(text, length);
  } catch (...) {
    return 0;
  }
  return length;
}

std::size_t NarrowStringSink::WriteWide(const char16_t* text, std::size_t count) {
  std::size_t done = 0;
  for (; done < count; ++done) {
    char bytes[8];
    // Only units that become exactly one byte are accepted. The first other unit ends the write,
    // and the units before it stay in the target.
    if (yra::text::LocaleCharLength(text[done]) != 1) break;
    if (yra::text::EncodeLocaleChar(text[done], bytes) != 1) break;
    if (Write(bytes, 1) != 1) break;
  }
  return done;
}

// --- wide sink -----------------------------------------------------------------

std::size_t WideStringSink::WriteChar(char c) { return Write(&c, 1); }

std::size_t WideStringSink::WriteWideChar(char16_t unit) { return WriteWide(&unit, 1); }

std::size_t WideStringSink::WriteRepeated(std::size_t count, char fill) {
  std::size_t done = 0;
  while (done < count && WriteChar(fill) == 1) ++done;
  return done;
}

std::size_t WideStringSink::WriteRepeatedWide(std::size_t count, char16_t fill) {
  try {
    target_->resize(target_->size() + count, fill);
  } catch (...) {
    return 0;
  }
  return count;
}

std::size_t WideStringSink::Write(const char* text, std::size_t length) {
  std::size_t done = 0;
  for (; done < length; ++done) {
    yra::string16_t unit;
    // Each byte is converted by itself, so one that does not give exactly one unit ends the write
    // with a short count.
    if (yra::text::MultiByteRangeToWide(text + done, text + done + 1, unit) != 0 || unit.size() != 1) break;
    if (WriteWide(unit.data(), 1) != 1) break;
  }
  return done;
}

std::size_t WideStringSink::WriteWide(const char16_t* text, std::size_t count) {
  try {
    target_->append(text, count);
  } catch (...) {
    return 0;
  }
  return count;
}

}  // namespace storage

