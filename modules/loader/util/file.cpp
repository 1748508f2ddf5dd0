// SimpleFile over the platform's file layer. The open flags keep their runtime
// values because the sectioned container passes them through unchanged.
#include "loader/util/file.h"

#include <cerrno>
#include <limits>

#include "loader/util/log.h"
#include "platform/loader_fs.h"
#include "platform/outside_file.h"
#include "loader/util/utf.h"
#include "loader/util/wformat.h"

using namespace zep_loader;

// Closing here also releases a held lock and removes a temporary file.
SimpleFile::~SimpleFile() { Close(); }

// An object can be opened again; the earlier file is closed first. Each failure returns
// kFileOpenFailed with no file open and both access flags off.
std::int32_t SimpleFile::Open(const char16_t* path, std::uint32_t flags, std::uint32_t /*permissions*/) {
  // Has to run before flags_ is replaced, because Close decides by the old flags whether to
  // unlock.
  Close();
  flags_ = flags;
  can_read_ = can_write_ = false;
  remove_on_close_.clear();
  if (path == nullptr) return kFileOpenFailed;

  std::string narrow;
  if (!zep_loader_utf::Utf16ToUtf8(path, zep_wcslen(path), &narrow, nullptr) || narrow.empty())
    return kFileOpenFailed;

  platform::OpenOptions options;
  // Either bit under 0x300 gives access in both directions, whatever the low four bits ask for.
  if ((flags & 0x300) != 0) {
    can_read_ = can_write_ = true;
  } else {
    switch (flags & 0xF) {
      case kFileReadOnly: can_read_ = true; break;
      case kFileWriteOnly: can_write_ = true; break;
      case kFileReadWrite: can_read_ = can_write_ = true; break;
      default: break;  // no access: the file opens, transfers fail
    }
  }
  if (can_write_) options.access = can_read_ ? platform::Access::kReadWrite : platform::Access::kWrite;
  else options.access = platform::Access::kRead;

  switch (flags & 0x300) {
    case 0: options.disposition = platform::Disposition::kOpenExisting; break;
    case kFileCreate:
      options.disposition = (flags & kFileExclusive) != 0 ? platform::Disposition::kCreateNew
                                                          : platform::Disposition::kOpenAlways;
      break;
    case kFileTruncate: options.disposition = platform::Disposition::kTruncateExisting; break;
    // With both bits set the file is made, or emptied if it exists. kFileExclusive does not demand
    // a new file here; it only leads to the lock below.
    default: options.disposition = platform::Disposition::kCreateAlways; break;
  }
  options.share = platform::Share::kAll;
  options.mode = 0666;

  // A file only read is one from outside (bases, their copies): opened
  // without blocking and only when it is a regular file.
  platform::OutsideFileOptions reading;
  // An open without any access also lands here, since its host access is kRead too.
  const bool onlyRead = options.access == platform::Access::kRead &&
                        options.disposition == platform::Disposition::kOpenExisting;
  if ((onlyRead ? platform::OpenOutsideFile(narrow, reading, &file_) : platform::File::Open(narrow, options, &file_)) !=
      0) {
    can_read_ = can_write_ = false;
    return kFileOpenFailed;
  }
  // A folder is not a file: the host would open it for reading.
  platform::FileStatus status;
  if (file_.GetStatus(&status) != 0 || status.type == platform::FileType::kDirectory) {
    file_.Close();
    can_read_ = can_write_ = false;
    return kFileOpenFailed;
  }
  // Noted only once the open has succeeded, so a failed open never leads to removing a file that
  // was there before.
  if ((flags & kFileTemporary) != 0) remove_on_close_ = narrow;
  if ((flags & kFileExclusive) != 0) Lock();
  return 0;
}

// The order counts: unlocking needs the descriptor, so it comes before the close, and a temporary
// file is removed after it, as some hosts refuse to delete an open file. The result reflects the
// close alone. Closing twice is harmless and gives 0.
std::int32_t SimpleFile::Close() {
  if (!file_.IsOpen()) return 0;
  if ((flags_ & kFileExclusive) != 0) Unlock();
  const platform::Error err = file_.Close();
  locked_ = false;
  if (!remove_on_close_.empty()) {
    platform::RemoveFile(remove_on_close_);
    remove_on_close_.clear();
  }
  can_read_ = can_write_ = false;
  return err == 0 ? 0 : kFileIoFailed;
}

// Gives the number of bytes read, which may be less than asked, or -1. A length of 0 succeeds
// before any other check, even with no file open.
std::int64_t SimpleFile::Read(void* buffer, std::uint32_t length) {
  if (length == 0) return 0;
  if (!file_.IsOpen() || !can_read_ || buffer == nullptr) return -1;
  std::size_t done = 0;
  if (file_.Read(buffer, length, &done) != 0) return -1;
  return static_cast<std::int64_t>(done);
}

