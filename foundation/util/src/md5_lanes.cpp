// Several MD5 digests at once. One MD5 is a chain of 64 dependent steps, so a
// processor runs it far below its width; four messages in the four 32-bit
// lanes of one vector take the same steps side by side for about the time of
// one. Each lane reads its message's whole blocks in place and its last block
// or two from a padded copy; a lane whose message has fewer blocks than the
// longest keeps its state while the others go on. The lanes are built once
// for any processor of the target and, on x86-64, once more for processors
// with AVX-512VL, whose one-instruction rotation shortens every step; the
// first call picks the build the processor runs.
#include <algorithm>
#include <cstring>

#include "yra/md5.h"

#include "md5_compress.h"
#include "md5_lanes.h"

namespace yra {
namespace {

// Four 32-bit lanes; the compiler maps this to one vector register of the
// target (SSE2 on x86-64, NEON on ARM) without any platform header.
using Lanes = std::uint32_t __attribute__((vector_size(16)));
constexpr std::size_t kLanes = 4;

struct Lane {
  const std::uint8_t* data = nullptr;  // the message; its whole blocks are read in place
  std::size_t whole = 0;               // whole 64-byte blocks in the message
  std::size_t blocks = 0;              // blocks with the padding: whole + 1 or 2
  std::uint8_t tail[2 * MD5::kBlockSize];  // the rest of the message, padded, with its bit length
};

[[gnu::always_inline]] inline void Prepare(std::string_view message, Lane& lane) {
  const std::size_t size = message.size();
  lane.data = reinterpret_cast<const std::uint8_t*>(message.data());
  lane.whole = size / MD5::kBlockSize;
  const std::size_t rest = size % MD5::kBlockSize;
  // The 0x80 byte and the 8-byte length must fit after the rest.
  const std::size_t tail_size = rest < 56 ? MD5::kBlockSize : 2 * MD5::kBlockSize;
  lane.blocks = lane.whole + tail_size / MD5::kBlockSize;
  // Whole blocks of zeros first: a fixed size is a few wide stores.
  std::memset(lane.tail, 0, MD5::kBlockSize);
  if (tail_size > MD5::kBlockSize) std::memset(lane.tail + MD5::kBlockSize, 0, MD5::kBlockSize);
  if (rest != 0) std::memcpy(lane.tail, lane.data + lane.whole * MD5::kBlockSize, rest);
  lane.tail[rest] = 0x80;
  // The length in bits, modulo 2^64, as RFC 1321 appends it.
  const std::uint64_t bits = static_cast<std::uint64_t>(size) << 3;
  md5_detail::StoreLe32(lane.tail + tail_size - 8, static_cast<std::uint32_t>(bits));
  md5_detail::StoreLe32(lane.tail + tail_size - 4, static_cast<std::uint32_t>(bits >> 32));
}

[[gnu::always_inline]] inline const std::uint8_t* BlockOf(const Lane& lane, std::size_t b) {
  static constexpr std::uint8_t kIdle[MD5::kBlockSize] = {};
  if (b < lane.whole) return lane.data + b * MD5::kBlockSize;
  if (b < lane.blocks) return lane.tail + (b - lane.whole) * MD5::kBlockSize;
  return kIdle;  // a finished or unused lane: hashed, then thrown away
}

// Up to four messages (count 1 to 4) into digests; inlined into each build.
[[gnu::always_inline]] inline void DigestLanes(const std::string_view* messages, std::size_t count,
                                               MD5::Digest* digests) {
  Lane lanes[kLanes];
  std::size_t longest = 0;
  for (std::size_t l = 0; l < count; ++l) {
    Prepare(messages[l], lanes[l]);
    longest = std::max(longest, lanes[l].blocks);
  }

  Lanes state[4];
  for (int i = 0; i < 4; ++i) state[i] = Lanes{} + md5_detail::kInitialState[i];
  for (std::size_t b = 0; b < longest; ++b) {
    const std::uint8_t* p[kLanes];
    Lanes live;
    for (std::size_t l = 0; l < kLanes; ++l) {
      p[l] = BlockOf(lanes[l], b);
      live[l] = b < lanes[l].blocks ? ~0u : 0u;
    }
    Lanes x[16];
    for (int k = 0; k < 16; ++k)
      x[k] = Lanes{md5_detail::LoadLe32(p[0] + 4 * k), md5_detail::LoadLe32(p[1] + 4 * k),
                   md5_detail::LoadLe32(p[2] + 4 * k), md5_detail::LoadLe32(p[3] + 4 * k)};
    Lanes next[4] = {state[0], state[1], state[2], state[3]};
    md5_detail::Compress(next, x);
    for (int i = 0; i < 4; ++i) state[i] = (next[i] & live) | (state[i] & ~live);
  }

  for (std::size_t l = 0; l < count; ++l)
    for (int i = 0; i < 4; ++i) md5_detail::StoreLe32(digests[l].data() + 4 * i, state[i][l]);
}

}  // namespace

namespace md5_detail {

void DigestLanesPortable(const std::string_view* messages, std::size_t count, MD5::Digest* digests) {
  DigestLanes(messages, count, digests);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("arch=x86-64-v4"))) void DigestLanesWide(const std::string_view* messages,
                                                                std::size_t count, MD5::Digest* digests) {
  DigestLanes(messages, count, digests);
}

LanesFunction WideLanes() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") ? &DigestLanesWide : nullptr;
}
#else
LanesFunction WideLanes() { return nullptr; }
#endif

}  // namespace md5_detail

void Md5OfEach(std::span<const std::string_view> messages, MD5::Digest* digests) {
  static const md5_detail::LanesFunction lanes =
      md5_detail::WideLanes() != nullptr ? md5_detail::WideLanes() : &md5_detail::DigestLanesPortable;
  for (std::size_t first = 0; first < messages.size(); first += kLanes) {
    const std::size_t count = std::min(kLanes, messages.size() - first);
    lanes(messages.data() + first, count, digests + first);
  }
}

}  // namespace yra
