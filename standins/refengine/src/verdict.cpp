/*
 * Turns one message and its rules into a verdict, a rating, a method name and a header line.
 * Decide first takes the URLs, the parts and the From address out of the message, derives host
 * names from them, then tries white lists, black lists and weighted phrases in that order; the
 * first group that hits settles the result. The matchers share one case folding and work on string
 * views, so the text behind a view has to stay alive and unchanged while it is used. Nothing is
 * kept between calls.
 */
#include "verdict.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include <platform/inet.h>

namespace refengine {

// Folds A to Z by value, independent of the locale. Bytes from 0x80 up pass unchanged, so accented
// UTF-8 letters match only in the same case.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

namespace {

bool EndsWithNoCase(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && EqualNoCase(s.substr(s.size() - tail.size()), tail);
}

// The last '@' counts, so a quoted local part that holds one still gives the real domain. Without
// an '@' the result is empty, which the DNS matching refuses.
std::string_view DomainOf(std::string_view address) {
  const std::size_t at = address.rfind('@');
  return at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
}

bool ParseIpItem(std::string_view item, std::uint8_t* bytes, std::uint8_t* length, std::uint32_t* prefix) {
  std::string_view text = item;
  std::uint32_t bits = 0;
  const std::size_t slash = item.find('/');
  bool withPrefix = false;
  if (slash != std::string_view::npos) {
    text = item.substr(0, slash);
    const std::string_view p = item.substr(slash + 1);
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), bits);
    // from_chars stops at the first character that is no digit, so the end is compared too: "/8x"
    // fails here, as do "/" and a number too large for 32 bits.
    if (p.empty() || ec != std::errc() || end != p.data() + p.size()) return false;
    withPrefix = true;
  }
  platform::Ipv4Bytes v4{};
  platform::Ipv6Bytes v6{};
  if (platform::ParseIpv4(text, &v4)) {
    std::copy(v4.begin(), v4.end(), bytes);
    *length = 4;
  } else if (platform::ParseIpv6(text, &v6)) {
    std::copy(v6.begin(), v6.end(), bytes);
    *length = 16;
  } else {
    return false;
  }
  if (!withPrefix) bits = *length * 8u;
  // Besides refusing "/33" for IPv4, this bound keeps the bit loop of IpMatches inside the address
  // bytes.
  if (bits > *length * 8u) return false;
  *prefix = bits;
  return true;
}

bool AnyEmail(const std::vector<ListItem>& list, std::initializer_list<std::string_view> addresses) {
  for (const ListItem& item : list)
    for (std::string_view a : addresses)
      if (!a.empty() && EmailMatches(a, item.text)) return true;
  return false;
}

bool AnyDns(const std::vector<ListItem>& list, const std::vector<std::string_view>& hosts) {
  for (const ListItem& item : list)
    for (std::string_view h : hosts)
      if (!h.empty() && DnsMatches(h, item.text)) return true;
  return false;
}

bool AnyPhrase(const std::vector<ListItem>& list, std::string_view content) {
  for (const ListItem& item : list)
    if (ContainsNoCase(content, item.text)) return true;
  return false;
}

bool AnyIp(const std::vector<ListItem>& list, const MessageInput& in) {
  for (const ListItem& item : list)
    if (IpMatches(in.address, in.addressLength, item.text)) return true;
  return false;
}

std::string_view HostOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  const std::size_t end = rest.find_first_of("/?#");
  rest = rest.substr(0, end);
  const std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  const std::size_t colon = rest.find(':');
  return rest.substr(0, colon);
}

// What the content check found, in words that do not read as the message's
// final verdict.
const char* ContentName(std::uint32_t verdict) {
  switch (verdict) {
    case 0: return "clean";
    case 1: return "spam";
    case 2: return "probable-spam";
    case 4: return "blacklisted";
    case 5: return "trusted";
    default: return "other";
  }
}

}  // namespace

bool ContainsNoCase(std::string_view haystack, std::string_view needle) {
  // std::search finds an empty needle at once, so without this test an empty phrase would match
  // every message.
  if (needle.empty()) return false;
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return Lower(a) == Lower(b); });
  return it != haystack.end();
}

bool EmailMatches(std::string_view address, std::string_view item) {
  if (item.empty() || address.empty()) return false;
  // The leading '@' forms are peeled off before the search for an '@' inside; otherwise
  // "@b.example" would be compared as a whole address. A bare "@" becomes an empty item and
  // matches nothing.
  if (item.size() > 2 && item[0] == '*' && item[1] == '@') item.remove_prefix(2);
  else if (item[0] == '@') item.remove_prefix(1);
  else if (item.find('@') != std::string_view::npos) return EqualNoCase(address, item);
  return DnsMatches(DomainOf(address), item);
}

bool DnsMatches(std::string_view host, std::string_view item) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  while (!item.empty() && item.back() == '.') item.remove_suffix(1);
  if (item.empty() || host.empty()) return false;
  if (EqualNoCase(host, item)) return true;
  // The character before the tail must be a dot: for item "b.example", "mx.b.example" matches and
  // "xb.example" does not. The strict size comparison keeps the index from wrapping below zero.
  return host.size() > item.size() && EndsWithNoCase(host, item) && host[host.size() - item.size() - 1] == '.';
}