std::int64_t SimpleFile::Write(const void* buffer, std::uint32_t length) {
  if (length == 0) return 0;
  // EBADF stands for a closed file or one not open for writing; a null buffer changes it to
  // EFAULT. Refused writes are logged in the same way as host errors.
  platform::Error err = EBADF;
  std::size_t done = 0;
  if (file_.IsOpen() && can_write_ && buffer != nullptr) {
    err = file_.Write(buffer, length, &done);
    if (err == 0) return static_cast<std::int64_t>(done);
  } else if (buffer == nullptr) {
    err = EFAULT;
  }
  zep_log_error(u"Error during file writing. GetLastError() code: %d.", err);
  return -1;
}

// Origins 0, 1 and 2 count from the start, the current position and the end. Returns the new
// position, or -1.
std::int64_t SimpleFile::Seek(std::int64_t offset, std::int32_t origin) {
  platform::SeekOrigin o;
  switch (origin) {
    case 0: o = platform::SeekOrigin::kBegin; break;
    case 1: o = platform::SeekOrigin::kCurrent; break;
    case 2: o = platform::SeekOrigin::kEnd; break;
    default: return -1;
  }
  if (!file_.IsOpen()) return -1;
  std::uint64_t position = 0;
  if (file_.Seek(offset, o, &position) != 0) return -1;
  // A larger position would turn negative in the cast and look like a failure.
  if (position > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return -1;
  return static_cast<std::int64_t>(position);
}

// Works by moving the shared file position, which then stands after the bytes read. Threads using
// one object must take turns, or another call could move the position between the seek and the
// read.
std::int32_t SimpleFile::ReadAt(std::uint64_t offset, void* buffer, std::uint32_t length) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return -1;
  if (Seek(static_cast<std::int64_t>(offset), 0) < 0) return -1;
  const std::int64_t n = Read(buffer, length);
  // A count above 2147483647 does not fit the result and gives -1, although the bytes have already
  // been read by then.
  return n < 0 || n > std::numeric_limits<std::int32_t>::max() ? -1 : static_cast<std::int32_t>(n);
}

// Shares the position and the limits of ReadAt; failed writes are logged by Write.
std::int32_t SimpleFile::WriteAt(std::uint64_t offset, const void* buffer, std::uint32_t length) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return -1;
  if (Seek(static_cast<std::int64_t>(offset), 0) < 0) return -1;
  const std::int64_t n = Write(buffer, length);
  return n < 0 || n > std::numeric_limits<std::int32_t>::max() ? -1 : static_cast<std::int32_t>(n);
}

std::int64_t SimpleFile::SeekPtr(std::int64_t offset, std::int32_t origin, void** out) {
  // A host file has no directly addressable data; only memory-backed files do.
  if (out != nullptr) *out = nullptr;
  return Seek(offset, origin);
}

std::int32_t SimpleFile::Flush() {
  if (!file_.IsOpen()) return kFileIoFailed;
  return file_.Sync() == 0 ? 0 : kFileIoFailed;
}

std::int32_t SimpleFile::SetSize(std::uint64_t size) {
  if (!file_.IsOpen() || !can_write_) return kFileIoFailed;
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return kFileIoFailed;
  // Leaves the position at the new end. The length itself comes from the argument of the call
  // below, not from the position.
  Seek(static_cast<std::int64_t>(size), 0);
  return file_.SetSize(size) == 0 ? 0 : kFileIoFailed;
}

bool SimpleFile::IsOpen() { return file_.IsOpen(); }

// The kFileExclusive flag given to Open picks the kind of lock. The call waits for the lock, and
// locked_ is set only when it was obtained.
void SimpleFile::Lock() {
  if (!file_.IsOpen()) return;
  if (platform::loader_fs::LockFile(file_.Descriptor(), (flags_ & kFileExclusive) != 0, /*wait=*/true) == 0)
    locked_ = true;
}

// Returns 1 only when a lock held by this object was released. If the host refuses, locked_ stays
// set.
std::int32_t SimpleFile::Unlock() {
  if (!file_.IsOpen() || !locked_) return 0;
  if (platform::loader_fs::UnlockFile(file_.Descriptor()) != 0) return 0;
  locked_ = false;
  return 1;
}

// A closed file counts as empty, but one whose size cannot be read counts as not empty.
std::int32_t SimpleFile::IsEmpty() {
  if (!file_.IsOpen()) return 1;
  std::uint64_t size = 0;
  if (file_.GetSize(&size) != 0) return 0;
  return size == 0 ? 1 : 0;
}
