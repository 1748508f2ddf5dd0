#pragma once
// Operating-system error numbers in the numbering the system's tables use:
// the Windows error numbers. An errno value maps to the Windows number of the
// same meaning; the framework then maps that number to a result code.
//
// A per-thread "last error" stands where the system reads the last error of a
// failed platform call. Every function is thread-safe.

#include <cstdint>

namespace platform {

// Windows error numbers the system meets.
enum Win32Error : std::uint32_t {
  kErrorSuccess = 0,
  kErrorInvalidFunction = 1,
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorTooManyOpenFiles = 4,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorNotSameDevice = 17,
  kErrorNoMoreFiles = 18,
  kErrorBadLength = 24,
  kErrorGenFailure = 31,
  kErrorSharingViolation = 32,
  kErrorLockViolation = 33,
  kErrorHandleEof = 38,
  kErrorNotSupported = 50,
  kErrorFileExists = 80,
  kErrorInvalidParameter = 87,
  kErrorBrokenPipe = 109,
  kErrorBufferOverflow = 111,
  kErrorDiskFull = 112,
  kErrorInsufficientBuffer = 122,
  kErrorInvalidName = 123,
  kErrorModNotFound = 126,
  kErrorProcNotFound = 127,
  kErrorNegativeSeek = 131,
  kErrorSeekOnDevice = 132,
  kErrorDirNotEmpty = 145,
  kErrorBadArguments = 160,
  kErrorBusy = 170,
  kErrorAlreadyExists = 183,
  kErrorBadExeFormat = 193,
  kErrorFilenameExcedRange = 206,
  kErrorFileTooLarge = 223,
  kErrorMoreData = 234,
  kErrorDirectory = 267,
  kErrorArithmeticOverflow = 534,
  kErrorIoDevice = 1117,
  kErrorPossibleDeadlock = 1131,
  kErrorNotFound = 1168,
  kErrorCancelled = 1223,
  kErrorCantOpenAnonymous = 1347,
  kErrorInternalError = 1359,
  kErrorInvalidIndex = 1413,
  kErrorNoSystemResources = 1450,
  kErrorTimeout = 1460,
  kErrorCantResolveFilename = 1921,
  kErrorSxsCantGenActctx = 14001,
};

// The Windows number of the same meaning as `err` (an errno value); 0 for 0;
// errors without a counterpart give kErrorInternalError.
std::uint32_t Win32ErrorFromErrno(int err) noexcept;

// The calling thread's last platform error.
std::uint32_t GetLastError() noexcept;
void SetLastError(std::uint32_t error) noexcept;
// Sets the last error from the current errno and returns it.
std::uint32_t SetLastErrorFromErrno() noexcept;

}  // namespace platform
