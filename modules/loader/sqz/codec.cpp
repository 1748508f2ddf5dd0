// CRC-32 and the LZ decoder of squeezed files. The decoder copies matches one
// byte at a time so a distance shorter than the length repeats recent bytes.
#include "loader/sqz/codec.h"

#include <array>
#include <cstring>

namespace zep_sqz {
namespace {

// Eight tables: table[k][b] is the CRC of byte b followed by k zero bytes, so
// eight input bytes are folded per step.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;
constexpr CrcTables MakeCrcTables() {
  CrcTables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (std::uint32_t i = 0; i < 256; ++i)
    for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}
constexpr CrcTables kCrc = MakeCrcTables();

std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Reads the stream: data bytes and the interleaved flag words.
class Stream {
 public:
  Stream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool Byte(std::uint8_t* out) {
    if (pos_ >= size_) return false;
    *out = data_[pos_++];
    return true;
  }

  // Loads a flag word: two bytes, or the last byte alone as the low byte.
  bool LoadFlags() {
    bits_left_ = 16;
    if (size_ - pos_ >= 2) {
      flags_ = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
      pos_ += 2;
      have_flags_ = true;
    } else if (pos_ < size_) {
      flags_ = data_[pos_++];
      have_flags_ = true;
    } else {
      have_flags_ = false;
    }
    return have_flags_;
  }

  // Takes one flag bit; the next word is read the moment the sixteenth bit
  // of a word has been taken, before any data byte that follows.
  bool Bit(int* bit) {
    if (!have_flags_) return false;
    *bit = flags_ & 1;
    flags_ = static_cast<std::uint16_t>(flags_ >> 1);
    if (--bits_left_ == 0) LoadFlags();
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::uint16_t flags_ = 0;
  int bits_left_ = 0;
  bool have_flags_ = false;
};

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, const void* bytes, std::size_t length) {
  if (bytes == nullptr) return 0;
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  crc = ~crc;
  while (length >= 8) {
    const std::uint32_t lo = crc ^ (static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                    (static_cast<std::uint32_t>(p[2]) << 16) |
                                    (static_cast<std::uint32_t>(p[3]) << 24));
    crc = kCrc[7][lo & 0xFF] ^ kCrc[6][(lo >> 8) & 0xFF] ^ kCrc[5][(lo >> 16) & 0xFF] ^ kCrc[4][lo >> 24] ^
          kCrc[3][p[4]] ^ kCrc[2][p[5]] ^ kCrc[1][p[6]] ^ kCrc[0][p[7]];
    p += 8;
    length -= 8;
  }
  while (length-- != 0) crc = kCrc[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::size_t lz_decode(const std::uint8_t* packed, std::uint8_t* out, std::size_t packed_length,
                      std::size_t out_size, bool* ended) {
  if (ended != nullptr) *ended = false;
  if (packed == nullptr && packed_length != 0) return 0;
  Stream in(packed, packed_length);
  std::size_t produced = 0;
  if (!in.LoadFlags()) return 0;
  for (;;) {
    int bit = 0;
    if (!in.Bit(&bit)) return produced;
    if (bit == 1) {
      std::uint8_t b = 0;
      if (!in.Byte(&b) || produced >= out_size) return produced;
      out[produced++] = b;
      continue;
    }
    if (!in.Bit(&bit)) return produced;
    std::size_t length = 0;
    std::size_t distance = 0;
    if (bit == 0) {
      int h = 0;
      int l = 0;
      std::uint8_t b = 0;
      if (!in.Bit(&h) || !in.Bit(&l) || !in.Byte(&b)) return produced;
      length = 2 + 2 * static_cast<std::size_t>(h) + static_cast<std::size_t>(l);
      distance = 256 - static_cast<std::size_t>(b);
    } else {
      std::uint8_t e = 0;
      std::uint8_t f = 0;
      if (!in.Byte(&e) || !in.Byte(&f)) return produced;
      distance = 8192 - 256 * static_cast<std::size_t>(f >> 3) - e;
      if ((f & 7) != 0) {
        length = static_cast<std::size_t>(f & 7) + 2;
      } else {
        std::uint8_t g = 0;
        if (!in.Byte(&g)) return produced;
        if (g == 0) {
          if (ended != nullptr) *ended = true;
          return produced;
        }
        if (g == 1) continue;  // an empty item
        length = static_cast<std::size_t>(g) + 1;
      }
    }
    if (distance > produced || length > out_size - produced) return produced;
    for (std::size_t i = 0; i < length; ++i, ++produced) out[produced] = out[produced - distance];
  }
}

bool parse_header(const std::uint8_t* bytes, std::size_t size, Header* header) {
  if (bytes == nullptr || size < kHeaderSize) return false;
  std::memcpy(header->magic, bytes, 4);
  header->version = Le32(bytes + 4);
  header->header_size = Le32(bytes + 8);
  header->unpacked_size = Le32(bytes + 12);
  header->packed_size = Le32(bytes + 16);
  header->crc32 = Le32(bytes + 20);
  return true;
}

}  // namespace zep_sqz
