/*
 * Serves a block of bytes as a stream whose Read and Seek move one cursor, which may stand past
 * the end but not before the start.
 */
#include <zepsdk/checks/memory_io.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace zepsdk {

yra::result_t MemoryIO::Read(void* buffer, std::uint32_t count, std::uint32_t* done) {
  // Size 10, position 8 and count 5 give 2 bytes. At or past the end the answer is 0 bytes and
  // success; the comparison also keeps the unsigned subtraction from wrapping.
  std::uint64_t n = position_ < size_ ? std::min<std::uint64_t>(count, size_ - position_) : 0;
  if (n != 0 && buffer == nullptr) return yra::kInvalidArgument;
  if (n != 0) std::memcpy(buffer, data_ + position_, static_cast<std::size_t>(n));
  position_ += n;
  if (done != nullptr) *done = static_cast<std::uint32_t>(n);
  return yra::kOk;
}

yra::result_t MemoryIO::Seek(std::int32_t origin, std::int64_t distance, std::int64_t* position) {
  const std::int64_t base = origin == 1 ? static_cast<std::int64_t>(position_)
                            : origin == 2 ? static_cast<std::int64_t>(size_)
                                          : 0;
  std::int64_t target = 0;
  // An overflowing sum sticks at the limit it ran towards. With size 10, origin 2 and distance -3
  // give 7, while -20 is raised to 0.
  if (__builtin_add_overflow(base, distance, &target)) target = distance < 0 ? 0 : std::numeric_limits<std::int64_t>::max();
  position_ = static_cast<std::uint64_t>(std::max<std::int64_t>(target, 0));
  if (position != nullptr) *position = static_cast<std::int64_t>(position_);
  return yra::kOk;
}

yra::result_t MemoryIO::Tell(std::int64_t* position) {
  if (position == nullptr) return yra::kInvalidArgument;
  *position = static_cast<std::int64_t>(position_);
  return yra::kOk;
}

yra::result_t MemoryIO::GetSize(std::int64_t* size) {
  if (size == nullptr) return yra::kInvalidArgument;
  *size = static_cast<std::int64_t>(size_);
  return yra::kOk;
}

}  // namespace zepsdk
