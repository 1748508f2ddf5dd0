// TraceManager: turns log settings into the tracer's output and level. It
// writes nothing itself: it makes output objects of the services library
// (file, size-limited file, console on standard error, system log), puts a
// prefix formatter in front of the chosen one and installs the chain in the
// tracer through the tracer's control interface.
//
// Contract
// - ApplySettings(next, current): `current` is what was applied last (the
//   manager's own Current(), which the caller updates afterwards; Apply does
//   both). Only changes make new outputs:
//   * destination none: the output is given up and the level set to 0, so
//     nothing at all is written while logging is off;
//   * level 0: the output is kept behind an empty prefix and the level is 0;
//   * console / system log: made when the destination changes to them;
//   * file: when the folder is taken into use, old logs are removed first
//     (clean old), then a plain file "<folder>/zep_<pid>.log" or, with a
//     size limit, a size-limited file with the base name "zep_<pid>" (limit
//     in bytes as an unsigned 64-bit count). The folder is never made
//     here: a folder that cannot be listed (missing, no access), or an
//     output that cannot be made, turns tracing off (no output, level 0)
//     until a later application succeeds; while there is no output, every
//     application takes the folder into use again, so a folder made (or
//     made accessible) later takes effect at the next reload.
//   A changed level is set and announced at level 100: "Trace level is now
//   '<name>'".
// - Removing old logs takes names "zep_*" ending in ".log" or ".enc1"
//   (case-sensitive), but never the own process's log nor the log of another
//   process that is still running; a file that cannot be removed is traced
//   at level 300 and skipped.
// - Failures of the tracer's control calls and of making output objects
//   raise yra::CheckResultFailedException (source "trace_mgr"); an object
//   without a required interface raises yra::BadQueryInterfaceException.
// - The destructor removes the tracer's output (the level stays).
// - Threading: no lock; used by the thread that creates the engine and then
//   only by the reconfigurator's thread.
#pragma once

#include <cstdint>
#include <string>

#include <yra/object.h>
#include <yra/object_root.h>
#include <yra/ref_ptr.h>
#include <yra/string.h>
#include <yra/trace_output.h>
#include <zepsdk/trace_settings.h>

namespace zepsdk {

constexpr char kTraceFileFormat[] = "%Y-%m-%d-%X\t%p\tZEPSDK\t%I\t";
constexpr char kTraceSyslogFormat[] = "%p %I ";
constexpr char kSyslogIdent[] = "ZEPSDK";

std::string ProcessIdText(std::int64_t pid);
// "zep_" + name + ... ending in ".log" or ".enc1" (the text after the last
// dot, with no separator after that dot).
bool IsOldLogName(std::u16string_view name);
// The process id a log name carries right after "zep_", or 0.
std::int64_t LogNameProcessId(std::u16string_view name);
// Size limit in bytes of a limit in MiB.
constexpr std::uint64_t SizeLimitBytes(std::uint32_t mebibytes) noexcept {
  return static_cast<std::uint64_t>(mebibytes) * 1048576u;
}

class TraceManager {
 public:
  TraceManager(yra::IServiceLocator* locator, void* servicesModule);
  virtual ~TraceManager();
  TraceManager(const TraceManager&) = delete;
  TraceManager& operator=(const TraceManager&) = delete;

  void ApplySettings(const TraceSettings& next, const TraceSettings& current);
  // ApplySettings against Current(), then Current() takes next's destination,
  // folder, level, size limit and clean old.
  void Apply(const TraceSettings& next);

  TraceSettings& Current() noexcept { return current_; }
  yra::ITraceSink* CurrentSink() const noexcept { return sink_.get(); }
  yra::ITracer* Tracer() { return services_.GetCachedTracer(); }

  // The plain log file of this process in `folder`.
  yra::string16_t LogFilePath(const yra::string16_t& folder) const;

 private:
  bool UpdateSink(const TraceSettings& next, const TraceSettings& current, std::string& format);
  bool RemoveOldLogs(const yra::string16_t& folder, bool cleanOld);
  void InstallFormatter(const std::string& format);
  void OpenConsole();
  void OpenSyslog();
  void OpenFile(const yra::string16_t& folder);
  void OpenRotatingFile(const yra::string16_t& folder, std::uint32_t sizeLimit);
  yra::ref_ptr<yra::ITraceControl> Control();
  void* CreateObject(yra::clsid_t clsid, yra::iid_t iid);

  yra::StoreServiceStrategy services_;
  void* module_;
  yra::ref_ptr<yra::ITraceSink> sink_;
  TraceSettings current_;
  std::string suffix_;
  std::string prefix_;
  std::int64_t pid_;
};

}  // namespace zepsdk
