// The two anti-phishing engines as the scan pipeline sees them: framework
// objects, made by CreateDeterministicAP and CreateHeuristicAP (their
// makers, check_makers.h) over the bases folder.
//
// Contract
// - IDeterministicAP (interface id 0x4527AF8D), after the three object
//   operations: Check(url, phishing): url a NUL-terminated UTF-8 text;
//   *phishing set true exactly when the URL-mask database lists the URL
//   black. Returns 0, or a failure code (0x80000046 for a null url) and
//   leaves *phishing alone.
// - IHeuristicAP (interface id 0x23E78F4D), after the three object
//   operations: Check(data, phishing): the MessageData of a clean message;
//   *phishing set to the verdict (a verdict the engine marks silent is not
//   phishing). Returns 0, or a failure code and leaves *phishing alone.
// - Both read their arguments during the call only. A failure code ends
//   the scan with that code.
// - Threading: any number of checks at once on one engine; an engine lives
//   until its last reference goes, so a scan that holds a reference may
//   finish on an engine that a reload has already replaced.
#pragma once

#include <yra/object.h>
#include <zepsdk/checks/message_data.h>

namespace zepsdk {

struct IDeterministicAP : yra::IObject {
  static constexpr yra::iid_t kIid = 0x4527AF8Du;
  virtual yra::result_t Check(const char* url, bool* phishing) = 0;

 protected:
  ~IDeterministicAP() = default;
};

struct IHeuristicAP : yra::IObject {
  static constexpr yra::iid_t kIid = 0x23E78F4Du;
  virtual yra::result_t Check(const MessageData* data, bool* phishing) = 0;

 protected:
  ~IHeuristicAP() = default;
};

}  // namespace zepsdk
