#include "um/input_stream.h"

#include "um/errors.h"

namespace um::intl {

void ReadSection(std::uint32_t offset, std::uint32_t size, std::vector<std::uint8_t>& buffer,
                 InputStreamI& stream) {
  // A seek that fails would make the next read take the wrong bytes: it is a
  // read failure in its own right.
  const std::int64_t at = stream.Seek(offset);
  if (at < 0 || static_cast<std::uint64_t>(at) != offset) throw FileIOError(FileIOError::kReadFailed);
  // A section that runs past the end of the file would come back short: say so
  // before taking memory for it, so a corrupt section size cannot make the
  // load ask for gigabytes. A stream that does not know its size is read.
  const std::int64_t total = stream.Size();
  if (total >= 0 && static_cast<std::uint64_t>(total) < std::uint64_t{offset} + size)
    throw FileIOError(FileIOError::kShortRead);
  buffer.resize(size);
  const std::int64_t got = stream.Read(buffer.data(), size);
  if (got < 0) throw FileIOError(FileIOError::kReadFailed);
  if (static_cast<std::uint64_t>(got) < size) throw FileIOError(FileIOError::kShortRead);
}

}  // namespace um::intl
