#pragma once
// Turning the exception in flight back into a result code, at the edges of
// modules and of interface calls. Call these only inside a catch block.
//
// Classification, first match wins:
//   contract::RequireViolation 0x80000073, InvariantViolation 0x80000074,
//   EnsureViolation 0x80000075; ResultCodeException (and derived) its code —
//   a code without the failure bit (0, 1, ...) becomes 0x80000040, so a raised
//   exception never reads as success; any other yra::Exception 0x80000072;
//   std::bad_alloc and std::length_error 0x80000041; any other std::exception
//   and anything else 0x80000072.
//
// The tracing forms write one record at their level through an ITracer
// (nothing when the tracer is null, the level is not kept or memory runs out)
// and return the same code. They never throw.

#include <cstdint>
#include <string>

#include <yra/exception.h>
#include <yra/object.h>
#include <yra/result.h>

namespace yra {

result_t ResultFromCurrentException() noexcept;

class ExceptionTracer {
 public:
  // `prefix` may be null (written as nothing).
  ExceptionTracer(ITracer* tracer, const char* prefix, std::int32_t level) noexcept
      : tracer_(tracer), prefix_(prefix), level_(level) {}
  // Classifies the exception in flight and traces it: for a yra::Exception the
  // prefix and the text of FormatExceptionChain; for a std::exception the
  // prefix and what() ("(null)" for a null text); nothing for anything else.
  result_t TraceAndGetResult() const noexcept;

 private:
  ITracer* tracer_;
  const char* prefix_;
  std::int32_t level_;
};

// ExceptionTracer at level 300.
result_t TraceCurrentException(ITracer* tracer, const char* prefix) noexcept;

// Asks `locator` for the tracer (0x6EF3329B); with one, TraceCurrentException
// and the tracer released; without one (or a null locator),
// ResultFromCurrentException.
result_t TraceCurrentExceptionViaLocator(IServiceLocator* locator, const char* prefix) noexcept;

// The trace text of an exception: its full description and that of each
// nested exception, outer to inner, joined by ";", in UTF-8 whatever the
// process locale (a lone surrogate is written as its own 3-byte form). A
// description that cannot be converted is written as "<Exception display
// text conversion error>". Throws std::bad_alloc only.
std::string FormatExceptionChain(const Exception& e);

}  // namespace yra
