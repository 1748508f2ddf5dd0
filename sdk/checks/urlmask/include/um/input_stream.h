// The input stream through which the URL-mask library reads database files, and
// the read of one section.
//
// Contract: InputStreamI is implemented by the caller (an adapter over the
// framework's file objects); the library holds it by shared pointer and uses it
// from the loading thread only. Results of -1 mean failure.
//
// ReadSection seeks to the section and reads it in one Read. A seek that fails
// (returns -1 or lands elsewhere) or a Read that returns -1 throws
// um::intl::FileIOError code 1; a Read that returns fewer bytes than asked
// throws code 2, and so does a section that ends beyond the stream's Size()
// (when known), before any memory is taken for it. The buffer is resized to
// the section size.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace um {

class InputStreamI {
 public:
  // Moves to the position, counted from the start of the file. Returns the new
  // position, or -1.
  virtual std::int64_t Seek(std::uint64_t position) = 0;
  // Returns the size of the file in bytes, or -1.
  virtual std::int64_t Size() = 0;
  // Reads up to count bytes. Returns the number of bytes read, or -1.
  virtual std::int64_t Read(void* buffer, std::uint32_t count) = 0;
  virtual ~InputStreamI() = default;
};

using InputStreamPtr = std::shared_ptr<InputStreamI>;

namespace intl {

void ReadSection(std::uint32_t offset, std::uint32_t size, std::vector<std::uint8_t>& buffer,
                 InputStreamI& stream);

}  // namespace intl
}  // namespace um
