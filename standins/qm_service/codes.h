// Result codes the services library answers with.
#pragma once

#include <yra/result.h>

namespace qm_service {

// These are aliases, not new numbers: a code returned under a name from here compares equal to the
// library's own constant. Keep it so, since callers see only the yra values.
inline constexpr yra::result_t kOk = yra::kOk;
inline constexpr yra::result_t kFalse = yra::kFalse;
// The name differs from the library's, the value does not; the same holds for kAlreadyExists.
inline constexpr yra::result_t kNoInterface = yra::kInterfaceNotSupported;
inline constexpr yra::result_t kOutOfMemory = yra::kOutOfMemory;
inline constexpr yra::result_t kNotImplemented = yra::kNotImplemented;
inline constexpr yra::result_t kBufferTooSmall = yra::kBufferTooSmall;
inline constexpr yra::result_t kInvalidArgument = yra::kInvalidArgument;
inline constexpr yra::result_t kNotFound = yra::kNotFound;
inline constexpr yra::result_t kInvalidState = yra::kInvalidState;
inline constexpr yra::result_t kNotInitialized = yra::kNotInitialized;
inline constexpr yra::result_t kInsufficientResources = yra::kInsufficientResources;
inline constexpr yra::result_t kAlreadyExists = yra::kPlatformAlreadyExists;

}  // namespace qm_service
