// The date text of an update comes from downloaded bytes. Whatever they are,
// the parse must not fail, and where the platform's own strtoul agrees on
// what a number is, the value must be its 64-bit reading folded to 32 bits.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <zepsdk/antispam/updates_datetime.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const zepsdk::FileTime t = zepsdk::ParseUpdatesDateTimeText(text);
  if (t != zepsdk::kUnknownTime) {
    if (t % 10000000ull != 0) std::abort();
    const std::uint64_t seconds = t / 10000000ull - 11644473600ull;
    if (seconds > 0xFFFFFFFFull) std::abort();
  }

  // Strtoul32 against the 64-bit C library on the same C text.
  const std::string c(text.substr(0, text.find('\0')));
  const char* end32 = nullptr;
  const std::uint32_t mine = zepsdk::Strtoul32(c.c_str(), &end32);
  char* end64 = nullptr;
  errno = 0;
  const unsigned long long wide = std::strtoull(c.c_str(), &end64, 10);
  const bool overflow64 = errno == ERANGE;
  if (end32 != end64) std::abort();  // both stop at the same place
  if (end64 != c.c_str() && !overflow64) {
    // The 64-bit reading is exact: the 32-bit one is it folded, or the
    // largest value when the magnitude does not fit 32 bits.
    const std::size_t digitsAt = c.find_first_of("0123456789");
    const unsigned long long magnitude =
        std::strtoull(c.c_str() + digitsAt, nullptr, 10);  // no sign, no overflow: shorter than the whole
    const std::uint32_t expected = magnitude > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(wide);
    if (mine != expected) std::abort();
  }
  return 0;
}
