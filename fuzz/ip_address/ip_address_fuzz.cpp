// Address texts come from the mail server's requests and from stored
// records: any bytes must be refused or parsed, a refused text must leave the
// output as it was, and an accepted address must come back unchanged from
// its own text form.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <yra/ip_address.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const IpAddress untouched{0x0123456789ABCDEFull, 0xFEDCBA9876543210ull, 77};
  IpAddress parsed = untouched;
  if (!IpAddress::Parse(text, parsed)) {
    if (!(parsed == untouched)) std::abort();
    return 0;
  }
  if (parsed.tag != IpAddress::kV4 && parsed.tag != IpAddress::kV6) std::abort();
  if (parsed.tag == IpAddress::kV4 && (parsed.high != 0 || parsed.low > 0xFFFFFFFFull)) std::abort();

  const std::string written = parsed.ToText();
  IpAddress again;
  if (!IpAddress::Parse(written, again) || !(again == parsed)) std::abort();

  // Every value has an IPv6 text, whatever its tag.
  std::string v6 = "unchanged";
  if (!IpAddress::ToString(parsed, v6)) std::abort();
  IpAddress fromV6;
  if (!IpAddress::Parse(v6, fromV6) || fromV6.tag != IpAddress::kV6 || fromV6.high != parsed.high ||
      fromV6.low != parsed.low) {
    std::abort();
  }
  return 0;
}
