/*
 * Both conversions map four-bit groups through one digit table; null data or zero size gives empty
 * text.
 */
#include "yra/hex.h"

namespace qm_sdk {
namespace {
constexpr char kDigits[] = "0123456789abcdef";
}  // namespace

std::string ToHex(const void* data, std::size_t size) {
  std::string out;
  if (data == nullptr || size == 0) return out;
  out.resize(size * 2);
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0x0F];
  }
  return out;
}

std::string ToHexString(std::int32_t value) {
  // Unsigned, so the right shift brings in zeros and the loop ends within eight digits.
  auto v = static_cast<std::uint32_t>(value);
  char digits[8];
  int n = 0;
  // Lowest digit first, reversed below; testing at the end lets 0 give "0x0".
  do {
    digits[n++] = kDigits[v & 0x0F];
    v >>= 4;
  } while (v != 0);
  std::string out = "0x";
  while (n > 0) out.push_back(digits[--n]);
  return out;
}

}  // namespace qm_sdk
