/*
 * Checks how errno values turn into Win32 error numbers and how the last-error value is kept. One
 * test runs a table of pairs through the mapping and pins a few constants to their literal
 * numbers. The other sets the value on the main thread, reads it from a second thread, and then
 * sets it again from errno.
 */
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include <platform/errors.h>

namespace {

TEST(Win32ErrorFromErrno, SameMeaning) {
  const struct {
    int err;
    std::uint32_t win32;
  } cases[] = {
      {0, 0},
      {ENOENT, platform::kErrorFileNotFound},
      {ENOTDIR, platform::kErrorPathNotFound},
      {EACCES, platform::kErrorAccessDenied},
      {EPERM, platform::kErrorAccessDenied},
      {EROFS, platform::kErrorAccessDenied},
      {EBADF, platform::kErrorInvalidHandle},
      {ENOMEM, platform::kErrorNotEnoughMemory},
      {EMFILE, platform::kErrorTooManyOpenFiles},
      {EEXIST, platform::kErrorAlreadyExists},
      {EINVAL, platform::kErrorInvalidParameter},
      {ENOSPC, platform::kErrorDiskFull},
      {ENAMETOOLONG, platform::kErrorFilenameExcedRange},
      {ENOTEMPTY, platform::kErrorDirNotEmpty},
      {ETXTBSY, platform::kErrorSharingViolation},
      {EBUSY, platform::kErrorBusy},
      {ETIMEDOUT, platform::kErrorTimeout},
      {ENOTSUP, platform::kErrorNotSupported},
      {ENOSYS, platform::kErrorInvalidFunction},
      {EPIPE, platform::kErrorBrokenPipe},
      {EXDEV, platform::kErrorNotSameDevice},
      {ECANCELED, platform::kErrorCancelled},
      {ENOBUFS, platform::kErrorNoSystemResources},
      {EHOSTDOWN, platform::kErrorInternalError},  // no counterpart
  };
  // Several errno values can share one result, as EACCES, EPERM and EROFS do, so the message
  // prints the errno that failed.
  for (const auto& c : cases) EXPECT_EQ(platform::Win32ErrorFromErrno(c.err), c.win32) << "errno " << c.err;
  // The numbers the system's tables are keyed by.
  EXPECT_EQ(platform::kErrorModNotFound, 126u);
  EXPECT_EQ(platform::kErrorProcNotFound, 127u);
  EXPECT_EQ(platform::kErrorSxsCantGenActctx, 14001u);
}

TEST(LastError, PerThread) {
  platform::SetLastError(platform::kErrorTimeout);
  // 99 is not a value the new thread may see, so the 0 expected below must come from the thread's
  // own read.
  std::uint32_t other = 99;
  std::thread t([&] { other = platform::GetLastError(); });
  t.join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorTimeout);
  // errno is the input of the next call, which returns the mapped number and also stores it for
  // this thread.
  errno = ENOENT;
  EXPECT_EQ(platform::SetLastErrorFromErrno(), platform::kErrorFileNotFound);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
}

}  // namespace
