#include "zepfilter/stat_table.h"

#include <algorithm>

namespace zepfilter {
namespace {

int ByteOrder(std::string_view a, std::string_view b) {
  const int c = a.compare(b);  // char_traits<char> compares as unsigned char
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Compares the digit runs that start at *i and *j by value (leading zeros do
// not count, so runs of any length compare without overflow) and moves both
// past their run and the one character after it.
int CompareNumberRuns(std::string_view a, std::size_t* i, std::string_view b, std::size_t* j) {
  auto run = [](std::string_view s, std::size_t* pos) {
    std::size_t start = *pos;
    while (*pos < s.size() && IsDigit(s[*pos])) ++*pos;
    std::size_t end = *pos;
    if (*pos < s.size()) ++*pos;  // the character that ends the run
    while (start < end && s[start] == '0') ++start;
    return s.substr(start, end - start);
  };
  const std::string_view x = run(a, i);
  const std::string_view y = run(b, j);
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return ByteOrder(x, y);
}

}  // namespace

int CompareStatNames(std::string_view a, std::string_view b) {
  const int bytes = ByteOrder(a, b);
  if (bytes == 0) return 0;
  const std::size_t bracket = a.find('[');
  if (bracket == std::string_view::npos || b.find('[') != bracket) return bytes;
  if (a.substr(0, bracket) != b.substr(0, bracket)) return bytes;
  std::size_t i = bracket + 1;
  std::size_t j = bracket + 1;
  for (int n = 0; n < 3; ++n) {
    const int c = CompareNumberRuns(a, &i, b, &j);
    if (c != 0) return c;
  }
  return 0;
}

int CompareStatCounts(const StatEntry& a, const StatEntry& b) {
  if (a.count != b.count) return a.count > b.count ? -1 : 1;
  return CompareStatNames(a.name, b.name);
}

bool StatTable::Add(std::string_view name, std::uint32_t n) {
  name = name.substr(0, kMaxStatNameLength);
  const auto it = entries_.lower_bound(name);
  if (it != entries_.end() && CompareStatNames(it->first, name) == 0) {
    it->second += n;
    total_ += n;
    return true;
  }
  if (entries_.size() >= maxNames_) {
    ++refused_;
    return false;
  }
  entries_.emplace_hint(it, std::string(name), n);
  total_ += n;
  return true;
}

void StatTable::Clear() {
  entries_.clear();
  total_ = 0;
  refused_ = 0;
}

std::vector<StatEntry> StatTable::Entries() const {
  std::vector<StatEntry> entries;
  entries.reserve(entries_.size());
  for (const auto& [name, count] : entries_) entries.push_back(StatEntry{count, name});
  return entries;
}

std::vector<StatEntry> StatTable::ByCounts() const {
  std::vector<StatEntry> sorted = Entries();
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const StatEntry& a, const StatEntry& b) { return CompareStatCounts(a, b) < 0; });
  return sorted;
}

}  // namespace zepfilter
