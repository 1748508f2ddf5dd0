#include "um/mask_matcher.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

namespace um {

namespace rec = db::mask::record;

// A run visits every active state at every byte it steps over, so the work
// for one state is kept short and in one loop: no call per state, the lists
// and their lengths in locals, and a state on a chain record (a star waiting
// for the chain's first byte, or a state inside a chain) handled apart, since
// it has neither a "?" edge nor labels to search.

namespace {

// Below this many listed states a linear search finds duplicates faster than hashing.
constexpr std::size_t kLinearLimit = 16;
// What one active state can add in a step: itself (or a copy, for a star),
// the star child of where it lands, the "?" child and that child's star child.
constexpr std::size_t kNextPerState = 4;

// Position of byte c among a record's n labels (distinct, ascending as signed
// bytes), or -1. Many labels are scanned all at once, as the C library scans
// for a byte; a few are searched by halves without branches on the
// comparisons, which the bytes of URLs would make unpredictable.
inline std::int32_t FindLabel(const std::uint8_t* labels, std::uint32_t n, unsigned char c) {
  constexpr std::uint32_t kScanFrom = 16;
  if (n >= kScanFrom) {
    const void* hit = std::memchr(labels, c, n);
    return hit == nullptr ? -1 : static_cast<std::int32_t>(static_cast<const std::uint8_t*>(hit) - labels);
  }
  if (n == 0) return -1;
  const auto* first = reinterpret_cast<const std::int8_t*>(labels);
  const auto key = static_cast<std::int8_t>(c);
  const std::int8_t* base = first;
  for (std::uint32_t len = n; len > 1;) {
    const std::uint32_t half = len / 2;
    base = base[half] < key ? base + half : base;
    len -= half;
  }
  base += *base < key ? 1 : 0;
  return base != first + n && *base == key ? static_cast<std::int32_t>(base - first) : -1;
}

}  // namespace

MaskMatcher::MaskMatcher() {
  Reserve(kInitialStates);
  matched_.reserve(kInitialStates);
  seen_.assign(8 * kInitialStates, 0);
}

void MaskMatcher::Reserve(std::size_t states) {
  // A step writes into its lists through plain indexes; whatever it can
  // write is made room for before it starts.
  if (kept_.size() < states * (1 + kNextPerState)) {
    const std::size_t size = std::max(states * (1 + kNextPerState), 2 * kept_.size());
    active_.resize(size);
    kept_.resize(size);
    next_.resize(size);
  }
}

void MaskMatcher::Start(const db::mask::LegacyURLMasks& set) {
  set_ = &set;
  view_ = set.View();
  // A set at the address of one gone before is another set: what was learnt
  // of records is forgotten.
  skip_ready_ = false;
  Reset();
}

void MaskMatcher::Reset() {
  count_ = 0;
  if (view_.Empty()) return;
  State root{};
  const std::uint8_t flags = Place(root, 0, 0);
  active_[count_++] = root;
  // The root's star child is a different record: no duplicate is possible.
  if (flags != rec::kChain && (flags & rec::kHasStar)) {
    State star{};
    Place(star, view_.StarChild(0), 1);
    active_[count_++] = star;
  }
}

[[gnu::always_inline]] inline std::uint8_t MaskMatcher::Place(State& s, std::uint32_t record,
                                                               std::uint32_t star) const {
  const std::uint8_t flags = view_.Flags(record);
  s.record = record;
  if (flags == rec::kChain) {
    s.pos = record + 2;
    s.end = record + 2 + view_.Count(record);
    s.id = s.pos * 2u + star;
  } else {
    s.pos = s.end = 0;
    s.id = record * 2u + star;
  }
  return flags;
}

void MaskMatcher::ClearSeen() {
  if (++generation_ == 0) {
    std::fill(seen_.begin(), seen_.end(), 0);
    generation_ = 1;
  }
}

// Adds the id to the set; false when it was there already.
bool MaskMatcher::Seen(std::uint32_t id) {
  const std::uint64_t key = (static_cast<std::uint64_t>(generation_) << 32) | id;
  const std::size_t mask = seen_.size() - 1;
  std::size_t slot = static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> 32) & mask;
  while ((seen_[slot] >> 32) == generation_) {
    if (seen_[slot] == key) return true;
    slot = (slot + 1) & mask;
  }
  seen_[slot] = key;
  return false;
}

