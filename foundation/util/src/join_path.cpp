/*
 * Joins two path pieces as UTF-16 strings. The UTF-8 form widens both pieces, joins them in UTF-16
 * and converts the result back. A conversion that fails in either direction throws with its result
 * code, so no partly converted path is returned.
 */
#include "yra/join_path.h"

#include <yra/exception.h>
#include <yra/path.h>
#include <yra/text.h>

namespace {

yra::string16_t Wide(std::string_view utf8) {
  yra::string16_t wide;
  const yra::result_t r = yra::text::Utf8RangeToWide(utf8.data(), utf8.data() + utf8.size(), wide);
  if (yra::Failed(r)) throw yra::CheckResultFailedException(YRA_SOURCE, __LINE__, r);
  return wide;
}

}  // namespace

yra::string16_t JoinPath(const yra::string16_t& first, const yra::string16_t& second) {
  yra::string16_t joined(first);
  yra::filesystem::AppendPath(joined, second);
  return joined;
}

std::string JoinPathUtf8(std::string_view first, std::string_view second) {
  const yra::string16_t joined = JoinPath(Wide(first), Wide(second));
  std::string out;
  const yra::result_t r = yra::text::Utf16RangeToUtf8(joined.data(), joined.data() + joined.size(), out);
  if (yra::Failed(r)) throw yra::CheckResultFailedException(YRA_SOURCE, __LINE__, r);
  return out;
}
