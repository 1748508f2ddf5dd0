#pragma once
// Result codes of the framework and their texts.
//
// A result code is a signed 32-bit number: negative means failure. Bits 16..30
// hold the facility (0 generic, 1 platform); the low 16 bits the code within it.
// Every function here is pure, never throws and may be called from any thread.

#include <cstdint>

namespace yra {

using result_t = std::int32_t;

constexpr bool Succeeded(result_t r) noexcept { return r >= 0; }
constexpr bool Failed(result_t r) noexcept { return r < 0; }

// Builds a code from its unsigned spelling (0x8000xxxx does not fit an int32 literal).
constexpr result_t MakeResult(std::uint32_t value) noexcept { return static_cast<result_t>(value); }

constexpr std::uint32_t kFacilityMask = 0x7FFF0000u;
constexpr std::uint32_t kFacilityPlatform = 0x00010000u;

// Generic codes.
constexpr result_t kOk = 0;                                        // "No error"
constexpr result_t kFalse = 1;                                     // "False"
constexpr result_t kInterfaceNotSupported = MakeResult(0x80000001);
constexpr result_t kUnexpected = MakeResult(0x80000040);
constexpr result_t kOutOfMemory = MakeResult(0x80000041);
constexpr result_t kNotSupported = MakeResult(0x80000042);
constexpr result_t kNotImplemented = MakeResult(0x80000043);
constexpr result_t kBufferTooSmall = MakeResult(0x80000044);
constexpr result_t kAccessDenied = MakeResult(0x80000045);
constexpr result_t kInvalidArgument = MakeResult(0x80000046);
constexpr result_t kNotMatched = MakeResult(0x8000004A);
constexpr result_t kUnspecifiedError = MakeResult(0x8000004B);
constexpr result_t kNotFound = MakeResult(0x8000004C);
constexpr result_t kFound = MakeResult(0x8000004D);
constexpr result_t kLocked = MakeResult(0x8000004F);
constexpr result_t kNotLocked = MakeResult(0x80000050);
constexpr result_t kOperationCancelled = MakeResult(0x80000051);
constexpr result_t kMethodNotFound = MakeResult(0x80000057);
constexpr result_t kStackIsEmpty = MakeResult(0x80000058);
constexpr result_t kMediaError = MakeResult(0x80000059);
constexpr result_t kInvalidSignature = MakeResult(0x8000005A);
constexpr result_t kInvalidVersion = MakeResult(0x8000005B);
constexpr result_t kInvalidSize = MakeResult(0x8000005C);
constexpr result_t kInvalidType = MakeResult(0x8000005D);
constexpr result_t kInvalidIndex = MakeResult(0x8000005E);
constexpr result_t kOutOfSpace = MakeResult(0x80000062);
constexpr result_t kNotReady = MakeResult(0x80000063);
constexpr result_t kLessThan = MakeResult(0x80000064);
constexpr result_t kMoreThan = MakeResult(0x80000065);
constexpr result_t kProhibited = MakeResult(0x80000066);
constexpr result_t kAlreadyDone = MakeResult(0x80000067);
constexpr result_t kNeedReboot = MakeResult(0x80000068);
constexpr result_t kBasesCorrupted = MakeResult(0x80000069);
constexpr result_t kInvalidState = MakeResult(0x8000006A);
constexpr result_t kNotInitialized = MakeResult(0x8000006B);
constexpr result_t kInsufficientResources = MakeResult(0x8000006C);
constexpr result_t kInvalidResult = MakeResult(0x80000071);
constexpr result_t kUnknownException = MakeResult(0x80000072);
constexpr result_t kRequireViolation = MakeResult(0x80000073);
constexpr result_t kInvariantViolation = MakeResult(0x80000074);
constexpr result_t kEnsureViolation = MakeResult(0x80000075);
constexpr result_t kMetaInfoNotFound = MakeResult(0x80000076);
constexpr result_t kPropertyNotFound = MakeResult(0x80000180);
constexpr result_t kOperationTimeout = MakeResult(0x80000221);

// Platform codes (facility 1).
constexpr result_t kPlatformUnspecified = MakeResult(0x80010100);
constexpr result_t kPlatformInvalidHandle = MakeResult(0x80010101);
constexpr result_t kPlatformFileNotFound = MakeResult(0x80010102);
constexpr result_t kPlatformPathNotFound = MakeResult(0x80010103);
constexpr result_t kPlatformSharingViolation = MakeResult(0x80010104);
constexpr result_t kPlatformAlreadyExists = MakeResult(0x80010105);
constexpr result_t kPlatformWaitAbandoned = MakeResult(0x80010106);
constexpr result_t kPlatformSymbolNotFound = MakeResult(0x80010107);
constexpr result_t kPlatformSxsIncorrect = MakeResult(0x80010108);
constexpr result_t kPlatformInvalidPathName = MakeResult(0x80010109);
constexpr result_t kPlatformAnonymousToken = MakeResult(0x80010110);
constexpr result_t kPlatformPasswordInvalid = MakeResult(0x80010111);
constexpr result_t kPlatformModuleNotFound = MakeResult(0x80010112);

// The codes a binary names. Each binary links its own copy of this library,
// so a module that carries the older, compact table selects it for itself
// alone (before its first object is made) and the others keep theirs.
enum class ResultTextEdition : std::int32_t {
  kCurrent,
  // Without 0x80000071 to 0x80000076, and without the platform codes above
  // 0x80010109: those read "Unknown result code" and "Unknown platform
  // result code".
  kCompact,
};
void SelectResultTextEdition(ResultTextEdition edition) noexcept;

// The UTF-16 text of a generic code, or of a code of the SDK's own producers
// that it answers or passes on (the engine loader's 0x20000000 and
// 0xA00000xx, the IP reputation module's 0x2121000x and 0xA121xxxx,
// 0x80020223 to 0x80020226, 0xA0100001 to 0xA0100003); "Unknown result
// code" for any other value (the update library's codes among them).
const char16_t* GetResultGenericText(result_t code) noexcept;
// The UTF-16 text of a platform code; "Unknown platform result code" otherwise.
const char16_t* GetResultPlatformText(result_t code) noexcept;
// Picks the platform table when (code & 0x7FFF0000) == 0x00010000, else the
// generic one. The returned text is a static literal.
const char16_t* ResultCodeText(result_t code) noexcept;

// A Win32 error number (as the platform layer's last error gives it) as a
// result code; unlisted numbers give 0x80010100.
result_t ResultFromWin32Error(std::uint32_t win32Error) noexcept;

// The numeric value carried by a system error (an errno value of this
// platform's C runtime) as a result code; unlisted values give 0x8000004B.
result_t ResultFromErrnoValue(std::int32_t value) noexcept;

}  // namespace yra
