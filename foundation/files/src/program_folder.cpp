/*
 * Finds the folder of the running program and the current working directory, and hands them out as
 * result codes or, in one wrapper, as an exception. The executable path comes from a reader
 * function passed in as a parameter, which the public functions bind to the platform's own. The
 * narrow form does the work and the wide one converts its result from UTF-8. Output strings are
 * swapped in only at the end, so a failed call leaves the caller's string as it was.
 */
#include "yra/program_folder.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>

#include "yra/exception.h"
#include "yra/file_error.h"
#include "yra/text.h"

namespace yra {

std::size_t GetExecutableDirectoryLength(std::string_view programPath) noexcept {
  const std::size_t slash = programPath.rfind('/');
  // Without a slash there is no folder and the length is 0. "/app" gives 1, keeping the root
  // itself, and "/usr/bin/app" gives 8, which drops the slash before the name.
  if (slash == std::string_view::npos) return 0;
  return slash == 0 ? 1 : slash;
}

namespace detail {

result_t GetExecutableDirectoryNarrowWith(ExecutablePathReader reader, std::string& folder) {
  try {
    std::string buffer(260, '\0');
    // Bounds the retries. If a cut read reports the full buffer size, the sizes tried are 260,
    // 520, 1040, 2080 and 4160.
    for (int call = 0; call < 5; ++call) {
      std::size_t n = 0;
      const platform::Error e = reader(buffer.data(), buffer.size(), &n);
      if (e != 0) return ResultFromFileError(e);
      if (n == 0) return ResultFromFileError(ENOENT);
      // A count equal to the buffer size is taken as a cut name, since a full buffer can't be told
      // from one that was too small.
      if (n < buffer.size()) {
        buffer.resize(GetExecutableDirectoryLength(std::string_view(buffer.data(), n)));
        folder.swap(buffer);
        return kOk;
      }
      // The name was cut: try again with twice the room.
      buffer.assign(std::max<std::size_t>(2 * n, 260), '\0');
    }
    // Still cut after the last try: a failure, never an empty folder.
    return kBufferTooSmall;
  } catch (const std::bad_alloc&) {
    // Allocation failures become result codes here, so callers have just one way of failing to
    // check.
    return kOutOfMemory;
  } catch (...) {
    return kUnspecifiedError;
  }
}

result_t GetExecutableDirectoryWith(ExecutablePathReader reader, string16_t& folder) {
  std::string narrow;
  const result_t r = GetExecutableDirectoryNarrowWith(reader, narrow);
  if (Failed(r)) return r;
  string16_t wide;
  const result_t c = text::Utf8RangeToWide(narrow.data(), narrow.data() + narrow.size(), wide);
  if (Failed(c)) return c;
  folder.swap(wide);
  return kOk;
}

}  // namespace detail

result_t GetExecutableDirectory(string16_t& folder) {
  return detail::GetExecutableDirectoryWith(&platform::ReadExecutablePath, folder);
}

result_t GetExecutableDirectoryNarrow(std::string& folder) {
  return detail::GetExecutableDirectoryNarrowWith(&platform::ReadExecutablePath, folder);
}

}  // namespace yra

namespace qm_sdk {

yra::result_t GetCurrentDirectoryImpl(yra::string16_t& folder) {
  try {
    std::string narrow;
    const platform::Error e = platform::GetCurrentDirectory(&narrow);
    if (e != 0) return yra::ResultFromFileError(e);
    yra::string16_t wide;
    const yra::result_t c = yra::text::Utf8RangeToWide(narrow.data(), narrow.data() + narrow.size(), wide);
    if (yra::Failed(c)) return c;
    folder.swap(wide);
    return yra::kOk;
  } catch (const std::bad_alloc&) {
    return yra::kOutOfMemory;
  } catch (...) {
    return yra::kUnspecifiedError;
  }
}

yra::string16_t GetCurrentDirectory() {
  yra::string16_t folder;
  const yra::result_t r = GetCurrentDirectoryImpl(folder);
  // This wrapper is for callers that want the value directly, so the failed code travels inside
  // the exception.
  if (yra::Failed(r)) throw yra::CheckResultFailedException("oem/helpers/qm_sdk/utils", 198, r);
  return folder;
}

}  // namespace qm_sdk
