#include "um/check_factory.h"

namespace um::easy {

DAPChecker::DAPChecker(const db::UrlDatabase& database) : database_(&database) {
  candidates_.reserve(4);
}

void DAPChecker::AddMatches(std::uint32_t category, std::string_view text) {
  for (const db::CategoryPair& pair : database_->CategoryPairs(category))
    result_.matches.push_back({pair.first, pair.second, std::string(text)});
}

const UrlCheckResult* DAPChecker::Check(const std::string& url) {
  result_.matches.clear();
  result_.verdict = kVerdictUnlisted;
  candidates_.clear();
  NormalizeUrlText(url, url_);

  // All keys first: a URL is rarely white, so the black search needs them
  // anyway, and both tables' loads can then be started at once.
  ListCandidates(url_, candidates_);
  PrefetchCandidates(candidates_, database_->WhiteKeys(), database_->BlackKeys());
  if (FindFirstCandidate(candidates_, database_->WhiteKeys()) >= 0) {
    result_.verdict = kVerdictWhite;
    return &result_;
  }
  const db::mask::LegacyURLMasks& white = database_->WhiteMasks();
  if (white.HasAutomaton()) {
    matcher_.Start(white);
    if (matcher_.Match(url_)) {
      result_.verdict = kVerdictWhite;
      return &result_;
    }
  }
  if (const auto hit = LookupBlackKeys(candidates_, database_->BlackKeys())) {
    const HashCandidate& c = candidates_[hit->candidate];
    result_.verdict = kVerdictBlack;
    AddMatches(hit->category, std::string_view(url_.buffer).substr(c.begin, c.end - c.begin));
    return &result_;
  }
  const db::mask::LegacyURLMasks& black = database_->BlackMasks();
  if (black.HasAutomaton()) {
    matcher_.Start(black);
    if (matcher_.Match(url_)) {
      result_.verdict = kVerdictBlack;
      for (std::uint32_t index : matcher_.Matched()) AddMatches(black.CategoryIndex(index), black.MaskText(index));
    }
  }
  return &result_;
}

std::shared_ptr<CheckFactoryI> CreateDAPCheckFactory() { return std::make_shared<DAPCheckFactory>(); }

}  // namespace um::easy
