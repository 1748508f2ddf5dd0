// The scan of one queued request: the queue file is read, its envelope split
// off, the sender looked up in the whitelist, message and envelope handed to
// the engine, and the request answered with its score header.
//
// Contract
// - Scan(request) writes exactly one reply for the request (through
//   ScanRequest::Reply) and counts the request as completed (statistics and
//   the program's first-scan wait), whatever happens:
//   - a queue file that cannot be opened, sized or read:
//     "FAILURE Unable to access file: <path>, errno=<n>";
//   - a whitelisted sender: "* <sender> is whitelisted by <pattern>", then
//     the whitelist header, no scan;
//   - otherwise "ADDHEADER \"<header>\"" with the engine's rating.
//   At most the first 32 MiB of the file are read. Only regular files are
//   read (a folder or a pipe is refused with EISDIR or EINVAL), so a worker
//   never blocks on a queue path.
// - Engine calls go through the program's function table; a failing call is
//   logged as "* <what> failed, code = <name>" and the scan goes on. Message
//   and result handles start at 0 and only handles the library gave are used
//   and destroyed. An address text that is no IPv4 or IPv6 address, and
//   "0.0.0.0", set no address.
// - At or above AlertLevel (the rating as the library gave it) every R line
//   counts a target and every S line a source ("Unknown" without one).
// - Threading: any number of workers at once; settings are read as they
//   stand (workers are stopped while a reload changes them).
#pragma once

#include <cstdint>

#include <zepfilter/clock.h>
#include <zepfilter/program_state.h>
#include <zepfilter/scan_request.h>
#include <zepfilter/statistics.h>
#include <zepfilter/whitelist.h>

namespace zepfilter {

inline constexpr std::uint64_t kMaxQueueFileBytes = 32ull << 20;

class Scanner {
 public:
  Scanner(ProgramState& state, Statistics& stats, const Whitelist& whitelist, Clock& clock);
  void Scan(ScanRequest& request);

 private:
  // The reply for the file's bytes (not for a file that could not be read).
  void ScanData(ScanRequest& request, const std::string& data);

  ProgramState& state_;
  Statistics& stats_;
  const Whitelist& whitelist_;
  Clock& clock_;
};

}  // namespace zepfilter
