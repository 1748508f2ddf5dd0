// The squeezed-file reader. The token stream interleaves 16-bit flag words
// with data bytes: the next word is read the moment the sixteenth bit of the
// current one is taken. At the end of the input that refill takes what is
// left (one byte as the low byte, or nothing); only a flag bit or data byte
// that an item really needs beyond the input makes the stream corrupt.
#include "yra/unsqueeze.h"

#include <cstring>

#include <yra/exception.h>
#include <zep/sqze_format.h>

namespace qm_sdk {
namespace {

constexpr std::size_t kHeaderSize = 24;
constexpr std::size_t kRecordHeaderSize = 12;
// The most output one input byte can yield: a 256-byte long match costs two
// flag bits and three bytes, so no stream expands beyond 256 / 3.25 < 79.
constexpr std::uint64_t kMaxExpansion = 80;

std::uint32_t LoadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

class TokenReader {
 public:
  TokenReader(const std::uint8_t* in, std::size_t size) : in_(in), size_(size) { Refill(); }

  bool Bit(unsigned& bit) {
    if (left_ == 0) return false;
    bit = word_ & 1u;
    word_ >>= 1;
    if (--left_ == 0) Refill();
    return true;
  }

  bool Byte(std::uint8_t& b) {
    if (pos_ >= size_) return false;
    b = in_[pos_++];
    return true;
  }

 private:
  void Refill() {
    if (pos_ >= size_) return;  // no bits left; only a bit that is needed fails
    word_ = in_[pos_++];
    if (pos_ < size_) word_ |= static_cast<unsigned>(in_[pos_++]) << 8;
    left_ = 16;
  }

  const std::uint8_t* in_;
  std::size_t size_;
  std::size_t pos_ = 0;
  unsigned word_ = 0;
  int left_ = 0;
};

[[noreturn]] void Fail(const char* message) { throw yra::CheckFailedException(YRA_SOURCE, __LINE__, message); }

constexpr const char kDecodeFailed[] = "Error unsqueezing data: unpacked data size does not match recorded one";

}  // namespace

UnsqueezeDecodeResult UnsqueezeDecode(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out,
                                      std::size_t out_size) {
  UnsqueezeDecodeResult result;
  if (in == nullptr) in_size = 0;
  if (out == nullptr) out_size = 0;
  TokenReader reader(in, in_size);
  std::size_t written = 0;

  auto copy = [&](std::size_t distance, std::size_t length) -> bool {
    if (distance > written || length > out_size - written) return false;
    std::uint8_t* dst = out + written;
    const std::uint8_t* src = dst - distance;
    // Byte by byte: an overlapping match repeats the latest bytes.
    for (std::size_t k = 0; k < length; ++k) dst[k] = src[k];
    written += length;
    return true;
  };

  for (;;) {
    unsigned flag = 0;
    if (!reader.Bit(flag)) break;
    if (flag == 1) {
      std::uint8_t b = 0;
      if (!reader.Byte(b) || written >= out_size) break;
      out[written++] = b;
      continue;
    }
    if (!reader.Bit(flag)) break;
    if (flag == 1) {
      std::uint8_t b0 = 0, b1 = 0;
      if (!reader.Byte(b0) || !reader.Byte(b1)) break;
      const std::size_t distance = 8192 - ((static_cast<std::size_t>(b1 >> 3) << 8) + b0);
      std::size_t length = b1 & 7u;
      if (length != 0) {
        length += 2;
      } else {
        std::uint8_t n = 0;
        if (!reader.Byte(n)) break;
        if (n == 0) {
          result.complete = true;
          break;
        }
        if (n == 1) continue;  // an empty item
        length = static_cast<std::size_t>(n) + 1;
      }
      if (!copy(distance, length)) break;
    } else {
      unsigned x = 0, y = 0;
      std::uint8_t o = 0;
      if (!reader.Bit(x) || !reader.Bit(y) || !reader.Byte(o)) break;
      if (!copy(256u - o, 2 + 2 * x + y)) break;
    }
  }
  result.written = static_cast<std::uint32_t>(written);
  return result;
}

std::span<const std::uint8_t> Unsqueeze(const void* data, std::uint64_t size, std::vector<std::uint8_t>& output) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (bytes == nullptr || size < kHeaderSize) Fail("Invalid squeezed data: too small");
  if (std::memcmp(bytes, zep::sqze::kMagic, 4) != 0) Fail("Invalid squeeze header: magic does not match");
  const std::uint64_t unpacked = LoadLe32(bytes + 12);
  const std::uint64_t packed = LoadLe32(bytes + 16);
  if (size != kHeaderSize + packed) {
    Fail("Invalid squeeze header: actual packed size does not match recorded one");
  }
  // A size the stream cannot reach is refused before it is allocated.
  if (unpacked > packed * kMaxExpansion) Fail(kDecodeFailed);

  output.assign(static_cast<std::size_t>(unpacked), 0);
  const UnsqueezeDecodeResult decoded =
      UnsqueezeDecode(bytes + kHeaderSize, static_cast<std::size_t>(packed), output.data(), output.size());
  if (!decoded.complete || decoded.written != unpacked) Fail(kDecodeFailed);

  for (auto& b : output) b ^= zep::sqze::kScramble;

  if (output.size() < kRecordHeaderSize) Fail("Invalid unsqueezed file header: too small");
  if (std::memcmp(output.data(), "FILE", 4) != 0) Fail("Invalid unsqueezed file header: magic does not match");
  const std::uint64_t data_length = LoadLe32(output.data() + 4);
  const std::uint64_t name_length = LoadLe32(output.data() + 8);
  // The sum in 64 bits: 32-bit lengths that wrap must not pass as a match,
  // and the name must lie inside the payload before the data range is formed.
  if (name_length > output.size() - kRecordHeaderSize ||
      output.size() != kRecordHeaderSize + data_length + name_length) {
    Fail("Invalid Unsqueezed data: actual size does not math recorded one in file header");
  }
  const std::size_t begin = kRecordHeaderSize + static_cast<std::size_t>(name_length);
  return std::span<const std::uint8_t>(output.data() + begin, output.size() - begin);
}

}  // namespace qm_sdk
