/*
 * Implements a reference-counted stream over one platform file and the function that opens a path
 * into such a stream. OpenFileIO converts the path, opens the file, creates the object and only
 * then moves the file into it. The stream calls forward to that file, turn its errors into result
 * codes and write their out values only on success, so a caller must not read these after a
 * failure.
 */
#include "yra/file_io.h"

#include <cerrno>
#include <new>

#include <platform/outside_file.h>

#include "yra/exception_catch.h"
#include "yra/file_error.h"
#include "yra/find_handle.h"
#include "yra/object_root.h"

namespace yra {

namespace detail {

result_t FileIO::Create(FileIO** out) noexcept {
  *out = nullptr;
  try {
    *out = SimpleObjectFactory::New<FileIO>();
    return kOk;
  } catch (...) {
    return TraceCurrentExceptionViaLocator(nullptr, "Exception during object construction: ");
  }
}

void FileIO::SetHandle(platform::File file) noexcept { file_ = std::move(file); }

void* FileIO::FindInterface(iid_t iid) noexcept {
  // The cast fixes which address goes into the untyped pointer; one address serves both ids
  // because IIO derives from IObject. No reference is added here.
  if (iid == kIidObject || iid == kIidIO) return static_cast<IIO*>(this);
  return nullptr;
}

result_t FileIO::Read(void* buffer, std::uint32_t count, std::uint32_t* done) {
  if (!file_.IsOpen()) return kPlatformInvalidHandle;
  size_t n = 0;
  const platform::Error e = file_.Read(buffer, count, &n);
  if (e != 0) return ResultFromFileError(e);
  if (done) *done = static_cast<std::uint32_t>(n);
  return kOk;
}

result_t FileIO::Write(const void* buffer, std::uint32_t count, std::uint32_t* done) {
  if (!file_.IsOpen()) return kPlatformInvalidHandle;
  size_t n = 0;
  const platform::Error e = file_.Write(buffer, count, &n);
  if (e != 0) return ResultFromFileError(e);
  if (done) *done = static_cast<std::uint32_t>(n);
  return kOk;
}

result_t FileIO::Seek(std::int32_t origin, std::int64_t distance, std::int64_t* position) {
  platform::SeekOrigin how;
  switch (origin) {
    case 0: how = platform::SeekOrigin::kBegin; break;
    case 1: how = platform::SeekOrigin::kCurrent; break;
    case 2: how = platform::SeekOrigin::kEnd; break;
    // The origin is judged before the handle, so a bad origin gives this code even when no file is
    // held.
    default: return kInvalidArgument;
  }
  if (!file_.IsOpen()) return kPlatformInvalidHandle;
  uint64_t pos = 0;
  const platform::Error e = file_.Seek(distance, how, &pos);
  if (e != 0) return ResultFromFileError(e);
  if (position) *position = static_cast<std::int64_t>(pos);
  return kOk;
}

result_t FileIO::Tell(std::int64_t* position) {
  if (!file_.IsOpen()) return kPlatformInvalidHandle;
  uint64_t pos = 0;
  const platform::Error e = file_.Tell(&pos);
  if (e != 0) return ResultFromFileError(e);
  if (position) *position = static_cast<std::int64_t>(pos);
  return kOk;
}

result_t FileIO::GetSize(std::int64_t* size) {
  if (!file_.IsOpen()) return kPlatformInvalidHandle;
  uint64_t n = 0;
  const platform::Error e = file_.GetSize(&n);
  if (e != 0) return ResultFromFileError(e);
  if (size) *size = static_cast<std::int64_t>(n);
  return kOk;
}

result_t FileIO::SetSize(std::int64_t size) {
  if (!file_.IsOpen()) return kPlatformInvalidHandle;
  // Refused before the cast below, which would turn -1 into an enormous unsigned size.
  if (size < 0) return ResultFromFileError(EINVAL);
  // The position moves first, so if the resize then fails the position has already changed.
  platform::Error e = file_.Seek(size, platform::SeekOrigin::kBegin, nullptr);
  if (e == 0) e = file_.SetSize(static_cast<uint64_t>(size));
  return e == 0 ? kOk : ResultFromFileError(e);
}

result_t FileIO::Flush() {
  if (!file_.IsOpen()) return kPlatformInvalidHandle;
  const platform::Error e = file_.Sync();
  return e == 0 ? kOk : ResultFromFileError(e);
}

}  // namespace detail

result_t OpenFileIO(const string16_t& path, const platform::OpenOptions& options, IIO** out) noexcept {
  *out = nullptr;
  try {
    std::string narrow;
    const result_t c = filesystem::PathToUtf8(path, narrow);
    if (Failed(c)) return c;
    // The file is opened before the object exists, so a failed open creates no FileIO and leaves
    // *out null.
    platform::File file;
    // A file opened only to be read comes from outside (a configuration, a
    // list, a stored setting): opened without blocking, regular files only.
    platform::OutsideFileOptions reading;
    reading.share = options.share;
    // Both conditions must hold; a read that may create the file takes the general open. On the
    // restricted route only the share mode is carried over from the options.
    const bool onlyRead = options.access == platform::Access::kRead &&
                          options.disposition == platform::Disposition::kOpenExisting;
    const platform::Error e =
        onlyRead ? platform::OpenOutsideFile(narrow, reading, &file) : platform::File::Open(narrow, options, &file);
    if (e != 0) return ResultFromPathError(e, narrow);
    detail::FileIO* io = nullptr;
    const result_t r = detail::FileIO::Create(&io);
    if (Failed(r)) return r;
    // Nothing from here on can fail, so the one reference made by Create passes to the caller
    // without a cleanup path.
    io->SetHandle(std::move(file));
    *out = io;
    return kOk;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

// The guard owns the descriptor. Closing it elsewhere as well is an error, since the system may
// have given the same number to another file by then.
FileHandleGuard::~FileHandleGuard() {
  if (fd_ != -1) platform::CloseDescriptor(fd_);
}

}  // namespace yra
