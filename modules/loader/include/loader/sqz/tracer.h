// Message sinks of the squeezed-file operations.
//
// Contract:
// - TTracer::print(format, ...) takes a UTF-16 printf-style format (the
//   loader's conversions: %s UTF-16, %hs narrow, ...); implementations get
//   the arguments through vprint.
// - ZEPSqueezeTracer formats into 4,096 units and logs the text unchanged at
//   error level (as an argument, never as a format, since names may hold
//   '%'). A message that needs more than 4,094 units, cannot be formatted or
//   formats to nothing is replaced by
//   "vsnprintf can not format message with MaxBufSize = %d. Buflen = %d"
//   with 4096 and the reported length (plus one when it was too long).
// - PrintfTracer writes "Error: ", the message and a line feed to standard
//   output as UTF-8.
// Threading: stateless; any thread.
#pragma once

#include <cstdarg>

namespace zep_sqz {

class TTracer {
 public:
  virtual ~TTracer() = default;
  void print(const char16_t* format, ...);
  virtual void vprint(const char16_t* format, va_list args) = 0;
};

class ZEPSqueezeTracer : public TTracer {
 public:
  void vprint(const char16_t* format, va_list args) override;
};

class PrintfTracer : public TTracer {
 public:
  void vprint(const char16_t* format, va_list args) override;
};

}  // namespace zep_sqz
