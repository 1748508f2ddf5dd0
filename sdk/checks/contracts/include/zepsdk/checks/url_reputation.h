// The cloud URL-reputation engine as the scan pipeline sees it. The engine
// itself (NbxEngine, in the cloud component) implements UrlReputationChecker.
//
// Contract
// - CheckUrls(urls): all URLs of one message (UTF-8, in the engine's
//   order) in one cloud request, limited by the configured scan time-out.
//   The summary: found is 1 when at least one URL counts as bad, and then
//   the phishing and malware flags say why (both may be 0). A cloud
//   time-out is a summary with found 0, not an exception; any other failure
//   leaves as an exception derived from std::exception.
// - The checker reads `urls` during the call only.
// - StopChecks: called once as the owner's shutdown begins, before any pool
//   whose tasks may be inside CheckUrls is cancelled or waited for: from then
//   on CheckUrls refuses (an exception), requests in flight are ended, and
//   StopChecks returns once every call in progress has returned. A task that
//   outlived its scan thus never holds up the shutdown for the length of its
//   request. The default does nothing.
// - Threading: CheckUrls runs on pool threads, several calls at once. The
//   owner destroys the checker only after every call has returned.
#pragma once

#include <cstdint>
#include <string>

#include <zepsdk/checks/message_data.h>

namespace zepsdk {

struct UrlReputationSummary {
  std::int32_t found = 0;
  std::uint8_t phishing = 0;
  std::uint8_t malware = 0;
};

// What the cloud engine is built with.
struct NbxEngineConfig {
  std::string updateFolder;         // UTF-8
  std::uint64_t cacheSizeBytes = 0;  // 0: no answer cache
  std::uint32_t scanTimeoutMs = 0;   // 0: no time limit
};

class UrlReputationChecker {
 public:
  virtual ~UrlReputationChecker() = default;
  virtual UrlReputationSummary CheckUrls(const UrlList& urls) = 0;
  virtual void StopChecks() noexcept {}
};

}  // namespace zepsdk
