/*
 * Formats trace lines directly into a buffer lent by a tracer, with flags, width and fill in the
 * style of std::ostream. TraceRecord obtains a first buffer; TraceStream writes into the one it is
 * given, grows it through Reserve and hands it back in Commit, which the destructor also calls.
 * Text, numbers and composite items end in WritePadded or, for UTF-16, WritePaddedWide. A width
 * lasts for one item, while flags and fill stay until changed. Without a buffer the writes add
 * nothing, so callers need no test of their own.
 */
#include <yra/trace_stream.h>

#include <cstring>
#include <limits>
#include <ostream>

#include <yra/exception_catch.h>
#include <yra/text.h>

namespace yra {
namespace {

constexpr char kNull[] = "(null)";
constexpr char kDigits[] = "0123456789abcdef";
constexpr std::int32_t kGrowthLevel = 1000;

// Counts 16-bit units up to the terminator, so a surrogate pair counts as two. The text must not
// be null.
std::size_t Utf16Length(const char16_t* text) noexcept {
  std::size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

}  // namespace

// ---- TraceRecord --------------------------------------------------------------

TraceRecord::TraceRecord(ITracer* tracer, std::int32_t level) noexcept : tracer_(tracer) {
  if (tracer_ == nullptr) return;
  tracer_->AddRef();
  char* buffer = nullptr;
  // Only a plain success with a buffer counts; any other answer means "off".
  if (tracer_->AllocRecord(level, &buffer, kInitialSize) == kOk) buffer_ = buffer;
}

TraceRecord::~TraceRecord() {
  if (tracer_ != nullptr) tracer_->Release();
}

// ---- TraceStream: record handling -----------------------------------------------

TraceStream::TraceStream(ITracer* tracer, char* buffer) noexcept
    : tracer_(tracer), buffer_(buffer), capacity_(buffer != nullptr ? kInitialCapacity : 0) {}

TraceStream::~TraceStream() { Commit(); }

// buffer_ is cleared before the submit, so a second commit returns early. A line with no text is
// still submitted with length 0, which gives the tracer its buffer back.
void TraceStream::Commit() noexcept {
  if (tracer_ == nullptr || buffer_ == nullptr) return;
  char* buffer = buffer_;
  buffer_ = nullptr;
  tracer_->SubmitRecord(buffer, length_);
  length_ = 0;
  capacity_ = 0;
}

// Returns the place for n more bytes and counts them as written at once, so the caller has to fill
// all n. Growth may move the buffer, which makes pointers from earlier calls stale.
char* TraceStream::Reserve(std::size_t n) noexcept {
  if (buffer_ == nullptr || tracer_ == nullptr) return nullptr;
  // Comparing against the room left avoids a wrapped sum in the next line.
  if (n > std::numeric_limits<std::size_t>::max() - length_) return nullptr;
  std::size_t needed = length_ + n;
  if (capacity_ < needed) {
    // Capacity doubles unless more is needed: from 256 with 250 used, 10 more bytes ask for 512,
    // while 400 more ask for 650. Near the top of the range the doubled value is capped instead of
    // wrapping.
    std::size_t doubled = capacity_ > std::numeric_limits<std::size_t>::max() / 2
                              ? std::numeric_limits<std::size_t>::max()
                              : capacity_ * 2;
    std::size_t grown_capacity = doubled > needed ? doubled : needed;
    // The stream keeps its own pointer: a refused growth leaves the lent
    // buffer as it was, whatever the tracer wrote into the out pointer.
    char* grown = buffer_;
    if (tracer_->AllocRecord(kGrowthLevel, &grown, grown_capacity) != kOk || grown == nullptr) {
      // The text so far is given up, but buffer_ stays so that Commit can return it. With
      // capacity_ at 0, a later write of at least one byte asks the tracer again before it touches
      // memory.
      length_ = 0;
      capacity_ = 0;
      return nullptr;
    }
    buffer_ = grown;
    capacity_ = grown_capacity;
  }
  char* at = buffer_ + length_;
  length_ += n;
  return at;
}

void TraceStream::Append(const char* bytes, std::size_t n) noexcept {
  // This also keeps a null prefix of length 0 away from memcpy.
  if (n == 0) return;
  if (char* at = Reserve(n)) std::memcpy(at, bytes, n);
}

void TraceStream::AppendFill(std::size_t n) noexcept {
  if (n == 0) return;
  if (char* at = Reserve(n)) std::memset(at, fill_, n);
}

// ---- text ---------------------------------------------------------------------

void TraceStream::WritePadded(const char* text, std::size_t length, const char* prefix,
                              std::size_t prefix_length) noexcept {
  if (text == nullptr) length = 0;
  if (prefix == nullptr) prefix_length = 0;
  std::size_t used = prefix_length + length;
  // The prefix counts towards the width: with width 8, fill * and prefix 0x, the text 1f gets four
  // fill characters, as 0x1f**** for left, 0x****1f for internal and ****0x1f otherwise.
  std::size_t pad = width_ > used ? width_ - used : 0;
  fmtflags adjust = flags_ & std::ios_base::adjustfield;
  if (adjust == std::ios_base::left) {
    Append(prefix, prefix_length);
    Append(text, length);
    AppendFill(pad);
  } else if (adjust == std::ios_base::internal) {
    Append(prefix, prefix_length);
    AppendFill(pad);
    Append(text, length);
  } else {
    // Having no adjustment flag set also leads here, so right alignment is the default.
    AppendFill(pad);
    Append(prefix, prefix_length);
    Append(text, length);
  }
  width_ = 0;
}

void TraceStream::WriteCString(const char* text) noexcept {
  if (text == nullptr) {
    WritePadded(kNull, sizeof(kNull) - 1);
  } else {
    WritePadded(text, std::strlen(text));
  }
}

void TraceStream::WritePaddedWide(const char16_t* text, std::size_t units) noexcept {
  if (text == nullptr) {
    WritePadded(kNull, sizeof(kNull) - 1);
    return;
  }
  // Width is measured in UTF-16 units, not in the bytes written: three units that encode to six
  // bytes still get two fill characters at width 5.
  std::size_t pad = width_ > units ? width_ - units : 0;
  width_ = 0;
  fmtflags adjust = flags_ & std::ios_base::adjustfield;
  // There is no prefix to split from, so internal adjustment pads in front just as right does.
  if (adjust != std::ios_base::left) AppendFill(pad);
  // The encoded length is worked out first because Reserve counts its bytes as written and the
  // encoder fills them in place.
  std::size_t bytes = text::Utf8LengthOfUtf16(text, text + units);
  if (char* at = Reserve(bytes)) text::EncodeUtf16AsUtf8(text, text + units, at);
  if (adjust == std::ios_base::left) AppendFill(pad);
}

void TraceStream::WriteWideCString(const char16_t* text) noexcept {
  // Null skips the length scan and is printed as (null) by the callee.
  WritePaddedWide(text, text != nullptr ? Utf16Length(text) : 0);
}

// ---- numbers --------------------------------------------------------------------

unsigned TraceStream::Base() const noexcept {
  // No base flag, or several at once, means decimal.
  fmtflags base = flags_ & std::ios_base::basefield;
  if (base == std::ios_base::oct) return 8;
  if (base == std::ios_base::hex) return 16;
  return 10;
}

void TraceStream::WriteNumber(std::uint64_t magnitude, bool negative) noexcept {
  unsigned base = Base();
  if (base > 16) base = 16;
  // Filled from the end, lowest digit first. The longest case is a 64-bit value in octal with 22
  // digits, and the do loop gives zero its one digit.
  char digits[24];
  std::size_t n = 0;
  char* end = digits + sizeof(digits);
  do {
    *--end = kDigits[magnitude % base];
    magnitude /= base;
    ++n;
  } while (magnitude != 0);
  const char* prefix = nullptr;
  std::size_t prefix_length = 0;
  if (negative) {
    prefix = "-";
    prefix_length = 1;
  } else if (flags_ & std::ios_base::showbase) {
    // Zero gets the prefix as well: 0x0 in hex and 00 in octal.
    if (base == 16) {
      prefix = "0x";
      prefix_length = 2;
    } else if (base == 8) {
      prefix = "0";
      prefix_length = 1;
    }
  }
  WritePadded(end, n, prefix, prefix_length);
}

void TraceStream::WriteSigned(std::int32_t value) noexcept {
  // A minus sign appears in decimal only; in hex -1 is written as its 32-bit pattern, ffffffff.
  // Widening before the negation lets -2147483648 become 2147483648 without overflow.
  if (value < 0 && Base() == 10) {
    WriteNumber(static_cast<std::uint64_t>(-static_cast<std::int64_t>(value)), true);
  } else {
    // Going through 32 bits first stops sign extension, which would turn -1 into sixteen hex
    // digits.
    WriteNumber(static_cast<std::uint32_t>(value), false);
  }
}

void TraceStream::WriteInt64(std::int64_t value) noexcept {
  if (value < 0 && Base() == 10) {
    // Unsigned subtraction wraps by definition, so even the smallest 64-bit value gets its correct
    // magnitude, which a signed negation could not hold.
    WriteNumber(0 - static_cast<std::uint64_t>(value), true);
  } else {
    WriteNumber(static_cast<std::uint64_t>(value), false);
  }
}

void TraceStream::WriteUnsigned(std::uint32_t value) noexcept { WriteNumber(value, false); }

void TraceStream::WriteUInt64(std::uint64_t value) noexcept { WriteNumber(value, false); }

void TraceStream::WriteResultCode(result_t code) noexcept {
  // A width set by the caller is used up by these two characters, so the eight digits follow
  // directly: code 5 gives 0x00000005.
  WritePadded("0x", 2);
  fmtflags saved_flags = flags_;
  char saved_fill = fill_;
  // Exactly eight digits whatever the caller's adjustment and base prefix.
  flags_ = (flags_ & ~(std::ios_base::basefield | std::ios_base::adjustfield |
                       std::ios_base::showbase)) |
           std::ios_base::hex | std::ios_base::right;
  fill_ = '0';
  width_ = 8;
  WriteUnsigned(static_cast<std::uint32_t>(code));
  // Flags and fill are put back for the caller; the width was already reset by the number.
  flags_ = saved_flags;
  fill_ = saved_fill;
}

void TraceStream::WriteResultCodeWithText(result_t code) noexcept {
  WriteResultCode(code);
  WritePadded(" (", 2);
  WriteWideCString(ResultCodeText(code));
  WritePadded(")", 1);
}

// ---- composite items ------------------------------------------------------------

void TraceStream::WriteSourceLocation(const SourceLocation& where) noexcept {
  // A pending width applies to the file name, the first item written.
  WriteCString(where.file);
  WritePadded(":", 1);
  fmtflags saved = flags_;
  flags_ = (flags_ & ~std::ios_base::basefield) | std::ios_base::dec;
  WriteSigned(where.line);
  flags_ = saved;
}

// Produces the form file:31(first),(second) failed: result = and stops there, leaving the value to
// be written next.
void TraceStream::WriteCheckFailure(const CheckFailure& check) noexcept {
  WriteSourceLocation({check.file, check.line});
  WritePadded("(", 1);
  WriteCString(check.first);
  WritePadded("),(", 3);
  WriteCString(check.second);
  static constexpr char kTail[] = ") failed: result = ";
  WritePadded(kTail, sizeof(kTail) - 1);
}

void TraceStream::WriteException(const Exception& e) noexcept {
  // Building the text allocates and may throw, and an exception leaving a noexcept method would
  // end the process.
  try {
    std::string text = FormatExceptionChain(e);
    WritePadded(text.data(), text.size());
  } catch (...) {
    // Out of memory while describing: the line keeps what it has.
    width_ = 0;
  }
}

// ---- manipulators ---------------------------------------------------------------

void TraceStream::ApplyManipulator(Manipulator m) noexcept {
  using B = std::ios_base;
  // The whole field is cleared before the new bit is set; otherwise hex after dec would leave both
  // on, which Base reads as decimal.
  auto set = [&](fmtflags bits, fmtflags field) { flags_ = (flags_ & ~field) | bits; };
  // Standard manipulators are functions, so they are recognised by address; one not listed here
  // leaves the flags unchanged.
  if (m == static_cast<Manipulator>(std::hex)) set(B::hex, B::basefield);
  else if (m == static_cast<Manipulator>(std::oct)) set(B::oct, B::basefield);
  else if (m == static_cast<Manipulator>(std::dec)) set(B::dec, B::basefield);
  else if (m == static_cast<Manipulator>(std::left)) set(B::left, B::adjustfield);
  else if (m == static_cast<Manipulator>(std::right)) set(B::right, B::adjustfield);
  else if (m == static_cast<Manipulator>(std::internal)) set(B::internal, B::adjustfield);
  else if (m == static_cast<Manipulator>(std::fixed)) set(B::fixed, B::floatfield);
  else if (m == static_cast<Manipulator>(std::scientific)) set(B::scientific, B::floatfield);
  else if (m == static_cast<Manipulator>(std::showbase)) flags_ |= B::showbase;
}

void TraceStream::ApplyWidthOrPrecision(Param which, std::int64_t value) noexcept {
  if (which == Param::kWidth) {
    // A negative width counts as none, since the conversion to size_t would make it a huge pad.
    width_ = value > 0 ? static_cast<std::size_t>(value) : 0;
  } else if (which == Param::kPrecision) {
    precision_ = static_cast<std::streamsize>(value);
  }
}

namespace {
// Reads the value a standard parameterised manipulator carries.
template <class M, class Get>
std::int64_t ValueOf(M m, Get get) noexcept {
  try {
    // The type behind std::setw has no standard accessor, so the manipulator is applied to a
    // stream without a buffer and the value is read back from that stream.
    std::ostream probe(nullptr);
    probe << m;
    return static_cast<std::int64_t>(get(probe));
  } catch (...) {
    return 0;
  }
}
}  // namespace

// The parameter type is unspecified by the standard, hence the decltype; setw and setprecision
// must have different types for both overloads to exist.
TraceStream& TraceStream::operator<<(decltype(std::setw(0)) m) noexcept {
  ApplyWidthOrPrecision(Param::kWidth, ValueOf(m, [](std::ostream& o) { return o.width(); }));
  return *this;
}

TraceStream& TraceStream::operator<<(decltype(std::setprecision(0)) m) noexcept {
  ApplyWidthOrPrecision(Param::kPrecision,
                        ValueOf(m, [](std::ostream& o) { return o.precision(); }));
  return *this;
}

}  // namespace yra
