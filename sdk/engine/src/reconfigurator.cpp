/*
 * Rereads the trace settings file on a background thread at a fixed interval and puts the result
 * into effect. Start stores the path before the thread begins, so Run can read it without a lock.
 * Each round loads the file, hands the settings to the manager and then to the listener. Stop sets
 * the event and joins, so the manager and listener must live until it returns.
 */
#include <zepsdk/reconfigurator.h>

#include <yra/exception_catch.h>
#include <yra/trace_stream.h>

namespace zepsdk {

Reconfigurator::Reconfigurator(yra::IServiceLocator* locator, TraceManager* manager, TraceSettingsListener* listener,
                               std::int64_t period100ns)
    : services_(locator), manager_(manager), listener_(listener), period_(period100ns) {
  try {
    tracer_ = services_.GetCachedTracer();
  } catch (const yra::Exception&) {
    tracer_ = nullptr;  // lines are then dropped; the reloads still run
  }
  stop_.Create(false);
}

Reconfigurator::~Reconfigurator() { Stop(); }

void Reconfigurator::Start(const std::string& path) {
  path_ = path;
  thread_.Start(&Reconfigurator::Run, this);
}

void Reconfigurator::Stop() noexcept {
  try {
    if (stop_.IsCreated()) stop_.Set();
    thread_.Join();
  } catch (...) {
    // Set cannot fail on a created event and Join does not run on our own
    // thread; nothing is left to do about either here.
  }
}

void Reconfigurator::TraceLine(std::int32_t level, const char* text) noexcept {
  yra::TraceRecord record(tracer_, level);
  if (!record) return;
  yra::TraceStream stream(record);
  stream << text;
}

std::uint32_t Reconfigurator::Run() {
  TraceLine(yra::kTraceDebug, "Reconfigurator thread started");
  try {
    for (;;) {
      // The stop event doubles as the timer: set, it ends the loop; a timeout starts a reload, so
      // the first comes one period after Start.
      if (stop_.WaitFor(period_)) break;
      Reload();
    }
  } catch (const std::exception&) {
    yra::ExceptionTracer(tracer_, "Error in reconfigurator thread: ", yra::kTraceError).TraceAndGetResult();
  }
  TraceLine(yra::kTraceDebug, "Reconfigurator thread finished");
  return 0;
}

void Reconfigurator::LoadSettings(TraceSettingsReader& reader) {
  try {
    reader.LoadFile(services_.GetServiceLocator(), path_);
  } catch (const std::exception&) {
    const std::string prefix = "Error reloading '" + path_ + "': ";
    yra::ExceptionTracer(tracer_, prefix.c_str(), yra::kTraceError).TraceAndGetResult();
  }
}

void Reconfigurator::Reload() {
  // A new reader each round carries nothing over from the last one. LoadSettings traces a failed
  // load and returns, so Apply runs then too, with what the reader holds.
  TraceSettingsReader reader = hasFolder_ ? TraceSettingsReader(programFolder_) : TraceSettingsReader();
  LoadSettings(reader);
  manager_->Apply(reader.settings);
  if (listener_ != nullptr) listener_->ApplyTraceSettings(reader);
}

}  // namespace zepsdk
