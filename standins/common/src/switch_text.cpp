/*
 * Cuts switch texts into trimmed views and reads single values as numbers. Both splitters run on
 * EachPiece and the number readers on Whole; FailureCode narrows ResultCode, which narrows Hex. No
 * characters are copied, so a piece is good only as long as the caller's text.
 */
#include "standin/switch_text.h"

#include <charconv>
#include <cstdlib>

namespace standin {
namespace {

template <class T>
std::optional<T> Whole(std::string_view s, int base) {
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // from_chars stops at the first character it cannot use, so "12x" is caught by the end check and
  // 4294967296 by the error code.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Calls `take` with each `separator`-separated piece of `text`, trimmed.
template <class F>
void EachPiece(std::string_view text, char separator, F take) {
  while (!text.empty()) {
    const std::size_t at = text.find(separator);
    take(Trim(text.substr(0, at)));
    // A trailing separator leaves nothing to loop on: "a,b," gives two pieces, while ",a" gives an
    // empty one first.
    text = at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
  }
}

}  // namespace

std::string_view FromEnvironment(const char* variable) {
  const char* text = std::getenv(variable);
  // The view points into the environment's own storage, so changing the variable later can
  // invalidate it.
  return text == nullptr ? std::string_view() : std::string_view(text);
}

std::vector<SwitchEntry> SwitchEntries(std::string_view text) {
  std::vector<SwitchEntry> entries;
  EachPiece(text, ';', [&](std::string_view pair) {
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return;
    entries.push_back({Trim(pair.substr(0, eq)), Trim(pair.substr(eq + 1))});
  });
  return entries;
}

std::vector<std::string_view> ListItems(std::string_view list) {
  std::vector<std::string_view> items;
  EachPiece(list, ',', [&](std::string_view item) { items.push_back(item); });
  return items;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint32_t> Decimal(std::string_view s) { return Whole<std::uint32_t>(s, 10); }

std::optional<std::int32_t> SignedDecimal(std::string_view s) { return Whole<std::int32_t>(s, 10); }

std::optional<std::uint32_t> Hex(std::string_view s) {
  // A bare "0x" keeps its prefix and then fails in Whole at the 'x'.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  return Whole<std::uint32_t>(s, 16);
}

std::optional<std::int32_t> ResultCode(std::string_view s) {
  const auto v = Hex(s);
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

std::optional<std::int32_t> FailureCode(std::string_view s) {
  const auto v = ResultCode(s);
  if (!v || *v >= 0) return std::nullopt;
  return v;
}

}  // namespace standin
