// The interfaces of the heuristic anti-phishing library "phishscan" (an
// outside module, here a stand-in of our own), as the heuristic engine calls
// them. Slot order is the contract: each interface begins with the three
// object operations.
//
// - IPhishScanLoader (class 0xD0FFBC1E, interface 0xF785F72C), from the
//   library's yraGetObjectFactory: CreateEngine(content, out) reads the
//   library's content stream and gives its engine (one reference).
// - IPhishScanJobFactory (interface 0x85A13322 of the engine):
//   CreateJob(&kind, out) with *kind == 1 gives a new job (one reference).
// - IPhishScanJob, eight operations in this order: (1) AddAttachment, a part
//   of kind 2; (2) AddEmbedded, a part of kind 6; (3) AddPart, any other
//   part with its two texts; (4) AddUrl, a URL text and a byte the caller
//   does not read; (5) AddHeaderText (the SDK passes ""); (6) SetBody, the
//   message text; (7) GetVerdict, two bytes of which the first is the
//   verdict; (8) GetDetails, the verdict details.
// - Texts are NUL-terminated UTF-8; streams are read during the call only.
#pragma once

#include <cstddef>
#include <cstdint>

#include <yra/file_io.h>
#include <yra/object.h>
#include <yra/string.h>

namespace zepsdk::phishscan {

constexpr yra::clsid_t kLoaderClassId = 0xD0FFBC1Eu;
// The library's module name in the bases' core folder; the file it loads
// from is named by the module-name rule (platform::ModuleFileName).
constexpr char kLibraryName[] = "phishscan.dll";
constexpr char kContentFile[] = "mrx14.dat";

// Filled by GetDetails; the caller clears it first and reads only `silent`.
struct VerdictDetails {
  std::uint8_t silent = 0;
  std::uint8_t flag = 0;
  double score = 0;
  yra::string8_t rule;
  std::uint64_t id = 0;
};
static_assert(sizeof(yra::string8_t) == 48, "framework string layout");
static_assert(offsetof(VerdictDetails, score) == 8 && offsetof(VerdictDetails, rule) == 16 &&
                  offsetof(VerdictDetails, id) == 64 && sizeof(VerdictDetails) == 72,
              "verdict details layout");

struct IPhishScanJob : yra::IObject {
  virtual yra::result_t AddAttachment(yra::IIO* content) = 0;                                   // 1
  virtual yra::result_t AddEmbedded(yra::IIO* content) = 0;                                     // 2
  virtual yra::result_t AddPart(const char* first, const char* second, yra::IIO* content) = 0;  // 3
  virtual yra::result_t AddUrl(const char* url, std::uint8_t* unread) = 0;                      // 4
  virtual yra::result_t AddHeaderText(const char* text) = 0;                                    // 5
  virtual yra::result_t SetBody(const char* text) = 0;                                          // 6
  virtual yra::result_t GetVerdict(std::uint8_t* verdict) = 0;                                  // 7
  virtual yra::result_t GetDetails(VerdictDetails* details) = 0;                                // 8

 protected:
  ~IPhishScanJob() = default;
};

struct IPhishScanJobFactory : yra::IObject {
  static constexpr yra::iid_t kIid = 0x85A13322u;
  virtual yra::result_t CreateJob(const std::uint32_t* kind, IPhishScanJob** out) = 0;

 protected:
  ~IPhishScanJobFactory() = default;
};

struct IPhishScanLoader : yra::IObject {
  static constexpr yra::iid_t kIid = 0xF785F72Cu;
  virtual yra::result_t CreateEngine(yra::IIO* content, yra::IObject** engine) = 0;

 protected:
  ~IPhishScanLoader() = default;
};

}  // namespace zepsdk::phishscan
