#include "um/mask_matcher.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace um {

namespace rec = db::mask::record;

namespace {
// Below this many listed states a linear search finds duplicates faster than hashing.
constexpr std::size_t kLinearLimit = 16;
}  // namespace

MaskMatcher::MaskMatcher() {
  active_.reserve(kInitialStates);
  kept_.reserve(kInitialStates);
  next_.reserve(kInitialStates);
  matched_.reserve(kInitialStates);
  seen_.assign(8 * kInitialStates, 0);
}

void MaskMatcher::Start(const db::mask::LegacyURLMasks& set) {
  set_ = &set;
  view_ = set.View();
  Reset();
}

void MaskMatcher::Reset() {
  active_.clear();
  if (view_.Empty()) return;
  State root{};
  SetRecord(root, 0);
  active_.push_back(root);
  // The root's star child is a different record: no duplicate is possible.
  if (!view_.IsChain(0) && (view_.Flags(0) & rec::kHasStar)) {
    State star{};
    star.star = true;
    SetRecord(star, view_.StarChild(0));
    active_.push_back(star);
  }
}

void MaskMatcher::SetRecord(State& s, std::uint32_t record) const {
  s.record = record;
  if (view_.IsChain(record)) {
    s.pos = record + 2;
    s.end = record + 2 + view_.Count(record);
    s.id = s.pos * 2u + (s.star ? 1u : 0u);
  } else {
    s.pos = s.end = 0;
    s.id = record * 2u + (s.star ? 1u : 0u);
  }
}

bool MaskMatcher::Advance(State& s, unsigned char c) const {
  const std::uint32_t r = s.record;
  if (view_.IsChain(r)) {
    if (view_.Byte(s.pos) != c) return false;
    if (++s.pos == s.end) {
      SetRecord(s, view_.AfterChain(r));
    } else {
      s.id += 2;
    }
    return true;
  }
  // Labels ascend as signed bytes.
  const auto* labels = reinterpret_cast<const std::int8_t*>(view_.Labels(r));
  const auto key = static_cast<std::int8_t>(c);
  const std::uint32_t n = view_.Count(r);
  std::uint32_t lo = 0, hi = n;
  while (lo < hi) {
    const std::uint32_t mid = (lo + hi) / 2;
    if (labels[mid] < key) lo = mid + 1;
    else hi = mid;
  }
  if (lo == n || labels[lo] != key) return false;
  SetRecord(s, view_.LiteralChild(r, lo));
  return true;
}

void MaskMatcher::SpawnStar(const State& s, std::vector<State>& list) {
  if (view_.IsChain(s.record) || !(view_.Flags(s.record) & rec::kHasStar)) return;
  State t{};
  t.star = true;
  SetRecord(t, view_.StarChild(s.record));
  Push(list, t);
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

void MaskMatcher::StartHashing() {
  // Every active state adds at most five states in one step; keep the set at
  // most half full.
  const std::size_t bound = active_.size() * 5 + 8;
  if (seen_.size() < 2 * bound) {
    std::size_t size = seen_.size();
    while (size < 2 * bound) size *= 2;
    seen_.assign(size, 0);
    generation_ = 0;
  }
  ClearSeen();
  for (const State& s : kept_) Seen(s.id);
  for (const State& s : next_) Seen(s.id);
  hashing_ = true;
}

void MaskMatcher::Push(std::vector<State>& list, const State& s) {
  // Two equal states would do the same work twice and, in a bounded pool,
  // crowd out states that still matter.
  if (!hashing_) {
    if (kept_.size() + next_.size() < kLinearLimit) {
      for (const State& x : kept_)
        if (x.id == s.id) return;
      for (const State& x : next_)
        if (x.id == s.id) return;
      list.push_back(s);
      return;
    }
    StartHashing();
  }
  if (!Seen(s.id)) list.push_back(s);
}

void MaskMatcher::Step(unsigned char c) {
  hashing_ = false;
  kept_.clear();
  next_.clear();
  for (const State& s : active_) {
    if (!view_.IsChain(s.record) && (view_.Flags(s.record) & rec::kHasAny)) {
      State any{};
      SetRecord(any, view_.AnyChild(s.record));
      Push(next_, any);
      SpawnStar(any, next_);
    }
    if (s.star) {
      State copy = s;
      if (Advance(copy, c)) {
        copy.star = false;
        copy.id &= ~1u;
        Push(next_, copy);
        SpawnStar(copy, next_);
      }
      Push(kept_, s);
    } else {
      State moved = s;
      if (Advance(moved, c)) {
        Push(kept_, moved);
        SpawnStar(moved, next_);
      }
    }
  }
  active_.swap(kept_);
  active_.insert(active_.end(), next_.begin(), next_.end());
  if (active_.size() > peak_) peak_ = active_.size();
}

void MaskMatcher::Run(std::string_view buffer, std::uint32_t from, std::uint32_t to) {
  const char* const base = buffer.data();
  std::uint32_t i = from;
  while (i < to && !active_.empty()) {
    // A lone star waiting at a chain changes nothing until the chain's first
    // byte comes: jump straight to it.
    if (active_.size() == 1 && active_[0].star && view_.IsChain(active_[0].record)) {
      const void* hit = std::memchr(base + i, view_.Byte(active_[0].pos), to - i);
      if (hit == nullptr) return;
      i = static_cast<std::uint32_t>(static_cast<const char*>(hit) - base);
    }
    Step(static_cast<unsigned char>(base[i++]));
  }
}

void MaskMatcher::Collect(bool host_masks) {
  for (const State& s : active_) {
    if (view_.IsChain(s.record) || !(view_.Flags(s.record) & rec::kTerminal)) continue;
    const std::uint32_t index = view_.MaskIndex(s.record);
    if (set_->IsHostMask(index) == host_masks) matched_.push_back(index);
  }
}

bool MaskMatcher::Match(const NormalizedUrl& url) {
  return Match(url.buffer, url.host_start, url.host_end, url.url_end);
}

bool MaskMatcher::Match(std::string_view buffer, std::uint32_t host_start, std::uint32_t host_end,
                        std::uint32_t url_end) {
  matched_.clear();
  peak_ = active_.size();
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