void MaskMatcher::StartHashing(std::size_t active_count, const State* kept, std::size_t kept_count,
                               const State* next, std::size_t next_count) {
  // Every active state adds at most five states in one step; keep the set at
  // most half full.
  const std::size_t bound = active_count * (1 + kNextPerState) + 8;
  if (seen_.size() < 2 * bound) {
    std::size_t size = seen_.size();
    while (size < 2 * bound) size *= 2;
    seen_.assign(size, 0);
    generation_ = 0;
  }
  ClearSeen();
  for (std::size_t i = 0; i < kept_count; ++i) Seen(kept[i].id);
  for (std::size_t i = 0; i < next_count; ++i) Seen(next[i].id);
}

// The lists one step writes, with what tells whether a state is listed in
// the step already (two equal states would do the same work twice and crowd
// the lists): a bit per listed id by a hash, so that an id whose bit is clear
// is surely new; otherwise a search of the lists while they are short, then
// the hashed set.
struct MaskMatcher::StepLists {
  State* kept;
  State* next;
  std::size_t kept_count = 0;
  std::size_t next_count = 0;
  std::uint64_t signature = 0;
  bool hashing = false;
};

[[gnu::always_inline]] inline bool MaskMatcher::Listed(StepLists& l, std::uint32_t id, std::size_t active_count) {
  const std::uint64_t bit = std::uint64_t{1} << ((id * 0x9E3779B9u) >> 26);
  if (!(l.signature & bit) && !l.hashing && l.kept_count + l.next_count < kLinearLimit) {
    l.signature |= bit;
    return false;
  }
  l.signature |= bit;
  return ListedSlow(l, id, active_count);
}

bool MaskMatcher::ListedSlow(StepLists& l, std::uint32_t id, std::size_t active_count) {
  if (!l.hashing) {
    if (l.kept_count + l.next_count < kLinearLimit) {
      for (std::size_t k = 0; k < l.kept_count; ++k)
        if (l.kept[k].id == id) return true;
      for (std::size_t k = 0; k < l.next_count; ++k)
        if (l.next[k].id == id) return true;
      return false;
    }
    StartHashing(active_count, l.kept, l.kept_count, l.next, l.next_count);
    l.hashing = true;
  }
  return Seen(id);
}

// The star child of the record t stands on (with those flags), begun in this step.
[[gnu::always_inline]] inline void MaskMatcher::SpawnStar(StepLists& l, const State& t, std::uint8_t flags,
                                                           std::size_t active_count) {
  if (flags == rec::kChain || !(flags & rec::kHasStar)) return;
  State star{};
  Place(star, view_.StarChild(t.record), 1);
  if (!Listed(l, star.id, active_count)) l.next[l.next_count++] = star;
}

void MaskMatcher::Run(std::string_view buffer, std::uint32_t from, std::uint32_t to) {
  const auto* const text = reinterpret_cast<const unsigned char*>(buffer.data());
  // The three lists by address; after a step the kept list (with the new
  // states appended) becomes the active one. Which vector holds which list is
  // put right when the run ends or the lists must grow.
  State* active = active_.data();
  State* kept = kept_.data();
  State* next = next_.data();
  std::size_t count = count_;
  std::size_t room = kept_.size() / (1 + kNextPerState);  // states a step may start from

  for (std::uint32_t i = from; i < to && count != 0;) {
    // A lone star changes nothing until a byte comes that one of its edges
    // takes: at a chain, the chain's first byte; at a record without a "?"
    // edge, one of its labels. Jump straight to it.
    if (count == 1 && (active[0].id & 1u)) {
      const std::uint32_t r = active[0].record;
      if (view_.IsChain(r)) {
        const void* hit = std::memchr(text + i, view_.Byte(active[0].pos), to - i);
        if (hit == nullptr) break;
        i = static_cast<std::uint32_t>(static_cast<const unsigned char*>(hit) - text);
      } else if (!(view_.Flags(r) & rec::kHasAny)) {
        if (!skip_ready_ || skip_record_ != r) LearnLabels(r);
        while (i < to && !((skip_labels_[text[i] >> 6] >> (text[i] & 63)) & 1)) ++i;
        if (i == to) break;
      }
    }
    const unsigned char c = text[i++];

    StepLists l{kept, next};
    const std::size_t n = count;
    for (std::size_t k = 0; k < n; ++k) {
      const State s = active[k];
      const std::uint32_t star = s.id & 1u;
      const std::uint8_t flags = view_.Flags(s.record);
      State moved = s;
      std::uint8_t landed;
      if (flags == rec::kChain) {
        if (view_.Byte(s.pos) != c) {
          // A star waits on; a plain state ends.
          if (star && !Listed(l, s.id, n)) l.kept[l.kept_count++] = s;
          continue;
        }
        landed = rec::kChain;
        if (++moved.pos != moved.end) {
          moved.id += 2;
        } else {
          landed = Place(moved, view_.AfterChain(s.record), star);
        }
      } else {
        if (flags & rec::kHasAny) {
          State any{};
          const std::uint8_t any_flags = Place(any, view_.AnyChild(s.record), 0);
          if (!Listed(l, any.id, n)) l.next[l.next_count++] = any;
          SpawnStar(l, any, any_flags, n);
        }
        const std::int32_t at = FindLabel(view_.Labels(s.record), view_.Count(s.record), c);
        if (at < 0) {
          if (star && !Listed(l, s.id, n)) l.kept[l.kept_count++] = s;
          continue;
        }
        landed = Place(moved, view_.LiteralChild(s.record, static_cast<std::uint32_t>(at)), star);
      }
      // The state took c. A plain one stays active where it landed; for a
      // star, a copy without the star is begun in this step, and the star
      // itself stays where it was.
      if (star) {
        moved.id &= ~1u;
        if (!Listed(l, moved.id, n)) l.next[l.next_count++] = moved;
        SpawnStar(l, moved, landed, n);
        if (!Listed(l, s.id, n)) l.kept[l.kept_count++] = s;
      } else {
        if (!Listed(l, moved.id, n)) l.kept[l.kept_count++] = moved;
        SpawnStar(l, moved, landed, n);
      }
    }

    // The new active list: the states kept, then the states begun in this step.
    std::copy(next, next + l.next_count, kept + l.kept_count);
    std::swap(active, kept);
    count = l.kept_count + l.next_count;
    if (count > peak_) peak_ = count;
    if (count > room) {
      SettleLists(active);
      Reserve(count);
      active = active_.data();
      kept = kept_.data();
      next = next_.data();
      room = kept_.size() / (1 + kNextPerState);
    }
  }
  SettleLists(active);
  count_ = count;
}

