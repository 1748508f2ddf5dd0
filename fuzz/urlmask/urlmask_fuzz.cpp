// Arbitrary bytes as a URL: split, normalise, list the key candidates and match
// them against a small fixed mask set; short inputs are also held against a
// plain recursive wildcard matcher.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "um/hash_keys.h"
#include "um/mask_matcher.h"
#include "um/mask_tokens.h"
#include "um/url.h"
#include "um/url_masks.h"

namespace {

using um::db::mask::kAnyByte;
using um::db::mask::kStar;
using um::db::mask::Token;
using um::db::mask::TokenSequence;

const std::vector<std::string>& Masks() {
  static const std::vector<std::string> masks = {
      "*.bad.example", "bad.example", "a.b.c/login*", "*/x/*/x/*/phish", "a?c.d", "*%u0020*",
      "pay\\*pal.com/*", "*.b.c/d/", "www.*", "*", "", "/p/?/q", "\xE9\xE9.x.y",
  };
  return masks;
}

struct Compiled {
  um::db::mask::LegacyURLMasks set;
  std::set<std::pair<TokenSequence, std::uint32_t>> sequences;  // distinct sequence -> first owner
  std::vector<bool> host;
};

// Built once, on the first input, then reused. A mask's position in Masks() is the index the
// matcher reports, so the section, host and sequences all follow that order.
const Compiled& Set() {
  static const std::unique_ptr<Compiled> c = [] {
    auto c = std::make_unique<Compiled>();
    std::vector<std::uint8_t> section;
    std::vector<TokenSequence> seen;
    for (std::uint32_t i = 0; i < Masks().size(); ++i) {
      const std::string& m = Masks()[i];
      section.insert(section.end(), m.begin(), m.end());
      section.push_back(0);
      const TokenSequence t = um::db::mask::TokenizeMask(m);
      // Pushed before the check for no tokens, so that host[i] still belongs to mask i when a mask
      // is skipped below.
      c->host.push_back(um::db::mask::IsHostMask(t));
      if (t.empty()) continue;
      for (const auto& s : um::db::mask::MaskSequences(t, c->host.back())) {
        bool known = false;
        // A sequence that two masks share stays with the lower index, so the matcher is expected
        // to report only that mask for it.
        for (const auto& k : seen) known = known || k == s;
        if (!known) {
          seen.push_back(s);
          c->sequences.emplace(s, i);
        }
      }
    }
    c->set.AddMasks(section, static_cast<std::uint32_t>(Masks().size()));
    c->set.Compile();
    return c;
  }();
  return *c;
}

// A star tries each remaining suffix, the empty one included, which is why the end test comes
// after the recursive call. For star then 'b' on "ab", the suffix "ab" fails and "b" matches with
// both sides used up.
bool Wild(const Token* t, const Token* te, const char* s, const char* se) {
  if (t == te) return s == se;
  if (*t == kStar) {
    for (const char* p = s;; ++p) {
      if (Wild(t + 1, te, p, se)) return true;
      if (p == se) return false;
    }
  }
  if (s == se) return false;
  if (*t != kAnyByte && um::db::mask::LiteralByte(*t) != static_cast<unsigned char>(*s)) return false;
  return Wild(t + 1, te, s + 1, se);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  um::NormalizedUrl n;
  um::NormalizeUrlText(input, n);
  if (!(n.host_start <= n.host_end && n.host_end <= n.url_end && n.url_end <= n.buffer.size())) std::abort();
  for (char c : n.buffer) {
    const auto b = static_cast<unsigned char>(c);
    if (um::IsEscapedByte(b) || (b >= 'A' && b <= 'Z')) std::abort();
  }

  um::CandidateRange r[4];
  const std::size_t count = um::CandidateRanges(n, r);
  for (std::size_t i = 0; i < count; ++i)
    if (r[i].begin > r[i].end || r[i].end > n.url_end || r[i].begin < n.host_start) std::abort();
  um::HashCandidateList list;
  // With an empty key table the list length depends on the URL alone: one entry for each candidate
  // range.
  um::LookupWhiteKeys(n, um::KeyTable{}, list);
  if (list.size() != count) std::abort();

  const Compiled& c = Set();
  um::MaskMatcher m;
  m.Start(c.set);
  m.Match(n);
  // The set drops repeats, so a smaller size means that the matcher reported a mask twice.
  const std::set<std::uint32_t> got(m.Matched().begin(), m.Matched().end());
  if (got.size() != m.Matched().size()) std::abort();
  // Backtracking over several stars grows steeply with the text length, so only short inputs are
  // compared with Wild.
  if (size <= 200) {
    std::set<std::uint32_t> expected;
    for (const auto& [seq, index] : c.sequences) {
      // A host mask is tried on the host alone, other masks on the whole compared text. A mask
      // with several sequences counts once, whichever of them matches.
      const std::string_view text = c.host[index] ? n.Host() : n.Compared();
      if (Wild(seq.data(), seq.data() + seq.size(), text.data(), text.data() + text.size())) expected.insert(index);
    }
    if (expected != got) std::abort();
  }
  return 0;
}
