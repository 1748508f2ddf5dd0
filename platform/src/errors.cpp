/*
 * Keeps one error code per thread and translates errno values into that code set.
 * SetLastErrorFromErrno ties the two together: it reads errno, maps it through Win32ErrorFromErrno
 * and stores the result where GetLastError finds it. A success in between clears nothing by
 * itself, so the stored code stays until the same thread sets another.
 */
#include <platform/errors.h>

#include <cerrno>

namespace platform {

namespace {
thread_local std::uint32_t tLastError = kErrorSuccess;
}

// Several errno values can share one result, so the mapping cannot be reversed: EPERM and EROFS
// both give kErrorAccessDenied. A value without a case gives kErrorInternalError, never success.
std::uint32_t Win32ErrorFromErrno(int err) noexcept {
  switch (err) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EPERM:
    case EACCES:
    case EROFS:
    case EISDIR:
      return kErrorAccessDenied;
    case EBADF:
      return kErrorInvalidHandle;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case EXDEV:
      return kErrorNotSameDevice;
    case EEXIST:
      return kErrorAlreadyExists;
    case EINVAL:
      return kErrorInvalidParameter;
    case EPIPE:
      return kErrorBrokenPipe;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case ENAMETOOLONG:
      return kErrorFilenameExcedRange;
    case ESPIPE:
      return kErrorSeekOnDevice;
    case ENOTEMPTY:
      return kErrorDirNotEmpty;
    case EBUSY:
    case EAGAIN:
      return kErrorBusy;
    case ETXTBSY:
      return kErrorSharingViolation;
    case ENOEXEC:
      return kErrorBadExeFormat;
    case EFBIG:
      return kErrorFileTooLarge;
    case EOVERFLOW:
      return kErrorArithmeticOverflow;
    case EIO:
      return kErrorIoDevice;
    case EDEADLK:
      return kErrorPossibleDeadlock;
    case ECANCELED:
      return kErrorCancelled;
    case ENOBUFS:
      return kErrorNoSystemResources;
    case ETIMEDOUT:
      return kErrorTimeout;
    case ELOOP:
      return kErrorCantResolveFilename;
    case ENOSYS:
      return kErrorInvalidFunction;
    // Where both names have one value, as on Linux, a second label would be a duplicate case and
    // fail to compile.
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
      return kErrorNotSupported;
    default:
      return kErrorInternalError;
  }
}

std::uint32_t GetLastError() noexcept { return tLastError; }

void SetLastError(std::uint32_t error) noexcept { tLastError = error; }

// Call it right after the failing call, since another library call in between may change errno.
std::uint32_t SetLastErrorFromErrno() noexcept {
  tLastError = Win32ErrorFromErrno(errno);
  return tLastError;
}

}  // namespace platform
