#include "yra/directory.h"

#include <new>
#include <string>

#include "yra/exception.h"
#include "yra/file_error.h"
#include "yra/find_handle.h"
#include "yra/text.h"

namespace yra {

namespace detail {

namespace {

bool IsFolderNow(const string16_t& path) {
  return filesystem::IsNotPlainDirectory(path) == kOk || filesystem::IsNotDirectoryLink(path) == kOk;
}

}  // namespace

result_t CreateDirectoryRecursiveWith(const string16_t& path, const CreateDirectoryStep& create) {
  try {
    // 1-2: an existing path decides at once; a missing one goes on.
    const result_t plain = filesystem::IsNotPlainDirectory(path);
    if (Succeeded(plain)) {
      if (plain == kOk || filesystem::IsNotDirectoryLink(path) == kOk) return kOk;
      return kPlatformInvalidPathName;
    }
    if (plain != kPlatformFileNotFound && plain != kPlatformPathNotFound) return plain;

    // 3: the parent, up to the last "/", without a trailing "/" unless it is
    // the root.
    string16_t parent;
    const std::size_t slash = path.rfind(u'/');
    if (slash != string16_t::npos) {
      parent.assign(path.data(), slash == 0 ? 1 : slash);
    }
    // 4: create the parent first.
    if (!parent.empty()) {
      if (parent == path) return kPlatformPathNotFound;
      const result_t r = CreateDirectoryRecursiveWith(parent, create);
      if (Failed(r)) return r;
    }
    // 5: create the folder itself unless it has appeared meanwhile.
    if (filesystem::IsNotPlainDirectory(path) != kOk) {
      std::string narrow;
      const result_t c = filesystem::PathToUtf8(path, narrow);
      if (Failed(c)) return c;
      const platform::Error e = create(narrow);
      if (e != 0) {
        // Someone else made it between the check and the creation: the
        // folder exists, which is all that was asked.
        if (e == EEXIST && IsFolderNow(path)) return kOk;
        return ResultFromFileError(e);
      }
    }
    return kOk;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

}  // namespace detail

result_t CreateDirectoryRecursive(const string16_t& path) {
  return detail::CreateDirectoryRecursiveWith(path, [](const std::string& p) { return platform::CreateDirectory(p); });
}

void EnsureDirectoryExists(const string16_t& path) {
  std::string narrow;
  if (Succeeded(filesystem::PathToUtf8(path, narrow))) {
    platform::FileStatus st;
    if (platform::GetStatus(narrow, &st, false) == 0) return;
  }
  const result_t r = CreateDirectoryRecursive(path);
  if (Failed(r)) {
    string16_t message(u"Error creating directory '");
    message.append(path);
    throw CheckResultFailedException(YRA_SOURCE, __LINE__, std::move(message), r);
  }
}

}  // namespace yra
