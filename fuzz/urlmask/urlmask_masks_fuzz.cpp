// Arbitrary bytes as a mask section: the first byte gives the mask count, the
// rest the NUL-ended masks. Loading may refuse the section (corrupt); what was
// loaded must compile and match a few URLs without harm.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "um/errors.h"
#include "um/mask_matcher.h"
#include "um/url.h"
#include "um/url_masks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint32_t count = data[0];
  um::db::mask::LegacyURLMasks set;
  try {
    set.AddMasks(std::span<const std::uint8_t>(data + 1, size - 1), count);
  } catch (const um::db::Error& e) {
    if (e.Code() != um::db::Error::kCorrupt) std::abort();
  }
  try {
    set.Compile();
  } catch (const um::OutOfRangeError&) {
    return 0;  // more than 255 literal children at one node
  }
  um::MaskMatcher m;
  m.Start(set);
  static const char* const urls[] = {"http://www.a.b.c/x/y?z#f", "a.b", "", "x.y/aaaaaaaaaaaaaaaaab",
                                     "\xE9\x80.q/%41"};
  for (const char* u : urls) {
    um::NormalizedUrl n;
    um::NormalizeUrlText(u, n);
    m.Match(n);
    for (std::uint32_t index : m.Matched())
      if (index >= set.MaskCount()) std::abort();
  }
  return 0;
}
