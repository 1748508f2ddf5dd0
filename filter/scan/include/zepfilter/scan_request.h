// One queued FILE request, shared by the queue, the worker that scans it, the
// control thread that may give up on it and the crash handling.
//
// Contract
// - seq and path are fixed at creation (at most kMaxSeqLength and
//   kMaxPathLength characters; the queue refuses longer ones).
// - Reply writes "<seq> <rest>" the first time only: every request gets
//   exactly one reply, whoever answers first (the scan, the control thread's
//   time-out, the crash handling, the shutdown). A later reply goes out as the
//   log line "* <rest>". It returns whether it was the request's reply.
// - taken and done follow the request through the queue: taken by a worker,
//   done when it needs no more work.
// - Threading: any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include <zepfilter/output.h>

namespace zepfilter {

inline constexpr std::size_t kMaxSeqLength = 19;
inline constexpr std::size_t kMaxPathLength = 1023;

class ScanRequest {
 public:
  ScanRequest(std::string seq, std::string path) : seq_(std::move(seq)), path_(std::move(path)) {}
  ScanRequest(const ScanRequest&) = delete;
  ScanRequest& operator=(const ScanRequest&) = delete;

  const std::string& seq() const { return seq_; }
  const std::string& path() const { return path_; }

  bool Reply(Output& out, std::string_view rest);
  bool Answered() const { return answered_.load(); }

  std::atomic<bool> taken{false};
  std::atomic<bool> done{false};
  // When a worker took it (its clock's milliseconds).
  std::atomic<std::uint64_t> scanStartMs{0};

 private:
  const std::string seq_;
  const std::string path_;
  std::atomic<bool> answered_{false};
};

}  // namespace zepfilter
