// Win32 error numbers and system error values as result codes.
#include <cerrno>

#include <yra/result.h>

namespace yra {

// Translates two separate sets of error numbers, Win32 and errno, into result codes with plain
// switches. The value comes in as an argument; neither function reads the thread's last error
// itself. Several numbers share one code, so the original cannot be recovered from the result. In
// both, 0 means success and an unlisted number becomes a general error, so an unfamiliar value
// never passes for success.
result_t ResultFromWin32Error(std::uint32_t error) noexcept {
  switch (error) {
    case 0:  // ERROR_SUCCESS
      return kOk;
    case 1:   // ERROR_INVALID_FUNCTION
    case 50:  // ERROR_NOT_SUPPORTED
      return kNotSupported;
    case 2:  // ERROR_FILE_NOT_FOUND
      return kPlatformFileNotFound;
    case 3:    // ERROR_PATH_NOT_FOUND
    case 267:  // ERROR_DIRECTORY
      return kPlatformPathNotFound;
    case 5:  // ERROR_ACCESS_DENIED
      return kAccessDenied;
    case 6:  // ERROR_INVALID_HANDLE
      return kPlatformInvalidHandle;
    case 8:  // ERROR_NOT_ENOUGH_MEMORY
      return kOutOfMemory;
    case 24:  // ERROR_BAD_LENGTH
      return kInvalidSize;
    case 31:  // ERROR_GEN_FAILURE
      return kUnspecifiedError;
    case 32:  // ERROR_SHARING_VIOLATION
    case 33:  // ERROR_LOCK_VIOLATION
      return kPlatformSharingViolation;
    case 80:   // ERROR_FILE_EXISTS
    case 183:  // ERROR_ALREADY_EXISTS
      return kPlatformAlreadyExists;
    case 87:   // ERROR_INVALID_PARAMETER
    case 160:  // ERROR_BAD_ARGUMENTS
      return kInvalidArgument;
    // Short buffers share one code, so a caller can test for it alone before retrying with more
    // room. The number sets must not be mixed: 111 is a short buffer here, but on Linux errno 111
    // is ECONNREFUSED, which ResultFromErrnoValue turns into kMediaError.
    case 111:  // ERROR_BUFFER_OVERFLOW
    case 122:  // ERROR_INSUFFICIENT_BUFFER
    case 234:  // ERROR_MORE_DATA
      return kBufferTooSmall;
    case 112:  // ERROR_DISK_FULL
      return kOutOfSpace;
    case 123:  // ERROR_INVALID_NAME
      return kPlatformInvalidPathName;
    case 126:  // ERROR_MOD_NOT_FOUND
      return kPlatformModuleNotFound;
    // Kept apart from 126 so that a library that loads but lacks an export, as in
    // CreateObjectFromModule, differs from a missing library.
    case 127:  // ERROR_PROC_NOT_FOUND
      return kPlatformSymbolNotFound;
    case 1168:  // ERROR_NOT_FOUND
      return kNotFound;
    case 1347:  // ERROR_CANT_OPEN_ANONYMOUS
      return kPlatformAnonymousToken;
    case 1413:  // ERROR_INVALID_INDEX
      return kInvalidIndex;
    case 1450:  // ERROR_NO_SYSTEM_RESOURCES
      return kInsufficientResources;
    case 1460:  // ERROR_TIMEOUT
      return kOperationTimeout;
    case 14001:  // ERROR_SXS_CANT_GEN_ACTCTX
      return kPlatformSxsIncorrect;
    default:
      return kPlatformUnspecified;
  }
}

// Keyed by the C runtime's names: the numbers differ between runtimes. Here
// EOPNOTSUPP and ENOTSUP are one value; it reads as ENOTSUP.
result_t ResultFromErrnoValue(std::int32_t value) noexcept {
  switch (value) {
    case 0:
      return kOk;
    case EPERM:
    case EACCES:
    case EROFS:
      return kAccessDenied;
    case ESRCH:
    case ENXIO:
    case ENODEV:
      return kNotFound;
    // Lost or refused connections are grouped with device errors; a connection that times out is
    // reported as kOperationTimeout further down.
    case EIO:
    case EPIPE:
    case EALREADY:
    case ECONNABORTED:
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENETRESET:
    case ENETUNREACH:
    case ENOTCONN:
    case EPROTO:
      return kMediaError;
    case E2BIG:
    case ENOEXEC:
    case EBADF:
    case EFAULT:
    case EXDEV:
    case ENOTDIR:
    case EISDIR:
    case EINVAL:
    case ENOTTY:
    case EFBIG:
    case ESPIPE:
    case EDOM:
    case ENAMETOOLONG:
    case ENOTEMPTY:
    case EILSEQ:
    case EADDRINUSE:
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT:
    case EBADMSG:
    case EDESTADDRREQ:
    case EIDRM:
    case EMSGSIZE:
    case ENOSTR:
    case ENOTSOCK:
    case EOVERFLOW:
    case EPROTOTYPE:
      return kInvalidArgument;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so it lands here too; a label of its own
    // would be a duplicate and not compile.
    case EAGAIN:
    case EBUSY:
    case EINPROGRESS:
    case ETXTBSY:
      return kNotReady;
    case ENOMEM:
      return kOutOfMemory;
    // The Win32 mapping answers kPlatformAlreadyExists for the same condition, so code that
    // handles both sources has to check for both.
    case EEXIST:
      return kFound;
    case ENFILE:
    case EMLINK:
    case ELOOP:
    case ENOBUFS:
    case ENOSR:
      return kInsufficientResources;
    case ENOSPC:
      return kOutOfSpace;
    // Calls such as getcwd set this when the buffer is too short. Number parsing such as strtol
    // sets it for a value out of range, which then reads as kBufferTooSmall as well.
    case ERANGE:
      return kBufferTooSmall;
    case ENOSYS:
      return kNotImplemented;
    case ECANCELED:
      return kOperationCancelled;
    case EISCONN:
      return kAlreadyDone;
    case ENOTRECOVERABLE:
      return kInvalidState;
    case ENOTSUP:
    case EPROTONOSUPPORT:
      return kNotSupported;
    case ETIME:
    case ETIMEDOUT:
      return kOperationTimeout;
    default:
      return kUnspecifiedError;
  }
}

}  // namespace yra