bool IpMatches(const std::uint8_t* address, std::uint8_t length, std::string_view item) {
  std::uint8_t bytes[16] = {};
  std::uint8_t itemLength = 0;
  std::uint32_t prefix = 0;
  // Different lengths never match, so an IPv4 item does not cover an IPv6 sender, whatever its
  // prefix.
  if (length == 0 || !ParseIpItem(item, bytes, &itemLength, &prefix) || itemLength != length) return false;
  // Bits are compared from the highest down: "/20" checks two whole bytes and the upper half of
  // the third. Address bits of the item beyond the prefix are ignored, and "/0" matches every
  // address of its family.
  for (std::uint32_t bit = 0; bit < prefix; ++bit) {
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    if ((address[bit / 8] & mask) != (bytes[bit / 8] & mask)) return false;
  }
  return true;
}

bool ValidListItem(ListKind kind, std::string_view item) {
  if (item.empty()) return false;
  if (kind == ListKind::kIp) {
    std::uint8_t bytes[16];
    std::uint8_t length = 0;
    std::uint32_t prefix = 0;
    return ParseIpItem(item, bytes, &length, &prefix);
  }
  return true;
}

std::vector<std::string> FindUrls(std::string_view content) {
  std::vector<std::string> urls;
  // Views into the message: a message of many distinct URLs must not cost
  // a search of the list per URL.
  std::unordered_set<std::string_view> seen;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t start = std::string_view::npos;
    for (std::size_t i = pos; i + 7 <= content.size(); ++i) {
      if (Lower(content[i]) != 'h') continue;
      const std::string_view rest = content.substr(i);
      if (EqualNoCase(rest.substr(0, 7), "http://") || (rest.size() >= 8 && EqualNoCase(rest.substr(0, 8), "https://"))) {
        start = i;
        break;
      }
    }
    if (start == std::string_view::npos) break;
    std::size_t end = start;
    while (end < content.size()) {
      // Unsigned, so that UTF-8 bytes do not turn negative, compare below the space and cut the
      // URL.
      const unsigned char c = static_cast<unsigned char>(content[end]);
      if (c <= ' ' || c == 0x7F || c == '"' || c == '\'' || c == '<' || c == '>' || c == '(' || c == ')' ||
          c == '[' || c == ']' || c == '{' || c == '}' || c == '\\')
        break;
      ++end;
    }
    std::string_view url = content.substr(start, end - start);
    while (!url.empty() && std::string_view(".,;:!?").find(url.back()) != std::string_view::npos) url.remove_suffix(1);
    if (!HostOf(url).empty() && seen.insert(url).second) urls.emplace_back(url);
    // The search resumes after the untrimmed end, so a URL inside another one's query is not
    // reported separately.
    pos = end > start ? end : start + 1;
  }
  return urls;
}

std::string FromAddress(std::string_view content) {
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) nl = content.size();
    std::string_view line = content.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // end of the headers
    if (line.size() > 5 && EqualNoCase(line.substr(0, 5), "from:")) {
      std::string_view value = line.substr(5);
      const std::size_t lt = value.find('<');
      // The search starts at '<', so a '>' earlier in the display name is not taken for the
      // closing bracket.
      const std::size_t gt = value.find('>', lt == std::string_view::npos ? 0 : lt);
      if (lt != std::string_view::npos && gt != std::string_view::npos) return std::string(value.substr(lt + 1, gt - lt - 1));
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return std::string(value);
    }
    pos = nl + 1;
  }
  return {};
}

Decision Decide(const MessageInput& in, const Rules& rules) {
  Decision d;
  d.urls = FindUrls(in.content);
  d.message = SplitMessage(in.content);
  const std::string from = FromAddress(in.content);
  // These views point into the strings of d.urls, which must not change until the lists have been
  // checked.
  std::vector<std::string_view> urlHosts;
  for (const std::string& u : d.urls) urlHosts.push_back(HostOf(u));
  const std::vector<std::string_view> senderHosts = {in.clientName, in.heloName, DomainOf(in.mailFrom), DomainOf(from)};

  if (AnyEmail(in.lists[5], {in.mailFrom, from}) || AnyIp(in.lists[3], in) || AnyPhrase(in.lists[7], in.content)) {
    d.verdict = 5;
    d.rating = 0;
    d.method = "white-list";
  } else if (AnyEmail(in.lists[4], {in.mailFrom, from}) || AnyIp(in.lists[2], in) || AnyDns(in.lists[0], senderHosts) ||
             AnyDns(in.lists[1], urlHosts) || AnyPhrase(in.lists[6], in.content)) {
    d.verdict = 4;
    d.rating = 100;
    d.method = "black-list";
  } else {
    // The sum is 64 bits wide and the thresholds see it uncapped; only the rating is cut to 100.
    std::uint64_t score = 0;
    const bool gtube = in.content.find(kGtube) != std::string_view::npos;
    if (gtube) score += 100;
    for (const Phrase& p : rules.phrases)
      if (ContainsNoCase(in.content, p.text)) score += p.weight;
    d.rating = static_cast<std::uint32_t>(std::min<std::uint64_t>(score, 100));
    // The spam threshold is tested first, since a score that reaches it reaches the probable one
    // too. With thresholds 80 and 40, a score of 60 gives 2.
    d.verdict = score >= rules.spamThreshold ? 1 : score >= rules.probableThreshold ? 2 : 0;
    d.method = gtube ? "gtube" : score > 0 ? "content-rules" : "none";
    if (d.verdict == 0)
      for (const std::string& phrase : rules.holdPhrases) d.hold = d.hold || ContainsNoCase(in.content, phrase);
  }
  d.header = std::string(kServiceHeaderName) + ": content=" + ContentName(d.verdict) +
             "; content-rating=" + std::to_string(d.rating) + "; method=" + d.method;
  return d;
}

}  // namespace refengine
