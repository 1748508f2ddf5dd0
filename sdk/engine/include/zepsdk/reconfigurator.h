// Reconfigurator: a thread of the engine that reads the log configuration
// again every period (5 seconds) and hands the result to the trace manager
// and to the engine, so that a changed file takes effect while the engine
// runs.
//
// Contract
// - Start(path) starts the thread; it writes "Reconfigurator thread started"
//   (level 800), then waits on its stop event for one period at a time and
//   reloads after each time-out: fresh defaults, LoadFile (a failure is
//   traced "Error reloading '<path>': ..." at level 300 and the settings read
//   up to it are used; a missing file gives the defaults), the trace manager
//   applies them, then the listener's ApplyTraceSettings. No dump on reload.
// - An error that escapes a reload (trace manager or listener) is traced
//   "Error in reconfigurator thread: ..." and ends the loop: no reloads any
//   more while this object lives.
// - Stop (and the destructor) sets the stop event, which ends a wait at once,
//   and joins the thread; the thread writes "Reconfigurator thread finished"
//   (level 800) on its way out. Stop may be called again.
// - The period is injectable (100-nanosecond units) so tests need not wait.
// - Threading: the thread is the only caller of the trace manager while it
//   runs; the listener is called on it, concurrently with the engine's
//   exports. Construct, Start, Stop and destroy from one thread.
#pragma once

#include <cstdint>
#include <string>

#include <yra/object.h>
#include <yra/object_root.h>
#include <yra/sync_event.h>
#include <yra/thread.h>
#include <zepsdk/trace_manager.h>
#include <zepsdk/trace_settings_reader.h>

namespace zepsdk {

class TraceSettingsListener {
 public:
  virtual ~TraceSettingsListener() = default;
  virtual void ApplyTraceSettings(const TraceSettingsReader& reader) = 0;
};

class Reconfigurator {
 public:
  static constexpr std::int64_t kDefaultPeriod = 50000000;  // 5 s in 100 ns units

  Reconfigurator(yra::IServiceLocator* locator, TraceManager* manager, TraceSettingsListener* listener,
                 std::int64_t period100ns = kDefaultPeriod);
  ~Reconfigurator();
  Reconfigurator(const Reconfigurator&) = delete;
  Reconfigurator& operator=(const Reconfigurator&) = delete;

  // Makes reloads read with `programFolder` in place of the program's folder.
  void SetProgramFolder(yra::string16_t programFolder) { programFolder_ = std::move(programFolder); hasFolder_ = true; }
  void Start(const std::string& path);
  void Stop() noexcept;

 private:
  std::uint32_t Run();
  void Reload();
  void LoadSettings(TraceSettingsReader& reader);
  void TraceLine(std::int32_t level, const char* text) noexcept;

  yra::StoreServiceStrategy services_;
  yra::ITracer* tracer_ = nullptr;
  TraceManager* manager_;
  TraceSettingsListener* listener_;
  std::string path_;
  std::int64_t period_;
  yra::string16_t programFolder_;
  bool hasFolder_ = false;
  qm_sdk::Thread thread_;
  qm_sdk::SyncEvent stop_;
};

}  // namespace zepsdk
