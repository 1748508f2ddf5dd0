// The face of the URL-mask library towards the anti-phishing engine: a check
// factory that owns one database, loads it file by file, compiles it and makes
// URL checkers; and the checker, which gives one URL its verdict.
//
// Verdicts: 0 not listed, 1 white (trusted), 2 black (phishing). White always
// wins: a URL is black only when no white key and no white mask matches it.
// Order of a check: white keys, white masks, black keys, black masks.
//
// Contract:
// - CheckFactoryI::Load returns 0, or 1 (not a UFDB file of version 1), 2 (a
//   corrupt or short file), 3 (a read failure); std::bad_alloc and um::db::Error
//   4 pass through. Compile returns 0 or the code of a database error (4 for
//   a missing mask set); a code
//   other than 0 means the database must not be used. Unsupported always
//   throws um::Error "Not supported".
// - CreateChecker is called after Compile; the factory must outlive its
//   checkers. Checkers share the compiled database read-only, so any number
//   may run at once; one checker belongs to one thread at a time.
// - URLCheckerI::Check returns the checker's result, valid until its next
//   Check or its destruction. A black hit lists one match per pair of the
//   hit's category: for a key, the candidate's bytes as text; for masks, each
//   matched mask in the matcher's order with the mask's text. White hits list
//   nothing. Check fails only by running out of memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "um/errors.h"
#include "um/hash_keys.h"
#include "um/input_stream.h"
#include "um/mask_matcher.h"
#include "um/url.h"
#include "um/url_database.h"

namespace um::easy {

constexpr std::int32_t kVerdictUnlisted = 0;
constexpr std::int32_t kVerdictWhite = 1;
constexpr std::int32_t kVerdictBlack = 2;

struct UrlCheckResult {
  struct Match {
    std::uint32_t first = 0;   // the two bytes of one category pair
    std::uint32_t second = 0;
    std::string text;          // the matched candidate or mask
  };
  std::int32_t verdict = kVerdictUnlisted;
  std::vector<Match> matches;
};

class URLCheckerI {
 public:
  virtual const UrlCheckResult* Check(const std::string& url) = 0;
  virtual ~URLCheckerI() = default;
};

class CheckFactoryI {
 public:
  virtual std::uint8_t Load(const InputStreamPtr& stream) = 0;
  virtual std::uint8_t Compile() = 0;
  virtual std::shared_ptr<URLCheckerI> CreateChecker() = 0;
  [[noreturn]] virtual void Unsupported() = 0;
  virtual ~CheckFactoryI() = default;
};

class DAPChecker final : public URLCheckerI {
 public:
  explicit DAPChecker(const db::UrlDatabase& database);
  const UrlCheckResult* Check(const std::string& url) override;

 private:
  std::int32_t Decide(const std::string& url);
  void AddMatches(std::uint32_t category, std::string_view text);

  const db::UrlDatabase* database_;
  MaskMatcher matcher_;
  NormalizedUrl url_;
  HashCandidateList candidates_;
  UrlCheckResult result_;
  std::size_t used_ = 0;  // match entries written by the current check
};

template <class Checker>
class CheckFactory : public CheckFactoryI {
 public:
  std::uint8_t Load(const InputStreamPtr& stream) override { return Code(database_.TryLoad(stream)); }
  // A database error other than 1 to 3 (a missing mask set) is still a
  // failure: it is passed on rather than read as success.
  std::uint8_t Compile() override { return Code(database_.TryCompile()); }
  std::shared_ptr<URLCheckerI> CreateChecker() override { return std::make_shared<Checker>(database_); }
  [[noreturn]] void Unsupported() override { throw um::Error("Not supported"); }

  const db::UrlDatabase& Database() const { return database_; }
  db::UrlDatabase& Database() { return database_; }

 private:
  static std::uint8_t Code(int code) { return code == 0 ? 0 : static_cast<std::uint8_t>(code > 0 && code < 256 ? code : 255); }

  db::UrlDatabase database_;
};

class DAPCheckFactory final : public CheckFactory<DAPChecker> {};

std::shared_ptr<CheckFactoryI> CreateDAPCheckFactory();

}  // namespace um::easy
