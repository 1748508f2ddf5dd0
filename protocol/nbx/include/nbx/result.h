// Results, sink and read state shared by every nbx codec call.
//
// DecodeResult: status 0 = the value is complete, 1 = more input is needed,
//   -1 = the input is malformed or cannot be taken; count = input bytes consumed
//   by this call (final: a caller drops them and presents what follows).
// EncodeResult: status 0 = done, -1 = the sink refused a piece; count = bytes
//   produced (or, with a null sink, the bytes that would be produced).
// WriteSink: receives each piece; a negative answer refuses it and stops the
//   writer. A null sink only sizes.
// ReadState: where a resumable reader stopped; all zero when no read is under way.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nbx {

struct DecodeResult {
  std::int32_t status;
  std::size_t count;
};

struct EncodeResult {
  std::int32_t status;
  std::size_t count;
};

using WriteSink = std::int64_t (*)(const void* data, std::size_t length, void* user);

struct ReadState {
  std::int16_t phase = 0;
  std::size_t count = 0;     // items completed so far (containers)
  std::size_t expected = 0;  // items or bytes still expected
  void* buffer = nullptr;    // a pending element being read (maps)
};

inline constexpr std::int32_t kDone = 0;
inline constexpr std::int32_t kMore = 1;
inline constexpr std::int32_t kError = -1;

}  // namespace nbx
