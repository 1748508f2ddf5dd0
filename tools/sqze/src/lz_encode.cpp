// The LZ coder of the squeezed-file format. A reader takes flag bits from
// 16-bit little-endian words, lowest bit first, and reads the next word the
// moment the sixteenth bit of the current one is taken - even in the middle of
// an item. The writer therefore reserves the next word at exactly that point
// of the stream and fills it in as its bits are decided.
#include <algorithm>
#include <vector>

#include "zep/sqze_writer.h"

namespace zep::sqze {
namespace {

constexpr std::size_t kWindow = 8192;     // longest distance of a long match
constexpr std::size_t kShortWindow = 256; // longest distance of a short match
constexpr std::size_t kMaxLong = 256;     // longest match
constexpr std::size_t kMaxShort = 5;      // longest short match
constexpr int kChainDepth = 48;
constexpr std::size_t kHashBits = 15;

class TokenWriter {
 public:
  explicit TokenWriter(std::vector<std::uint8_t>& out) : out_(out) { Reserve(); }

  void Flag(bool bit) {
    if (bit) word_ = static_cast<std::uint16_t>(word_ | (1u << bits_));
    if (++bits_ == 16) {
      Store();
      Reserve();
    }
  }

  void Byte(std::uint8_t b) { out_.push_back(b); }

  void Literal(std::uint8_t b) {
    Flag(true);
    Byte(b);
  }

  void ShortMatch(std::size_t length, std::size_t distance) {
    const std::size_t code = length - 2;  // 0..3: high bit first, then low bit
    Flag(false);
    Flag(false);
    Flag((code & 2) != 0);
    Flag((code & 1) != 0);
    Byte(static_cast<std::uint8_t>(kShortWindow - distance));
  }

  void LongMatch(std::size_t length, std::size_t distance) {
    const std::size_t v = kWindow - distance;  // 0..8191
    const std::size_t len_bits = length <= 9 ? length - 2 : 0;
    Flag(false);
    Flag(true);
    Byte(static_cast<std::uint8_t>(v & 0xFF));
    Byte(static_cast<std::uint8_t>(((v >> 8) << 3) | len_bits));
    if (len_bits == 0) Byte(static_cast<std::uint8_t>(length - 1));
  }

  void End() {
    Flag(false);
    Flag(true);
    Byte(0);
    Byte(0);
    Byte(0);
    Store();
  }

 private:
  void Reserve() {
    word_pos_ = out_.size();
    out_.push_back(0);
    out_.push_back(0);
    word_ = 0;
    bits_ = 0;
  }
  void Store() {
    out_[word_pos_] = static_cast<std::uint8_t>(word_ & 0xFF);
    out_[word_pos_ + 1] = static_cast<std::uint8_t>(word_ >> 8);
  }

  std::vector<std::uint8_t>& out_;
  std::size_t word_pos_ = 0;
  std::uint16_t word_ = 0;
  int bits_ = 0;
};

class MatchFinder {
 public:
  MatchFinder(const std::uint8_t* data, std::size_t size)
      : data_(data), size_(size), head3_(std::size_t{1} << kHashBits, -1), prev_(kWindow, -1),
        last2_(65536, -1) {}

  // Records position pos (its 2- and 3-byte prefixes) for later searches.
  void Insert(std::size_t pos) {
    if (pos + 1 < size_) last2_[Key2(pos)] = static_cast<std::int64_t>(pos);
    if (pos + 2 < size_) {
      const std::size_t h = Hash3(pos);
      prev_[pos % kWindow] = head3_[h];
      head3_[h] = static_cast<std::int64_t>(pos);
    }
  }

  // Best match for pos among positions inserted before it.
  void Find(std::size_t pos, std::size_t& best_len, std::size_t& best_dist) const {
    best_len = 0;
    best_dist = 0;
    const std::size_t limit = std::min(kMaxLong, size_ - pos);
    if (limit < 2) return;
    if (limit >= 3) {
      std::int64_t cand = head3_[Hash3(pos)];
      for (int depth = 0; depth < kChainDepth && cand >= 0; ++depth) {
        const auto c = static_cast<std::size_t>(cand);
        const std::size_t dist = pos - c;
        if (dist == 0 || dist > kWindow) break;
        const std::size_t len = MatchLength(c, pos, limit);
        if (len > best_len || (len == best_len && dist < best_dist)) {
          best_len = len;
          best_dist = dist;
          if (len == limit) break;
        }
        const std::int64_t next = prev_[c % kWindow];
        if (next >= cand) break;  // slot reused by a newer position
        cand = next;
      }
    }
    if (best_len < 2 || (best_len == 2 && best_dist > kShortWindow)) {
      const std::int64_t c2 = last2_[Key2(pos)];
      if (c2 >= 0 && pos - static_cast<std::size_t>(c2) <= kShortWindow) {
        const auto c = static_cast<std::size_t>(c2);
        const std::size_t len = MatchLength(c, pos, std::min(limit, kMaxShort));
        if (len >= 2) {
          best_len = len;
          best_dist = pos - c;
        }
      }
    }
  }

 private:
  std::size_t Key2(std::size_t pos) const { return data_[pos] | (std::size_t{data_[pos + 1]} << 8); }
  std::size_t Hash3(std::size_t pos) const {
    const std::uint32_t v = data_[pos] | (std::uint32_t{data_[pos + 1]} << 8) |
                            (std::uint32_t{data_[pos + 2]} << 16);
    return (v * 2654435761u) >> (32 - kHashBits);
  }
  std::size_t MatchLength(std::size_t from, std::size_t pos, std::size_t limit) const {
    std::size_t n = 0;
    while (n < limit && data_[from + n] == data_[pos + n]) ++n;
    return n;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::vector<std::int64_t> head3_;
  std::vector<std::int64_t> prev_;
  std::vector<std::int64_t> last2_;
};

// Bits a match costs, to pick between forms and against literals.
std::size_t MatchCost(std::size_t len, std::size_t dist) {
  if (dist <= kShortWindow && len <= kMaxShort) return 12;
  if (len <= 9) return 18;
  return 26;
}

bool Usable(std::size_t len, std::size_t dist) {
  if (len >= 3) return true;
  return len == 2 && dist <= kShortWindow;
}

}  // namespace

std::vector<std::uint8_t> LzEncode(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> out;
  out.reserve(size / 2 + 16);
  TokenWriter writer(out);
  MatchFinder finder(data, size);

  std::size_t pos = 0;
  while (pos < size) {
    std::size_t len = 0, dist = 0;
    finder.Find(pos, len, dist);
    if (Usable(len, dist) && len < kMaxLong && pos + 1 < size) {
      // One step of lazy evaluation: a clearly better match one byte later wins.
      finder.Insert(pos);
      std::size_t next_len = 0, next_dist = 0;
      finder.Find(pos + 1, next_len, next_dist);
      if (Usable(next_len, next_dist) &&
          next_len * 9 + 9 - MatchCost(next_len, next_dist) >
              len * 9 - MatchCost(len, dist) + 1) {
        writer.Literal(data[pos]);
        ++pos;
        continue;
      }
    } else {
      finder.Insert(pos);
    }
    if (!Usable(len, dist) || len * 9 <= MatchCost(len, dist)) {
      writer.Literal(data[pos]);
      ++pos;
      continue;
    }
    if (dist <= kShortWindow && len <= kMaxShort) {
      writer.ShortMatch(len, dist);
    } else {
      writer.LongMatch(len, dist);
    }
    for (std::size_t k = 1; k < len; ++k) finder.Insert(pos + k);
    pos += len;
  }
  writer.End();
  return out;
}

}  // namespace zep::sqze
