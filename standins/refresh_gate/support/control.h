// Test switches of the update library stand-in and its call log.
//
// The environment variable ZEP_REFRESH_CONTROL names a control file of
// "key=value" lines ("#" starts a comment line). It is read afresh at every
// call, so a test may change it between calls. Keys:
//   log=<path>               append one line per call to this call log
//   target=<text>            the target filter text (default empty)
//   result.<task>=<code>     the task returns this code instead of its own
//   status.<task>=<s1,s2..>  these statuses are reported instead of the task's
//                            own (an empty list reports none)
//   date.<task>=<n>|none     this release date is reported ("none": no date)
//   fail.<call>=<code>       the named call fails with this code
//   delay.<task>=<ms>        the task waits this long before its work (up to
//                            one hour), after writing a "Delay" line to the
//                            call log, so a test can hold a run in progress
//                            and see that it is held; the hold ends early
//                            when the key leaves the control file or changes
//   hold.<step>=<ms>         an install or a restore waits this long at the
//                            step (copied, backup, decided, renamed; see
//                            bases.h), after a "Hold" line in the call log,
//                            so a test can stop a run in that step
//   fill.<step>=<path>       at that step of an install or a restore (as
//                            hold.<step>, and "installed": an install's work
//                            is done), or at "fetched" (a download has its
//                            whole copy), the file <path> is written
//                            until its file system has no room left, after
//                            a "Fill" line in the call log, so a test meets
//                            a full disk from that step on
//   keep.manifest=no         an install keeps no manifest of the release it
//                            installs (the one in place stays), as a library
//                            that predates the manifest does
// <task> is one of update, selfupdate, rollback, date, fetch (the download
// of a bases update, tasks.h: delay.fetch holds a download, which a stop
// the host asks for ends). Calls that can fail:
//   factory.<clsid>  yraGetObjectFactory       create.<clsid>  CreateInstance
//   GetTargetFilter  SetSettings               CreateTask.<task>
//   Update.<task>    RegisterDate (the release-date task then skips its
//                    self-registration and still succeeds)
//   QuerySettingsSink (any value: task factories made from then on do not
//                    answer the settings-sink interface)
//   NoTask.<task>    (any value: the task creation answers 0 without a
//                    task, as a faulty library would)
// <clsid> is 8 lower-case hex digits. Numbers are decimal (signed) or "0x"
// hexadecimal (the 32-bit pattern of a code).
//
// Call log lines: the call name, then tab-separated "key=value" fields. In
// values a backslash, tab, LF and CR are written as \\, \t, \n and \r.
// Besides the calls: "Proxy" (server, provider 0/1, result, proxies: the
// "host:port" the engine's proxy provider handed out for a network server,
// never a credential) and "FailedConnect" (server, proxy, the provider's
// result) when the connection through that proxy failed.
//
// Threading: every call reads and appends under one process-wide lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <yra/result.h>
#include <yra/string.h>

namespace refresh {

inline constexpr char kControlVariable[] = "ZEP_REFRESH_CONTROL";

class Control {
 public:
  // The current control file (empty when the variable is unset or the file
  // cannot be read).
  static Control Load();
  static Control Parse(std::string_view text);

  std::optional<std::string> Get(const std::string& key) const;
  // fail.<call> as a failure code (a value that is not a failure is ignored).
  std::optional<yra::result_t> Failure(const std::string& call) const;

 private:
  std::map<std::string, std::string> values_;
};

// Decimal (with an optional "-") or "0x" hexadecimal up to 64 bits.
bool ParseNumber(std::string_view text, std::int64_t* value) noexcept;
bool ParseNumberU64(std::string_view text, std::uint64_t* value) noexcept;
// A comma-separated list of numbers; an empty text gives an empty list.
bool ParseNumberList(std::string_view text, std::vector<std::int32_t>* values);

std::string Hex8(std::uint32_t value);
std::string EscapeLogValue(std::string_view text);
std::string Utf8(const yra::string16_t& text);

// One call-log line.
class CallRecord {
 public:
  explicit CallRecord(std::string_view call) : line_(call) {}
  CallRecord& Add(std::string_view key, std::string_view value);
  CallRecord& Add(std::string_view key, const yra::string16_t& value) { return Add(key, Utf8(value)); }
  CallRecord& AddCode(std::string_view key, yra::result_t code) { return Add(key, "0x" + Hex8(static_cast<std::uint32_t>(code))); }
  CallRecord& AddNumber(std::string_view key, std::int64_t value) { return Add(key, std::to_string(value)); }
  const std::string& Line() const noexcept { return line_; }
  // Appends the line to the log the control file names (if any).
  void Write(const Control& control) const;

 private:
  std::string line_;
};

}  // namespace refresh
