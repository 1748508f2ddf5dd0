/*
 * Finds where a queue file's envelope ends and splits it into items for the engine and names for
 * the statistics. EnvelopeLength gives the size of the prefix meant for ParseEnvelope, which picks
 * addresses out of P, R and S lines through Bracketed and then EngineText. No state is kept
 * between calls, and the results own their text.
 */
#include "zepfilter/queue_file.h"

namespace zepfilter {
namespace {

constexpr std::size_t kMaxStatName = 98;

std::string_view CutAtZero(std::string_view s) { return s.substr(0, s.find('\0')); }

// The text between `open` (searched from the line's third character on) and
// the next `close`, both inside the line; none when either is missing.
std::optional<std::string_view> Bracketed(std::string_view line, char open, char close) {
  if (line.size() <= 2) return std::nullopt;
  const std::size_t start = line.find(open, 2);
  if (start == std::string_view::npos) return std::nullopt;
  // Searching after the opening character makes "<>" an empty text, not a missing one.
  const std::size_t end = line.find(close, start + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return line.substr(start + 1, end - start - 1);
}

// An address or address text for the engine: at least 2 characters, cut.
std::optional<std::string> EngineText(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  // The zero cut precedes the length test, so "a", a zero byte and "bcd" count as one character
  // and are dropped.
  const std::string_view t = CutAtZero(*text).substr(0, kMaxEnvelopeAddress);
  if (t.size() < 2) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::size_t EnvelopeLength(std::string_view data) {
  if (data.size() < 2 || data[0] < 'A' || data[0] > 'Z' || data[1] != ' ') return 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = data.find('\n', start);
    if (lf == std::string_view::npos) return 0;
    const std::string_view line = data.substr(start, lf - start);
    // For "P <a@b>\n\nHi" the LFs are at 7 and 8, so the result is 9, the offset of "Hi".
    if (start > 0 && (line.empty() || line == "\r")) return lf + 1;
    start = lf + 1;
  }
}

ParsedEnvelope ParseEnvelope(std::string_view envelope) {
  ParsedEnvelope out;
  std::size_t start = 0;
  while (start < envelope.size()) {
    std::size_t lf = envelope.find('\n', start);
    if (lf == std::string_view::npos) lf = envelope.size();
    std::string_view line = envelope.substr(start, lf - start);
    start = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    switch (line[0]) {
      case 'P':
        if (auto address = EngineText(Bracketed(line, '<', '>'))) {
          // Copy before the move below, which gives the string away.
          out.sender = *address;
          out.items.push_back({EnvelopeItem::kSender, std::move(*address)});
        }
        break;
      case 'R': {
        const auto address = Bracketed(line, '<', '>');
        // Looser than EngineText: "<a>" counts as a target but gives no recipient.
        if (address && !address->empty())
          out.targetNames.emplace_back(CutAtZero(*address).substr(0, kMaxStatName));
        if (auto text = EngineText(address)) out.items.push_back({EnvelopeItem::kRecipient, std::move(*text)});
        break;
      }
      case 'S':
        // The min keeps substr from throwing on a lone "S", which adds an empty name.
        out.sourceNames.emplace_back(CutAtZero(line.substr(std::min<std::size_t>(2, line.size()))).substr(0, kMaxStatName));
        if (auto text = EngineText(Bracketed(line, '[', ']'))) out.items.push_back({EnvelopeItem::kIpText, std::move(*text)});
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace zepfilter
