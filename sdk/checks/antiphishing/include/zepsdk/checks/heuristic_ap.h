// The heuristic anti-phishing engine: binds the outside library "phishscan"
// (core/phishscan.so of the bases, with its content core/mrx14.dat, a packed
// file read through the packed-file reader's factory) to the scan.
//
// Contract
// - CreateHeuristicAP(locator, basesFolder, out): creates, constructs and
//   hands out the engine (one reference in *out) and returns 0, or the code
//   of the first failure with *out untouched and nothing left loaded. It is
//   the heuristicAP maker of check_makers.h.
// - Construct(basesFolder) (UTF-8 in any locale), in this order, each
//   failure traced once at level 300 "HeuristicAP construction failed: " and
//   the exception's text: no packed-file reader factory ("failed to locate
//   BundleReader factory"); mrx14.dat that cannot be opened ("failed to open
//   file: <path>", its mapped code) or unpacked (the reader's code), both
//   before the library is touched; the library's MD5 traced at level 700
//   "Loading PhishScan engine <path> [<32 hex digits>]" (a failure to read
//   it is traced at level 300 "Failed to get MD5 digest of PhishScan
//   engine: ..." and construction goes on); the library opened in the core
//   folder without following a link, only when it is a regular file, and
//   loaded from that open file ("failed to load PhishScan engine '<path>'"); no entry point or no
//   loader (its code); the loader refusing the content (its code); an
//   engine without a job factory (0x80000072).
// - Check(data, phishing): one job per check; "" then the message text, the
//   URLs in order (each traced at level 800), the parts (kind 0 skipped, 2 to
//   AddAttachment, 6 to AddEmbedded, others to AddPart with " " and
//   "unknown" for empty texts), the verdict and its details. *phishing is
//   true for a nonzero verdict that is not silent (a silent one is traced at
//   level 700 "HeuristicAP: verdict is ignored as silent"). A failing call
//   ends the check with its code and leaves *phishing alone; null arguments
//   give 0x80000046. Jobs and streams are released on every path.
// - Threading: Construct runs before the engine is handed out; any number
//   of checks may run at once, each on its own job. The library stays
//   loaded until the engine's last reference goes, so a check that holds a
//   reference finishes on it after a reload.
#pragma once

#include <cstdint>
#include <string>

#include <platform/file.h>
#include <yra/interface_query.h>
#include <yra/object.h>
#include <zepsdk/checks/anti_phishing.h>
#include <zepsdk/checks/phishscan_api.h>

namespace zepsdk {

struct IHeuristicAPConstructor : yra::IObject {
  static constexpr yra::iid_t kIid = 0xD8391A1Du;
  virtual yra::result_t Construct(const char* basesFolder) = 0;

 protected:
  ~IHeuristicAPConstructor() = default;
};

class HeuristicAP : public IHeuristicAP, public IHeuristicAPConstructor {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;

  explicit HeuristicAP(yra::IServiceLocator* locator);
  ~HeuristicAP();

  yra::result_t Check(const MessageData* data, bool* phishing) override;
  yra::result_t Construct(const char* basesFolder) override;
  void* FindInterface(yra::iid_t iid) noexcept;

 private:
  void Load(const std::string& basesFolder);
  void TraceDigest(const std::string& library, platform::File* file, platform::Error openError, std::uint64_t size);
  void Unload() noexcept;

  yra::LocatorServices services_;
  void* module_ = nullptr;
  platform::File libraryFile_;  // open while the library is loaded
  yra::IObject* engine_ = nullptr;
  phishscan::IPhishScanJobFactory* jobs_ = nullptr;
};

yra::result_t CreateHeuristicAP(yra::IServiceLocator* locator, const char* basesFolder, IHeuristicAP** out) noexcept;

}  // namespace zepsdk
