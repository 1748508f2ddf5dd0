// Doubles as "C"-locale text.
#include <storage/number_text.h>

#include <ios>
#include <iomanip>
#include <sstream>

namespace storage {

namespace {
// The process-wide "C" locale: made when the module starts (a locale that
// cannot be made stops the start), read only afterwards, never freed (a call
// still running while the host ends in order reads it).
std::locale InitCLocale() { return std::locale("C"); }
const std::locale& gCLocale = *new const std::locale(InitCLocale());
}  // namespace

const std::locale& CLocale() noexcept { return gCLocale; }

bool TextToDouble(const yra::string8_t* text, double* out) {
  std::istringstream in(std::string(text->data(), text->size()));
  in.imbue(gCLocale);
  double value = 0;
  in >> value;
  if (in.fail() || in.bad()) return false;
  *out = value;
  return true;
}

void DoubleToText(const double* value, yra::string8_t* out) {
  std::ostringstream os;
  os.imbue(gCLocale);
  os << std::scientific << std::nouppercase << std::setprecision(16) << *value;
  const std::string s = os.str();
  out->assign(s.data(), s.size());
}

}  // namespace storage
