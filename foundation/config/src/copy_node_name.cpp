// The name-buffer rule shared by every node interface.
#include <cstring>

#include <yra/storage.h>

namespace yra {

result_t CopyNodeName(const char* name, std::uint32_t length, char* buffer, std::uint32_t* size) noexcept {
  if (size == nullptr) return kInvalidArgument;
  if (buffer == nullptr) {
    *size = length + 1;
    return kOk;
  }
  if (*size < length + 1) return kBufferTooSmall;
  if (length != 0) std::memcpy(buffer, name, length);
  buffer[length] = '\0';
  *size = length;
  return kOk;
}

}  // namespace yra
