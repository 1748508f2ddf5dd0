// The failures the exports share, raised with their codes and texts so that
// the frame maps them the same way everywhere.
//
// Contract
// - ThrowAlreadyInproc: yra::ResultCodeException 0x80000067 "ZEP SDK is
//   already initialized. Call this function before ZEP_InitializeInprocMode"
//   (source "utils", line 95); the exports answer 17.
// - ThrowNotInproc: yra::ResultCodeException 0x8000006B "ZEP SDK is not
//   initialized in inproc mode"; the exports answer 7.
// - ThrowBadArgument(message): yra::ResultCodeException 0x80000046 with a
//   message that names the argument; the exports answer 6.
#pragma once

namespace zepsdk {

[[noreturn]] void ThrowAlreadyInproc();
[[noreturn]] void ThrowNotInproc();
[[noreturn]] void ThrowBadArgument(const char* message);

// The check of the exports that change the scan configuration.
inline void EnsureNotInproc(bool hasInprocEngine) {
  if (hasInprocEngine) ThrowAlreadyInproc();
}

}  // namespace zepsdk
