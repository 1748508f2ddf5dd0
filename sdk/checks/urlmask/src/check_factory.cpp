#include "um/check_factory.h"

namespace um::easy {

DAPChecker::DAPChecker(const db::UrlDatabase& database) : database_(&database) {
  candidates_.reserve(4);
}

void DAPChecker::AddMatches(std::uint32_t category, std::string_view text) {
  // Entries left from the last check are written over, so their texts'
  // storage serves again; Check drops those not written.
  std::vector<UrlCheckResult::Match>& matches = result_.matches;
  for (const db::CategoryPair& pair : database_->CategoryPairs(category)) {
    if (used_ == matches.size()) matches.emplace_back();
    UrlCheckResult::Match& m = matches[used_++];
    m.first = pair.first;
    m.second = pair.second;
    m.text.assign(text);
  }
}

const UrlCheckResult* DAPChecker::Check(const std::string& url) {
  used_ = 0;
  try {
    result_.verdict = Decide(url);
  } catch (...) {
    // A check that fails leaves an empty result, not the last URL's.
    result_.verdict = kVerdictUnlisted;
    result_.matches.clear();
    throw;
  }
  result_.matches.resize(used_);
  return &result_;
}

std::int32_t DAPChecker::Decide(const std::string& url) {
  candidates_.clear();
  NormalizeUrlText(url, url_);

  // All keys first: a URL is rarely white, so the black search needs them
  // anyway, and both tables' loads can then be started at once.
  ListCandidates(url_, candidates_);
  PrefetchCandidates(candidates_, database_->WhiteKeys(), database_->BlackKeys());
  if (FindFirstCandidate(candidates_, database_->WhiteKeys()) >= 0) return kVerdictWhite;
  const db::mask::LegacyURLMasks& white = database_->WhiteMasks();
  if (white.HasAutomaton()) {
    matcher_.Start(white);
    if (matcher_.Match(url_)) return kVerdictWhite;
  }
  if (const auto hit = LookupBlackKeys(candidates_, database_->BlackKeys())) {
    const HashCandidate& c = candidates_[hit->candidate];
    AddMatches(hit->category, std::string_view(url_.buffer).substr(c.begin, c.end - c.begin));
    return kVerdictBlack;
  }
  const db::mask::LegacyURLMasks& black = database_->BlackMasks();
  if (black.HasAutomaton()) {
    matcher_.Start(black);
    if (matcher_.Match(url_)) {
      for (std::uint32_t index : matcher_.Matched()) AddMatches(black.CategoryIndex(index), black.MaskText(index));
      return kVerdictBlack;
    }
  }
  return kVerdictUnlisted;
}

std::shared_ptr<CheckFactoryI> CreateDAPCheckFactory() { return std::make_shared<DAPCheckFactory>(); }

}  // namespace um::easy
