/*
 * Turns an update result code into text by searching a fixed table from the top; a code without an
 * entry gets the text of FormatResultCode. Codes are compared as unsigned 32-bit values, because
 * entries such as 0xA0420001 have the top bit set.
 */
#include "yra/update_result.h"

#include <cstdint>

namespace {

struct Entry {
  std::uint32_t code;
  const char16_t* text;
};

constexpr Entry kTexts[] = {
    {0x20420001u, u"Component rejected by product"},
    {0x20420002u, u"Not all components were updated"},
    {0xA0420001u, u"Operation denied by policy"},
    {0xA0420002u, u"No source file"},
    {0xA0420003u, u"Rollback description invalid"},
    {0xA0420004u, u"Network error"},
    {0xA0420005u, u"DNS name resolve error"},
    {0xA0420006u, u"Proxy error"},
    {0xA0420007u, u"Norbel network error"},
    {0xA0420008u, u"Urls is exhausted"},
    {0xA0420009u, u"Proxy auth error"},
};

}  // namespace

yra::string16_t UpdateResultDescription(yra::result_t code) {
  for (const Entry& e : kTexts) {
    if (static_cast<std::uint32_t>(code) == e.code) return yra::string16_t(e.text);
  }
  return yra::FormatResultCode(code);
}
