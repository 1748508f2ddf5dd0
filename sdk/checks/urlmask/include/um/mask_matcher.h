// The mask matcher: runs a compiled mask automaton over one normalised URL as a
// nondeterministic machine and reports which masks match (host masks against
// the host alone, all other masks against the whole compared URL).
//
// Contract:
// - Start(set) points the matcher at a compiled mask set (which must outlive
//   the run); Match runs it over one URL and returns whether any mask matched.
//   Match leaves the matcher started on the same set, ready for the next URL.
//   A set without an automaton matches nothing.
// - No match is ever lost: identical states are merged and the state pool
//   grows as a URL needs; it keeps its storage between runs, so steady use
//   does not allocate.
// - Matched() lists each matched mask index once, in the order found.
// - One matcher belongs to one thread at a time; the set it walks may be
//   shared read-only by any number of matchers.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "um/url.h"
#include "um/url_masks.h"

namespace um {

class MaskMatcher {
 public:
  // Room prepared for states and matches at construction; the pool grows beyond it on demand.
  static constexpr std::size_t kInitialStates = 32;

  MaskMatcher();

  void Start(const db::mask::LegacyURLMasks& set);
  bool Match(const NormalizedUrl& url);
  bool Match(std::string_view buffer, std::uint32_t host_start, std::uint32_t host_end, std::uint32_t url_end);

  const std::vector<std::uint32_t>& Matched() const { return matched_; }
  // Largest number of states alive at once in the last run (for diagnostics and tests).
  std::size_t PeakStates() const { return peak_; }

 private:
  struct State {
    std::uint32_t record;  // current record
    std::uint32_t pos;     // next chain byte (chain records only)
    std::uint32_t end;     // end of the chain bytes (chain records only)
    std::uint32_t id;      // where the state stands (chain byte or record) * 2 + star
  };

  struct StepLists;

  void Reserve(std::size_t states);
  void Reset();
  void Run(std::string_view buffer, std::uint32_t from, std::uint32_t to);
  void SettleLists(const State* active);
  void LearnLabels(std::uint32_t record);
  std::uint8_t Place(State& s, std::uint32_t record, std::uint32_t star) const;
  void Collect(bool host_masks);
  void ClearSeen();
  void StartHashing(std::size_t active_count, const State* kept, std::size_t kept_count, const State* next,
                    std::size_t next_count);
  bool Listed(StepLists& lists, std::uint32_t id, std::size_t active_count);
  bool ListedSlow(StepLists& lists, std::uint32_t id, std::size_t active_count);
  void SpawnStar(StepLists& lists, const State& t, std::uint8_t flags, std::size_t active_count);
  bool Seen(std::uint32_t id);

  const db::mask::LegacyURLMasks* set_ = nullptr;
  db::mask::AutomatonView view_;
  // The three lists live in buffers sized ahead of each step (see Reserve),
  // with the active list's length apart: a step never grows a vector.
  std::vector<State> active_;
  std::vector<State> kept_;
  std::vector<State> next_;
  std::size_t count_ = 0;  // states in active_
  // The labels of one record as a set of bytes (learnt when a lone star waits
  // there; forgotten at Start).
  bool skip_ready_ = false;
  std::uint32_t skip_record_ = 0;
  std::uint64_t skip_labels_[4] = {};
  std::vector<std::uint32_t> matched_;
  // States already listed in this step: a linear search while the lists are
  // short, then an open-addressed set cleared by bumping the generation.
  std::vector<std::uint64_t> seen_;
  std::uint32_t generation_ = 1;
  std::size_t peak_ = 0;
};

}  // namespace um
