#pragma once
// The folder of the running program and the current folder.
//
// Contract
// - GetExecutableDirectory / GetExecutableDirectoryNarrow: the folder of the
//   program file of the process (without a trailing "/", except for "/"
//   itself); a result code. The program's path is read into a buffer of 260
//   units that grows to twice the cut length (at least 260) when the name
//   fills it, at most 5 reads. When the fifth read still fills its buffer the
//   call fails with 0x80000044 ("Buffer too small") and leaves the result
//   alone: it never reports success with an empty folder. A failed read
//   gives its mapped error. The wide form converts the UTF-8 path to UTF-16
//   (0x80000046 for bytes that are not UTF-8).
// - qm_sdk::GetCurrentDirectory: the current folder as UTF-16; raises
//   yra::CheckResultFailedException (source "oem/helpers/qm_sdk/utils", line
//   198) with the code of GetCurrentDirectoryImpl on failure.
// - Buffer sizing reports 0x80000041 for std::bad_alloc and 0x8000004B for
//   any other exception.
// - Threading: any thread; the current folder is process-wide state.

#include <cstddef>
#include <string>
#include <string_view>

#include <platform/file.h>
#include <yra/result.h>
#include <yra/string.h>

namespace yra {

// The length of the folder part of a program path: up to its last "/",
// without that "/" unless it is the first character; 0 without any "/".
std::size_t GetExecutableDirectoryLength(std::string_view programPath) noexcept;

result_t GetExecutableDirectory(string16_t& folder);
result_t GetExecutableDirectoryNarrow(std::string& folder);

namespace detail {
// The read of the program's path the loop above uses (platform's
// ReadExecutablePath by default); replaceable for tests.
using ExecutablePathReader = platform::Error (*)(char* buffer, std::size_t size, std::size_t* length);
result_t GetExecutableDirectoryNarrowWith(ExecutablePathReader reader, std::string& folder);
result_t GetExecutableDirectoryWith(ExecutablePathReader reader, string16_t& folder);
}  // namespace detail

}  // namespace yra

namespace qm_sdk {

yra::result_t GetCurrentDirectoryImpl(yra::string16_t& folder);
yra::string16_t GetCurrentDirectory();

}  // namespace qm_sdk
