// The mail server's queue file and the whitelist match over its sender: any
// bytes. The envelope never runs past the data and ends with a line feed;
// every text handed to the engine lies inside one envelope line; the
// wildcard match agrees with a plain table of which pattern prefix matches
// which text prefix.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <zepfilter/queue_file.h>
#include <zepfilter/whitelist.h>

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ReferenceMatch(std::string_view p, std::string_view t) {
  // m[i][j]: the first i pattern characters match the first j text characters.
  std::vector<std::vector<char>> m(p.size() + 1, std::vector<char>(t.size() + 1, 0));
  m[0][0] = 1;
  for (std::size_t i = 1; i <= p.size(); ++i) {
    for (std::size_t j = 0; j <= t.size(); ++j) {
      if (p[i - 1] == '*')
        m[i][j] = m[i - 1][j] || (j > 0 && m[i][j - 1]);
      else if (j > 0)
        m[i][j] = m[i - 1][j - 1] && (p[i - 1] == '?' || Lower(p[i - 1]) == Lower(t[j - 1]));
    }
  }
  return m[p.size()][t.size()] != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t length = zepfilter::EnvelopeLength(bytes);
  if (length > size || (length > 0 && bytes[length - 1] != '\n')) std::abort();
  const std::string_view envelope = bytes.substr(0, length);
  const zepfilter::ParsedEnvelope parsed = zepfilter::ParseEnvelope(length > 0 ? envelope : bytes);
  for (const zepfilter::EnvelopeItem& item : parsed.items) {
    if (item.text.size() < 2 || item.text.size() > zepfilter::kMaxEnvelopeAddress) std::abort();
    if (item.text.find('\n') != std::string::npos || item.text.find('\0') != std::string::npos) std::abort();
  }
  for (const auto* names : {&parsed.sourceNames, &parsed.targetNames})
    for (const std::string& name : *names)
      if (name.size() > 98 || name.find('\n') != std::string::npos) std::abort();

  // Pattern and sender: the input split at its first line feed, kept small
  // for the reference table.
  const std::size_t split = bytes.find('\n');
  if (split != std::string_view::npos && split <= 64 && size - split - 1 <= 256) {
    const std::string_view pattern = bytes.substr(0, split);
    const std::string_view text = bytes.substr(split + 1);
    if (zepfilter::WildcardMatch(pattern, text) != ReferenceMatch(pattern, text)) std::abort();
  }
  if (parsed.sender) {
    zepfilter::WildcardMatch("*" + parsed.sender->substr(0, 3) + "*?*", *parsed.sender);
  }
  return 0;
}
