// A table of names with counts, kept in name order: the senders ("sources")
// and recipients ("targets") of messages rated at or above the alert level.
//
// Contract
// - CompareStatNames orders names by their bytes (unsigned), except that two
//   names with their first "[" at the same place and the same text before it
//   compare by the first three numbers after it ("host [10.1.2.3]" and
//   "host [10.1.2.77]" are one name; "host [10.1.3.1]" sorts after both).
//   Each number is a run of decimal digits (an empty run is 0) of any length,
//   compared by value without overflow; one character after each run is
//   skipped.
// - Add(name, n) adds n to the entry that compares equal to `name` (the entry
//   keeps the name it was created with), or inserts a new entry; the total
//   grows by n either way. Counts and total wrap at 32 bits as the report
//   prints them.
// - ByCounts() gives the entries in report order: higher count first, equal
//   counts in name order.
// - Threading: none of its own; the statistics lock guards every table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zepfilter {

int CompareStatNames(std::string_view a, std::string_view b);

struct StatEntry {
  std::uint32_t count = 0;
  std::string name;
};

// Report order of two entries (negative: a comes first).
int CompareStatCounts(const StatEntry& a, const StatEntry& b);

class StatTable {
 public:
  void Add(std::string_view name, std::uint32_t n);
  void Clear();

  const std::vector<StatEntry>& Entries() const { return entries_; }
  std::uint32_t Total() const { return total_; }
  std::vector<StatEntry> ByCounts() const;

 private:
  std::vector<StatEntry> entries_;
  std::uint32_t total_ = 0;
};

}  // namespace zepfilter
