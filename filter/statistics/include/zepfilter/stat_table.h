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
//   keeps the name it was created with), or inserts a new entry, and adds n
//   to the total. Counts and total wrap at 32 bits as the report prints them.
//   Names come from messages, so a day of spam could grow the table without
//   end: it keeps at most its cap of names (kMaxStatNames unless given), each
//   cut to kMaxStatNameLength bytes. A new name that finds the table full is
//   refused: Add gives false and counts nothing, neither into an entry nor
//   into the total, so the total stays the sum of the counts the report and
//   the dump print; the names already kept go on counting. Refused() counts
//   the refusals since the last Clear (which empties the table and lets new
//   names in again).
// - Entries() gives the entries in name order, ByCounts() in report order:
//   higher count first, equal counts in name order.
// - Cost: Add is logarithmic in the number of entries (a message to many
//   recipients adds one target each), Entries and ByCounts copy the table.
// - Threading: none of its own; the statistics lock guards every table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zepfilter {

// The most names one table keeps in a period. Well below what the dump's
// reader takes (see statistics.h), and far more rows than a report prints
// (1000 unless configured).
inline constexpr std::size_t kMaxStatNames = 20000;
// The longest name a table keeps; longer names are cut (the envelope's
// source and target names are already cut to this length).
inline constexpr std::size_t kMaxStatNameLength = 98;

int CompareStatNames(std::string_view a, std::string_view b);

struct StatEntry {
  std::uint32_t count = 0;
  std::string name;
};

// Report order of two entries (negative: a comes first).
int CompareStatCounts(const StatEntry& a, const StatEntry& b);

class StatTable {
 public:
  explicit StatTable(std::size_t maxNames = kMaxStatNames) : maxNames_(maxNames) {}

  bool Add(std::string_view name, std::uint32_t n);
  void Clear();
  std::uint64_t Refused() const { return refused_; }

  std::vector<StatEntry> Entries() const;
  std::size_t Size() const { return entries_.size(); }
  std::uint32_t Total() const { return total_; }
  std::vector<StatEntry> ByCounts() const;

 private:
  // Names that compare equal are one entry: the order is a strict weak one
  // (names sharing the text before their first "[" form one block in byte
  // order, ordered inside by their numbers).
  struct NameOrder {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return CompareStatNames(a, b) < 0; }
  };
  std::map<std::string, std::uint32_t, NameOrder> entries_;
  std::size_t maxNames_;
  std::uint32_t total_ = 0;
  std::uint64_t refused_ = 0;
};

}  // namespace zepfilter
