// File objects of the loader: the abstract IFile through which the sectioned
// container reads, and SimpleFile, its implementation over a host file.
//
// Contract:
// - IFile's virtual operations keep this order (destructor, Open, Close,
//   Read, Write, Seek, ReadAt, WriteAt, SeekPtr, Flush, SetSize, IsOpen, Lock,
//   Unlock, IsEmpty).
// - Open(path, flags, permissions): 0 opened, 22 not opened. It closes what
//   was open first and stores the flags even when it fails. The flags are
//   the runtime open-flag values: flags & 0xF 0 read, 1 write, 2 read and
//   write, anything else no access (reads and writes then fail); 0x100 create
//   (open or create; with 0x400 the file must not exist yet), 0x200 truncate
//   (an existing file), 0x300 create or truncate — any of these forces read
//   and write access; 0x400 exclusive: the first byte is locked exclusively
//   right after opening (waiting while another open holds it) and unlocked by
//   Close; 0x40 temporary: the file is removed when closed; 0x10, 0x20 (access
//   hints), 0x8000 (no text translation) and 0x20000000 (execute) change
//   nothing here. The permissions argument is accepted and not used; created
//   files get 0666 before the umask.
// - Close: 0 closed or nothing open; 14 when closing failed (the object is
//   closed all the same: the host gives the descriptor up in any case).
// - Read/Write move up to `length` bytes in a loop and return the count moved
//   (short only at the end of the file for Read), or -1. Write logs
//   "Error during file writing. GetLastError() code: %d." with the errno
//   value at error level on failure. Length 0 returns 0.
// - Seek(offset, origin 0/1/2): the new absolute position (64-bit), or -1 for
//   a failure, a resulting position below 0, or any other origin.
// - ReadAt/WriteAt: one positioned transfer; the file position follows it.
//   SeekPtr stores null in *out and seeks. Flush and SetSize: 0 or 14;
//   SetSize leaves the position at the new size.
// - Lock waits until granted: shared, or exclusive when the flags hold 0x400;
//   nothing on a closed object. Unlock is nonzero when the byte was unlocked.
//   The lock is the host's whole-file lock of the open description (every
//   locker here locks the same first byte, so it conflicts exactly as the
//   byte lock would, and it works on read-only opens): two opens conflict
//   even inside one process. Unlock answers 0 when nothing was locked. IsEmpty: 1 when closed or of size 0, 0 otherwise
//   (also when the size cannot be read).
// - Positions and sizes are 64-bit.
// Threading: no lock of its own; one thread at a time per object.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file.h"

namespace zep_loader {

inline constexpr std::uint32_t kFileReadOnly = 0x0;
inline constexpr std::uint32_t kFileWriteOnly = 0x1;
inline constexpr std::uint32_t kFileReadWrite = 0x2;
inline constexpr std::uint32_t kFileRandomHint = 0x10;
inline constexpr std::uint32_t kFileSequentialHint = 0x20;
inline constexpr std::uint32_t kFileTemporary = 0x40;
inline constexpr std::uint32_t kFileCreate = 0x100;
inline constexpr std::uint32_t kFileTruncate = 0x200;
inline constexpr std::uint32_t kFileExclusive = 0x400;
inline constexpr std::uint32_t kFileBinary = 0x8000;
inline constexpr std::uint32_t kFileExecute = 0x20000000;

inline constexpr std::int32_t kFileOpenFailed = 22;
inline constexpr std::int32_t kFileIoFailed = 14;

}  // namespace zep_loader

class IFile {
 public:
  virtual ~IFile() = default;
  virtual std::int32_t Open(const char16_t* path, std::uint32_t flags, std::uint32_t permissions) = 0;
  virtual std::int32_t Close() = 0;
  virtual std::int64_t Read(void* buffer, std::uint32_t length) = 0;
  virtual std::int64_t Write(const void* buffer, std::uint32_t length) = 0;
  virtual std::int64_t Seek(std::int64_t offset, std::int32_t origin) = 0;
  virtual std::int32_t ReadAt(std::uint64_t offset, void* buffer, std::uint32_t length) = 0;
  virtual std::int32_t WriteAt(std::uint64_t offset, const void* buffer, std::uint32_t length) = 0;
  virtual std::int64_t SeekPtr(std::int64_t offset, std::int32_t origin, void** out) = 0;
  virtual std::int32_t Flush() = 0;
  virtual std::int32_t SetSize(std::uint64_t size) = 0;
  virtual bool IsOpen() = 0;
  virtual void Lock() = 0;
  virtual std::int32_t Unlock() = 0;
  virtual std::int32_t IsEmpty() = 0;
};

class SimpleFile : public IFile {
 public:
  SimpleFile() = default;
  ~SimpleFile() override;
  SimpleFile(const SimpleFile&) = delete;
  SimpleFile& operator=(const SimpleFile&) = delete;

  std::int32_t Open(const char16_t* path, std::uint32_t flags, std::uint32_t permissions) override;
  std::int32_t Close() override;
  std::int64_t Read(void* buffer, std::uint32_t length) override;
  std::int64_t Write(const void* buffer, std::uint32_t length) override;
  std::int64_t Seek(std::int64_t offset, std::int32_t origin) override;
  std::int32_t ReadAt(std::uint64_t offset, void* buffer, std::uint32_t length) override;
  std::int32_t WriteAt(std::uint64_t offset, const void* buffer, std::uint32_t length) override;
  std::int64_t SeekPtr(std::int64_t offset, std::int32_t origin, void** out) override;
  std::int32_t Flush() override;
  std::int32_t SetSize(std::uint64_t size) override;
  bool IsOpen() override;
  void Lock() override;
  std::int32_t Unlock() override;
  std::int32_t IsEmpty() override;

  std::uint32_t flags() const { return flags_; }

 private:
  platform::File file_;
  std::uint32_t flags_ = 0;
  bool can_read_ = false;
  bool can_write_ = false;
  bool locked_ = false;
  std::string remove_on_close_;
};