// The labels of record r as a set of bytes, for the skip of a lone star.
void MaskMatcher::LearnLabels(std::uint32_t r) {
  std::fill(std::begin(skip_labels_), std::end(skip_labels_), 0);
  const std::uint8_t* labels = view_.Labels(r);
  for (std::uint32_t k = 0; k < view_.Count(r); ++k) skip_labels_[labels[k] >> 6] |= std::uint64_t{1} << (labels[k] & 63);
  skip_record_ = r;
  skip_ready_ = true;
}

// Puts the active list back in active_: a run swaps the active and kept
// lists by address after every step (next_ never moves).
void MaskMatcher::SettleLists(const State* active) {
  if (active != active_.data()) active_.swap(kept_);
}

void MaskMatcher::Collect(bool host_masks) {
  for (std::size_t i = 0; i < count_; ++i) {
    const std::uint32_t r = active_[i].record;
    const std::uint8_t flags = view_.Flags(r);
    if (flags == rec::kChain || !(flags & rec::kTerminal)) continue;
    const std::uint32_t index = view_.MaskIndex(r);
    if (set_->IsHostMask(index) == host_masks) matched_.push_back(index);
  }
}

bool MaskMatcher::Match(const NormalizedUrl& url) {
  return Match(url.buffer, url.host_start, url.host_end, url.url_end);
}

bool MaskMatcher::Match(std::string_view buffer, std::uint32_t host_start, std::uint32_t host_end,
                        std::uint32_t url_end) {
  matched_.clear();
  peak_ = count_;
  if (set_ == nullptr || view_.Empty()) return false;
  url_end = static_cast<std::uint32_t>(std::min<std::size_t>(url_end, buffer.size()));
  host_end = std::min(host_end, url_end);
  host_start = std::min(host_start, host_end);

  Run(buffer, host_start, host_end);
  Collect(true);
  Run(buffer, host_end, url_end);
  Collect(false);

  // One index may end at several terminal states (a star and a plain state on
  // one record, or two sequences of one mask): list it once.
  if (matched_.size() > 1 && matched_.size() <= kLinearLimit) {
    std::size_t kept = 0;
    for (std::uint32_t index : matched_)
      if (std::find(matched_.begin(), matched_.begin() + static_cast<std::ptrdiff_t>(kept), index) ==
          matched_.begin() + static_cast<std::ptrdiff_t>(kept))
        matched_[kept++] = index;
    matched_.resize(kept);
  } else if (matched_.size() > kLinearLimit) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> order;
    order.reserve(matched_.size());
    for (std::uint32_t i = 0; i < matched_.size(); ++i) order.emplace_back(matched_[i], i);
    std::sort(order.begin(), order.end());
    order.erase(std::unique(order.begin(), order.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; }),
                order.end());
    if (order.size() != matched_.size()) {
      std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
      matched_.clear();
      for (const auto& e : order) matched_.push_back(e.first);
    }
  }

  Reset();
  return !matched_.empty();
}

}  // namespace um
