// Creating a folder chain for the squeezed-file extractor.
#include "loader/util/dirs.h"

#include <cerrno>
#include <cstring>

#include "loader/util/utf.h"
#include "loader/util/wformat.h"
#include "platform/file.h"
#include "wutils/error.h"

namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Creates one folder; the errno-style result of the host (0 on success).
int MakeOne(const char16_t* path, std::size_t units) {
  std::string narrow;
  if (!zep_loader_utf::Utf16ToUtf8(path, units, &narrow, nullptr)) return EILSEQ;
  // Both separators name the same thing here: the host only knows '/'.
  for (char& c : narrow)
    if (c == '\\') c = '/';
  const platform::Error err = platform::CreateDirectory(narrow);
  if (err != 0) errno = err;
  return err;
}

bool IsFolder(const char16_t* path, std::size_t units) {
  std::string narrow;
  if (!zep_loader_utf::Utf16ToUtf8(path, units, &narrow, nullptr)) return false;
  for (char& c : narrow)
    if (c == '\\') c = '/';
  platform::FileStatus status;
  const platform::Error err = platform::GetStatus(narrow, &status);
  if (err != 0) {
    errno = err;
    return false;
  }
  if (status.type != platform::FileType::kDirectory) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

}  // namespace

std::int32_t zep_make_directories(ZEPAllocator* allocator, const char16_t* path) {
  const std::size_t units = zep_wcslen(path);
  auto* copy = static_cast<char16_t*>(ZEPAllocator_alloc(allocator, (units + 1) * sizeof(char16_t)));
  // Every failure says its cause in errno, which callers read to tell a
  // refusing folder from anything else: a stale value must never answer.
  if (copy == nullptr) {
    errno = ENOMEM;
    return ZEP_ERROR_NO_MEMORY;
  }
  if (units != 0) std::memcpy(copy, path, units * sizeof(char16_t));
  copy[units] = 0;

  std::int32_t result = ZEP_ERROR_WRITE;
  std::size_t len = units;
  if (len == 0) errno = EINVAL;
  if (len != 0) {
    if (copy[len - 1] == u'/') copy[--len] = 0;
    if (len == 0) {
      // The path was "/" alone: the root is always there.
      result = IsFolder(u"/", 1) ? ZEP_OK : ZEP_ERROR_WRITE;
    } else if (MakeOne(copy, len) == 0) {
      result = ZEP_OK;
    } else {
      // Walk the prefixes from the second character, so a leading separator
      // never gives an empty first component.
      bool missing_parent = false;
      for (std::size_t i = 1; i <= len; ++i) {
        if (i < len && !IsSeparator(copy[i])) continue;
        // Only a missing parent stops the walk; an existing folder (or any
        // other refusal) is judged by the final check below.
        if (MakeOne(copy, i) == ENOENT) {
          missing_parent = true;
          break;
        }
      }
      // The answer is success only when a folder stands at the end.
      if (!missing_parent && IsFolder(copy, len)) result = ZEP_OK;
    }
  }
  ZEPAllocator_free(allocator, copy);
  return result;
}

TEString<char16_t>& zep_join_path(const char16_t* folder, const char16_t* name, TEString<char16_t>& out) {
  const std::int32_t rc = out.Assign(folder != nullptr ? folder : u"");
  if (rc != ZEP_OK) throw ZEPErrorException(rc);
  const std::size_t n = out.GetLength();
  if (n != 0 && !IsSeparator(out.c_str()[n - 1])) out.Append(u"/", 1);
  const std::int32_t rc2 = out.Append(name != nullptr ? name : u"");
  if (rc2 != ZEP_OK) throw ZEPErrorException(rc2);
  return out;
}
