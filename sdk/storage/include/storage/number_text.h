#pragma once
// Doubles as text in the "C" locale, whatever the process locale.
//
// Contract
// - DoubleToText: scientific notation, lower case, precision 16 (one digit,
//   ".", sixteen digits, "e", sign, exponent digits): every double reads back
//   to the same value.
// - TextToDouble: reads one double (leading whitespace skipped, "." as the
//   decimal point); true unless the stream failed; what follows the number is
//   ignored.
// - The "C" locale object is made once when the module starts; both
//   functions may be called from any thread.

#include <locale>

#include <yra/string.h>

namespace storage {

const std::locale& CLocale() noexcept;

bool TextToDouble(const yra::string8_t* text, double* out);
void DoubleToText(const double* value, yra::string8_t* out);

}  // namespace storage
