// The deterministic anti-phishing engine: the anti-phishing base files named
// in "<bases>/core/mrx.set" (packed, unpacked through the packed-file
// reader's factory) loaded into one URL-mask database; a URL is phishing
// when the database lists it black.
//
// Contract
// - CreateDeterministicAP(locator, basesFolder, out): creates, constructs
//   and hands out the engine (one reference in *out) and returns 0, or
//   returns the code of the first failure, with *out untouched and nothing
//   left alive. It is the deterministicAP maker of check_makers.h.
// - Construct(&basesFolder): basesFolder is UTF-8 whatever the process
//   locale (0x80000046 for a null or invalid text). The list's lines are
//   trimmed of ASCII white space; empty lines are skipped; every other line
//   must be a bare file name in the core folder (no "/" or "\", not "." or
//   ".."), else construction fails with 0x80000069 naming it. A list that
//   cannot be read leaves the database empty, traced at level 500 with its
//   path and the reason. No factory (service 0x5FD84AFF): the locator's
//   code, "failed to locate BundleReader factory"; a base file that cannot
//   be opened: its mapped code, "failed to create I/O object over file
//   <path>"; that cannot be unpacked: the factory's code, "failed to unpack
//   file <path>"; that does not load: "failed to load AP base file <path>"
//   with 1 -> 0x80000042 (not UFDB 1), 2 -> 0x80000069 (corrupt or short),
//   3 -> 0x80000045 (read failure), other -> 0x80000040. A failed compile
//   is mapped the same way. Every failure is traced once at level 300
//   "DeterministicAP construction failed: " and the exception's text.
// - Check(url, phishing): 0x80000046 (and a level-300 failed-check record)
//   for a null url or phishing pointer; otherwise *phishing is true exactly
//   for a black verdict, traced at level 800 "DeterministicAP: URL <url> is
//   checked, result: 1" (or 0), and 0 is returned; running out of memory
//   gives 0x80000041.
// - Threading: Construct runs once before the engine is handed out; any
//   number of Checks may then run at once (the database is read-only; each
//   thread keeps a checker of its own per engine). An engine lives until its last
//   reference goes, so a reload never pulls a database from under a check.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <yra/interface_query.h>
#include <yra/object.h>
#include <zepsdk/checks/anti_phishing.h>

namespace um::easy {
class CheckFactoryI;
}

namespace zepsdk {

struct IDeterministicAPConstructor : yra::IObject {
  static constexpr yra::iid_t kIid = 0x69FC56BBu;
  virtual yra::result_t Construct(const char* const* basesFolder) = 0;

 protected:
  ~IDeterministicAPConstructor() = default;
};

class DeterministicAP : public IDeterministicAP, public IDeterministicAPConstructor {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;

  explicit DeterministicAP(yra::IServiceLocator* locator);
  ~DeterministicAP();

  yra::result_t Check(const char* url, bool* phishing) override;
  yra::result_t Construct(const char* const* basesFolder) override;
  void* FindInterface(yra::iid_t iid) noexcept;

  // The factory the engine loaded (for tests and benchmarks).
  const std::shared_ptr<um::easy::CheckFactoryI>& Factory() const { return factory_; }

 private:
  void LoadBases();

  yra::LocatorServices services_;
  std::string basesFolder_;
  std::shared_ptr<um::easy::CheckFactoryI> factory_;
  const std::uint64_t generation_;  // tells this engine's checkers from others'
};

yra::result_t CreateDeterministicAP(yra::IServiceLocator* locator, const char* basesFolder,
                                    IDeterministicAP** out) noexcept;

}  // namespace zepsdk
