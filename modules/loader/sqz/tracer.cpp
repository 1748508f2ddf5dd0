// The squeezed-file operations report through a tracer so a command-line user
// sees plain output while the loader routes the same lines into its log.
#include "loader/sqz/tracer.h"

#include <cstdio>
#include <string>

#include "loader/util/log.h"
#include "loader/util/utf.h"
#include "loader/util/wformat.h"

namespace zep_sqz {

void TTracer::print(const char16_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  vprint(format, ap);
  va_end(ap);
}

void ZEPSqueezeTracer::vprint(const char16_t* format, va_list args) {
  char16_t buffer[kZepLogBufferUnits];
  buffer[0] = 0;
  va_list measure;
  va_copy(measure, args);
  const int n = zep_wvformat(nullptr, 0, format, measure);
  va_end(measure);
  int reported = n;
  if (n > 0 && n <= static_cast<int>(kZepLogBufferUnits) - 2) {
    va_list ap;
    va_copy(ap, args);
    reported = zep_wvformat(buffer, kZepLogBufferUnits, format, ap);
    va_end(ap);
  }
  if (reported < 1 || reported > static_cast<int>(kZepLogBufferUnits) - 2) {
    const int buflen = reported > static_cast<int>(kZepLogBufferUnits) - 2 ? reported + 1 : reported;
    zep_wformat(buffer, kZepLogBufferUnits, u"vsnprintf can not format message with MaxBufSize = %d. Buflen = %d",
                static_cast<int>(kZepLogBufferUnits), buflen);
  }
  // The text goes in as an argument: a name holding '%' must stay text.
  zep_log_error(u"%s", buffer);
}

void PrintfTracer::vprint(const char16_t* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  const int n = zep_wvformat(nullptr, 0, format, measure);
  va_end(measure);
  std::u16string text;
  if (n > 0) {
    text.resize(static_cast<std::size_t>(n) + 1);
    va_list ap;
    va_copy(ap, args);
    zep_wvformat(text.data(), text.size(), format, ap);
    va_end(ap);
    text.resize(static_cast<std::size_t>(n));
  }
  const std::string line = "Error: " + zep_loader_utf::Utf16ToUtf8Lenient(text.data(), text.size()) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace zep_sqz
