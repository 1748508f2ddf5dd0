/*
 * Appends raw bytes to a byte vector; with size zero the pointer is not used.
 */
#include "yra/vector.h"

namespace yra {

void VectorAppendBytes(vector_t<std::uint8_t>& vector, const void* data, std::size_t size) {
  if (size == 0) return;
  vector.append(static_cast<const std::uint8_t*>(data), size);
}

}  // namespace yra
