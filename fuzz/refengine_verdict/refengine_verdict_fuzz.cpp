// The reference engine's decision over outside bytes: a rules text, list
// items and a message, separated by zero bytes. Any message must get a
// verdict without a crash and in time linear in its size; what comes back
// must keep the engine's promises (rating at most 100, distinct http and
// https URLs; parts inside the body copy, bounded in number, of known kinds).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "rules.h"
#include "verdict.h"

namespace {

std::string_view NextPart(std::string_view* rest) {
  const std::size_t zero = rest->find('\0');
  const std::string_view part = rest->substr(0, zero);
  *rest = zero == std::string_view::npos ? std::string_view() : rest->substr(zero + 1);
  return part;
}

refengine::ListKind KindOf(std::size_t list) {
  switch (list) {
    case 0: case 1: return refengine::ListKind::kDns;
    case 2: case 3: return refengine::ListKind::kIp;
    case 4: case 5: return refengine::ListKind::kEmail;
    default: return refengine::ListKind::kPhrase;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view rulesText = NextPart(&rest);
  std::string_view listText = NextPart(&rest);

  refengine::Rules rules;
  std::size_t badLine = 0;
  if (!refengine::ParseRules(rulesText, &rules, &badLine)) rules = refengine::Rules();
  std::uint64_t seconds = 0;
  refengine::ParseDateText(rulesText, &seconds);

  refengine::MessageInput in;
  in.content = rest;
  // List items, one a line, dealt out to the eight lists in turn.
  std::size_t index = 0;
  while (!listText.empty() && index < 4096) {
    const std::size_t nl = listText.find('\n');
    const std::string_view item = listText.substr(0, nl);
    const std::size_t list = index++ % 8;
    if (refengine::ValidListItem(KindOf(list), item)) in.lists[list].push_back({std::string(item), 1});
    if (nl == std::string_view::npos) break;
    listText.remove_prefix(nl + 1);
  }
  // The envelope comes from the message itself.
  in.mailFrom = refengine::FromAddress(rest);
  in.clientName = in.mailFrom.substr(in.mailFrom.find('@') == std::string::npos ? 0 : in.mailFrom.find('@') + 1);
  if (size >= 5 && (data[0] & 1) != 0) {
    in.addressLength = 4;
    for (int i = 0; i < 4; ++i) in.address[i] = data[1 + i];
  } else if (size >= 17 && (data[0] & 2) != 0) {
    in.addressLength = 16;
    for (int i = 0; i < 16; ++i) in.address[i] = data[1 + i];
  }

  const refengine::Decision d = refengine::Decide(in, rules);
  if (d.rating > 100 || d.method.empty() || d.header.empty()) std::abort();
  std::set<std::string> seen;
  for (const std::string& url : d.urls) {
    if (!seen.insert(url).second) std::abort();
    if (url.size() < 8 || (url[0] != 'h' && url[0] != 'H') || url.find("://") == std::string::npos) std::abort();
  }
  const refengine::MessageParts& m = d.message;
  if (m.body.size() > rest.size() || m.parts.empty() || m.parts.size() > refengine::kMaxParts) std::abort();
  if (m.text.size() > m.body.size() + m.parts.size()) std::abort();
  for (const refengine::MessagePart& p : m.parts) {
    if (p.begin > p.end || p.end > m.body.size()) std::abort();
    if (p.kind != refengine::kPartText && p.kind != refengine::kPartOther && p.kind != refengine::kPartAttachment &&
        p.kind != refengine::kPartEmbedded)
      std::abort();
  }
  return 0;
}
