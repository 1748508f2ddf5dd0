#pragma once
// The framework's stream interface yra::IIO and its file implementation.
//
// Contract
// - yra::IIO (interface id 10): after the three IObject slots, in this
//   order, Read, Write, Seek, Tell, GetSize, SetSize, Flush; each returns a
//   result code. Seek origins: 0 begin, 1 current, 2 end; any other origin
//   gives 0x80000046 and does not move the position. A position out
//   parameter may be null for Seek. Counts and positions are written only on
//   success.
// - yra::detail::FileIO: an IIO over one open file of the platform layer.
//   Create makes one with no file yet (one reference, counted among the
//   module's live objects); the creator opens the file and hands it over
//   with SetHandle. Every call on an object without a file gives 0x80010101
//   ("Invalid handle"); failed calls give their mapped error. Read stops
//   only at the end of the file; Write writes all or fails. SetSize moves
//   the position to the new end. The last Release closes the file.
//   QueryInterface answers ids 0 and 10, anything else with 0x80000001 and a
//   null pointer.
// - OpenFileIO: Create plus the open of a UTF-16 path.
// - FileHandleGuard: closes one raw descriptor when its scope ends unless it
//   is -1; a failure of the close is ignored.
// - Threading: reference counting is atomic; the file itself is used by one
//   thread at a time.

#include <cstdint>

#include <platform/file.h>
#include <yra/object.h>
#include <yra/result.h>
#include <yra/string.h>

namespace yra {

inline constexpr iid_t kIidIO = 10;

struct IIO : IObject {
  static constexpr iid_t kIid = kIidIO;
  virtual result_t Read(void* buffer, std::uint32_t count, std::uint32_t* done) = 0;
  virtual result_t Write(const void* buffer, std::uint32_t count, std::uint32_t* done) = 0;
  virtual result_t Seek(std::int32_t origin, std::int64_t distance, std::int64_t* position) = 0;
  virtual result_t Tell(std::int64_t* position) = 0;
  virtual result_t GetSize(std::int64_t* size) = 0;
  virtual result_t SetSize(std::int64_t size) = 0;
  virtual result_t Flush() = 0;

 protected:
  ~IIO() = default;
};

namespace detail {

class FileIO : public IIO {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;

  // A new file object with no file and one reference; the code of a failed
  // allocation (0x80000041) otherwise, *out then null.
  static result_t Create(FileIO** out) noexcept;

  // Takes the open file (closing one held before).
  void SetHandle(platform::File file) noexcept;
  platform::File& Handle() noexcept { return file_; }

  void* FindInterface(iid_t iid) noexcept;

  result_t Read(void* buffer, std::uint32_t count, std::uint32_t* done) override;
  result_t Write(const void* buffer, std::uint32_t count, std::uint32_t* done) override;
  result_t Seek(std::int32_t origin, std::int64_t distance, std::int64_t* position) override;
  result_t Tell(std::int64_t* position) override;
  result_t GetSize(std::int64_t* size) override;
  result_t SetSize(std::int64_t size) override;
  result_t Flush() override;

 protected:
  FileIO() = default;
  ~FileIO() = default;

 private:
  platform::File file_;
};

}  // namespace detail

// Creates a FileIO and opens the UTF-16 `path` with `options` on it; on
// success *out holds one reference.
result_t OpenFileIO(const string16_t& path, const platform::OpenOptions& options, IIO** out) noexcept;

class FileHandleGuard {
 public:
  explicit FileHandleGuard(int descriptor) noexcept : fd_(descriptor) {}
  FileHandleGuard(const FileHandleGuard&) = delete;
  FileHandleGuard& operator=(const FileHandleGuard&) = delete;
  ~FileHandleGuard();
  int Get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace yra
