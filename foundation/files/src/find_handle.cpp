/*
 * Lists folders entry by entry and walks folder trees with a stack of such listings. FindHandle
 * pulls entries from the platform reader, converts each name to UTF-16 and turns its type into
 * attribute bits. RecursiveDirectoryIterator always works on the top listing: Descend pushes a
 * subfolder, and Increment pops a finished one and goes on in its parent. Two separate tests
 * classify a single path without opening a listing. Running out of memory becomes a result code,
 * except in GetFileName, which throws.
 */
#include "yra/find_handle.h"

#include <cerrno>
#include <new>

#include "yra/file_error.h"
#include "yra/text.h"

namespace yra::filesystem {

namespace {

// Listing a missing folder (or a path that is not one) is "Path not found".
result_t ListingError(platform::Error e) {
  if (e == ENOENT || e == ENOTDIR) return kPlatformPathNotFound;
  return ResultFromFileError(e);
}

bool IsDots(const string16_t& name) { return name == u"." || name == u".."; }

}  // namespace

result_t PathToUtf8(const string16_t& path, std::string& out) noexcept {
  return text::Utf16RangeToUtf8(path.data(), path.data() + path.size(), out);
}

result_t FindHandle::Open(const string16_t& folder) { return FindFirst(folder); }

result_t FindHandle::FindFirst(const string16_t& folder) {
  try {
    std::string narrow;
    const result_t c = PathToUtf8(folder, narrow);
    if (Failed(c)) return c;
    const platform::Error e = reader_.Open(narrow);
    if (e != 0) return ListingError(e);
    // Must be set before FindNext, because Load builds the full path of a link from it.
    folder_ = narrow;
    skippedNames_ = 0;
    const result_t r = FindNext();
    // A folder always lists "." at least; an empty answer is a failure.
    if (r == kFalse) {
      // Closed so that a later FindNext reports an invalid handle instead of reading on.
      reader_.Close();
      return kPlatformPathNotFound;
    }
    return r;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

result_t FindHandle::FindNext() {
  if (!reader_.IsOpen()) return kPlatformInvalidHandle;
  for (;;) {
    platform::DirectoryEntry entry;
    bool end = false;
    const platform::Error e = reader_.Next(&entry, &end);
    if (e != 0) return ResultFromFileError(e);
    if (end) return kFalse;
    // Filled apart from data_, which only Load replaces. After a skipped name, an error or the
    // end, Current therefore still shows the last entry that loaded.
    FindData data;
    // A name that is not UTF-8 cannot be named to anyone: it is skipped
    // (and counted), so the entries behind it are still listed.
    if (Failed(text::Utf8RangeToWide(entry.name.data(), entry.name.data() + entry.name.size(), data.cFileName))) {
      ++skippedNames_;
      continue;
    }
    return Load(entry, std::move(data));
  }
}

result_t FindHandle::Load(const platform::DirectoryEntry& entry, FindData data) {
  switch (entry.type) {
    case platform::FileType::kDirectory:
      data.dwFileAttributes = kAttributeDirectory;
      break;
    case platform::FileType::kSymlink: {
      data.dwFileAttributes = kAttributeReparsePoint;
      platform::FileStatus st;
      std::string full = folder_;
      if (!full.empty() && full.back() != '/') full.push_back('/');
      full += entry.name;
      // The link's target decides the extra bits. A link whose status cannot be read stays in the
      // listing with kAttributeReparsePoint alone.
      if (platform::GetStatus(full, &st, false) == 0) {
        if (st.target_type == platform::FileType::kDirectory) data.dwFileAttributes |= kAttributeDirectory;
        if (st.target_type == platform::FileType::kOther) data.dwFileAttributes |= kAttributeDevice;
      }
      break;
    }
    case platform::FileType::kOther:
      // A FIFO, socket or device: nothing a reader of files may open.
      data.dwFileAttributes = kAttributeDevice;
      break;
    default:
      data.dwFileAttributes = kAttributeNormal;
      break;
  }
  data_ = std::move(data);
  return kOk;
}

string16_t FindHandle::GetFileName() const {
  try {
    return data_.cFileName;
  } catch (const std::bad_alloc&) {
    // Callers of GetFileName must expect this type, not std::bad_alloc, when the copy finds no
    // memory.
    throw text::BadCast();
  }
}

result_t RecursiveDirectoryIterator::Open(const std::string& folder) {
  try {
    // The old walk is dropped first, so a folder that cannot be converted or opened leaves the
    // iterator at its end.
    levels_.clear();
    string16_t wide;
    const result_t c = text::Utf8RangeToWide(folder.data(), folder.data() + folder.size(), wide);
    if (Failed(c)) return c;
    auto handle = std::make_unique<FindHandle>();
    const result_t r = handle->Open(wide);
    if (Failed(r)) return r;
    levels_.push_back(Level{std::move(handle), std::move(wide)});
    return Descend();
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

result_t RecursiveDirectoryIterator::Increment() {
  try {
    while (!levels_.empty()) {
      const result_t r = levels_.back().handle->FindNext();
      if (r == kOk) return Descend();
      // The level stays on the stack after an error, so another Increment asks the same listing
      // again.
      if (r != kFalse) return r;
      // This folder is done: continue in the one below.
      levels_.pop_back();
    }
    return kFalse;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

const FindData* RecursiveDirectoryIterator::Current() const noexcept {
  return levels_.empty() ? nullptr : &levels_.back().handle->Current();
}

string16_t RecursiveDirectoryIterator::GetCurrentDirectory() const {
  return levels_.empty() ? string16_t() : levels_.back().path;
}

// Entering a folder replaces the current entry at once. When a walk of "/a" reaches the folder
// "b", the caller next sees the first entry inside it, with "/a/b" as the current directory, and
// never the entry "b" itself.
result_t RecursiveDirectoryIterator::Descend() {
  if (!descend_ || levels_.empty()) return kOk;
  const FindData& entry = levels_.back().handle->Current();
  // A link to a folder carries both bits and is refused, since following it could lead the walk
  // round in a circle; "." and ".." would do the same.
  if ((entry.dwFileAttributes & kAttributeDirectory) == 0 || (entry.dwFileAttributes & kAttributeReparsePoint) != 0 ||
      IsDots(entry.cFileName)) {
    return kOk;
  }
  string16_t path = levels_.back().path;
  if (path.empty() || path[path.size() - 1] != u'/') path.push_back(u'/');
  path.append(entry.cFileName);
  auto handle = std::make_unique<FindHandle>();
  const result_t r = handle->Open(path);
  // The parent level still stands on the folder that failed to open, so the next Increment moves
  // on to its sibling.
  if (Failed(r)) return r;
  levels_.push_back(Level{std::move(handle), std::move(path)});
  // The new level stands on ".", which is never entered.
  return kOk;
}

namespace {

// A final link is reported as itself: type says it is a link and target_type what it points at,
// which lets the two tests below tell folders from links to folders.
result_t Attributes(const string16_t& path, platform::FileStatus* st) {
  std::string narrow;
  const result_t c = PathToUtf8(path, narrow);
  if (Failed(c)) return c;
  const platform::Error e = platform::GetStatus(narrow, st, false);
  if (e != 0) return ResultFromPathError(e, narrow);
  return kOk;
}

}  // namespace

// Yes is kOk and no is kFalse, which also counts as success. Callers must compare with kOk;
// Succeeded only tells that the path could be examined.
result_t IsNotPlainDirectory(const string16_t& path) {
  try {
    platform::FileStatus st;
    const result_t r = Attributes(path, &st);
    if (Failed(r)) return r;
    return st.type == platform::FileType::kDirectory ? kOk : kFalse;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

result_t IsNotDirectoryLink(const string16_t& path) {
  try {
    platform::FileStatus st;
    const result_t r = Attributes(path, &st);
    if (Failed(r)) return r;
    return st.type == platform::FileType::kSymlink && st.target_type == platform::FileType::kDirectory ? kOk : kFalse;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

}  // namespace yra::filesystem
