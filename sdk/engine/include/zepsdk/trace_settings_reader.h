// The log configuration file "zeplog.conf" (in the host program's folder) and
// how it becomes TraceSettings.
//
// Contract
// - Keys are child elements of the root element, whatever it is named:
//   "Dir" (required; made absolute against the program's folder unless it is
//   absolute already), "Level" (required; "non", "err", "wrn", "inf", "dbg"
//   in any letter case: 0, 300, 500, 700, 800), "SizeLimit" (required, MiB),
//   "CleanOld" (required, boolean), "WriteToSyslog" (required, boolean),
//   "OutputToConsole" (optional boolean), "SaveMIMEs" (optional, with the
//   optional "Enable" boolean and "MIMEFolder" text).
// - Destination: system log when WriteToSyslog is true (this platform has
//   one), else console when OutputToConsole is true, else file; none when the
//   level is 0.
// - Read stores each key as soon as it is read, so after an error the
//   settings hold what came before it and defaults for the rest. Errors: a
//   missing required key yra::CheckFailedException " '<key>' section is
//   missing"; a bad level ("Invalid WriteLog value") or boolean is rethrown
//   as yra::CheckFailedException with " at node '<name>'..." appended, keeping
//   the source of the first failure.
// - LoadFile: false (defaults kept) when the file or its folder is missing;
//   otherwise ReadChecked, which prefixes every framework failure with
//   "Error in configuration file '<path>': ". Open and parse failures come
//   from the XML reader.
// - Dump: seven level-750 lines "LOGGING: <key>: <value>".
// - A reader belongs to one thread.
#pragma once

#include <optional>
#include <string>

#include <yra/object.h>
#include <yra/storage.h>
#include <yra/string.h>
#include <zepsdk/trace_settings.h>

namespace zepsdk {

constexpr char kLogConfigName[] = "zeplog.conf";

// "zeplog.conf" made absolute against the host program's folder.
std::string LogConfigPath();

// `dir` as written when it is absolute; otherwise (either separator
// accepted) joined to `programFolder` and normalised.
yra::string16_t MakeLogDirAbsolute(const yra::string16_t& dir, const yra::string16_t& programFolder);

class TraceSettingsReader {
 public:
  TraceSettingsReader() = default;
  // A reader that takes `programFolder` in place of the host program's folder.
  explicit TraceSettingsReader(yra::string16_t programFolder) : programFolder_(std::move(programFolder)) {}
  virtual ~TraceSettingsReader() = default;

  virtual void Read(yra::IStorage* root);
  bool LoadFile(yra::IServiceLocator* locator, const std::string& path);
  void ReadChecked(yra::IStorage* root, const std::string& path);
  void Dump(yra::ITracer* tracer) const;

  TraceSettings settings;

 private:
  yra::string16_t ProgramFolder() const;
  std::optional<yra::string16_t> programFolder_;
};

// The start-up reading: LoadFile, then Dump (also without a file). A framework
// exception of either step is dropped (after a loading failure there is no
// dump) and the settings read up to it are kept; other exceptions (syslog
// refused, for instance) travel on.
void ReadStartupTraceSettings(TraceSettingsReader& reader, yra::IServiceLocator* locator, const std::string& path,
                              yra::ITracer* tracer);

}  // namespace zepsdk
