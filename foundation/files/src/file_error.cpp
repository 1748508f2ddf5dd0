#include "yra/file_error.h"

namespace yra {

result_t ResultFromFileError(platform::Error error) noexcept {
  return ResultFromWin32Error(platform::Win32ErrorFromFileErrno(error));
}

}  // namespace yra
