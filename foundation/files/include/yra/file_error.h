#pragma once
// Result codes of failed file-system calls of the platform layer.
//
// A platform::Error (an errno value) becomes the Windows error number of the
// same meaning and then a result code through the framework's Windows-error
// table, so every code and text stays that of the original platform.
// Pure; may be called from any thread.

#include <platform/file.h>
#include <yra/result.h>

namespace yra {

result_t ResultFromFileError(platform::Error error) noexcept;

}  // namespace yra
