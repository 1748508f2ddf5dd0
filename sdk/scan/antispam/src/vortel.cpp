/*
 * Owns one component made by the loader and takes it through creation, start, stop and
 * replacement. A new holder is made and given its log level first, and only then does Replace stop
 * and drop the old one, so a failure while making leaves the old one in place. Creating and
 * releasing holders both happen under the loader lock when one was given. Start and Stop trace
 * their failures instead of reporting them to the caller.
 */
#include "zepsdk/antispam/vortel.h"

#include <yra/exception.h>

#include "set_answer.h"
#include "trace_line.h"
#include "zepsdk/antispam/engine_log_level.h"
#include "zepsdk/antispam/trace_level.h"

namespace zepsdk {
namespace {

// With no locator the result is an empty pointer. Trace lines are then dropped, but MakeComponent
// cannot succeed, because reading the trace level throws on a null tracer.
yra::ref_ptr<yra::ITracer> TracerOf(yra::IServiceLocator* locator) {
  yra::ref_ptr<yra::ITracer> tracer;
  if (locator != nullptr) locator->GetInterface(yra::kIidTracer, 0, tracer.put_void());
  return tracer;
}

}  // namespace

Vortel::Vortel(yra::IServiceLocator* locator, std::string_view workingFolderUtf8,
               zep_engine::loader::IZepLoaderV2* loader, bool enabled, std::shared_ptr<std::mutex> loaderLock)
    : locator_(locator),
      tracer_(TracerOf(locator)),
      folders_(workingFolderUtf8),
      enabled_(enabled),
      loader_(loader),
      loaderLock_(std::move(loaderLock)) {
  // Only asked and traced: the component picks its transport by itself.
  yra::ref_ptr<yra::IObject> factory;
  const bool found = locator_ &&
                     yra::Succeeded(locator_->GetInterface(kIidTransportFactory, kClsidTcpTransportFactory,
                                                           factory.put_void())) &&
                     factory;
  factory.reset();
  detail::TraceLine(tracer_.get(), yra::kTraceWarning, [&](yra::TraceStream& s) {
    s << (found ? "Vortel constructor: successfully got tp::CLSID_TcpTransportFactory"
                : "Vortel constructor: can't get tp::CLSID_TcpTransportFactory, use default");
  });
}

Vortel::~Vortel() {
  // The component was made by the loader, so it is released while loader_ is still held.
  DropComponent();
  loader_.reset();
}

void Vortel::DropComponent() noexcept {
  if (!component_) return;
  if (loaderLock_) {
    std::lock_guard<std::mutex> guard(*loaderLock_);
    component_.reset();
  } else {
    component_.reset();
  }
}

void Vortel::CreateComponent() {
  if (!enabled_) return;
  // Replace also starts the component. Unlike Restart, this path replaces a present component
  // without asking whether that is needed.
  Replace(MakeComponent());
}

yra::ref_ptr<Vortel::ComponentHolder> Vortel::MakeComponent() {
  const zep_engine::loader::EngineBasePaths paths{folders_.database.c_str(), folders_.plugins.c_str()};
  yra::ref_ptr<ComponentHolder> holder;
  yra::result_t r;
  if (loaderLock_) {
    // The lock covers the creation call alone. It must be free again before GiveBack runs, since
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> guard(*loaderLock_);
    r = loader_->CreateVortel554ObjectHolder(&paths, holder.put());
  } else {
    r = loader_->CreateVortel554ObjectHolder(&paths, holder.put());
  }
  // Goes before the general check, which would otherwise report a refused write as an ordinary
  // failure without naming the folder.
  detail::CheckFolderTookTheWrite(r, YRA_SOURCE, __LINE__, "Error loading the Vortel library", folders_.plugins);
  YRA_CHECK_RESULT(r);
  // A component that refuses its set-up never runs: it goes back to the
  // loader here, under the loader lock.
  struct GiveBack {
    yra::ref_ptr<ComponentHolder>& holder;
    const std::shared_ptr<std::mutex>& lock;
    ~GiveBack() {
      if (!holder) return;
      if (lock) {
        std::lock_guard<std::mutex> guard(*lock);
        holder.reset();
      } else {
        holder.reset();
      }
    }
  } giveBack{holder, loaderLock_};
  // Reading the level can throw as well as the set-up call; giveBack returns the holder in both
  // cases.
  detail::CheckAnswerOfTheSet(holder->GetObject()->SetLogLevel(EngineLogLevel(ReadSdkTraceLevel(tracer_.get()))),
                              YRA_SOURCE, __LINE__, "The Vortel component refused SetLogLevel");
  // The move leaves holder empty, so giveBack has nothing to release on success. Returning holder
  // directly would allow the compiler to make it the returned object itself, which giveBack would
  // then reset.
  yra::ref_ptr<ComponentHolder> made = std::move(holder);
  return made;
}

void Vortel::Start() noexcept {
  if (!enabled_ || !component_) return;
  detail::TraceLine(tracer_.get(), yra::kTraceDebug, [](yra::TraceStream& s) { s << "Vortel: starting..."; });
  yra::result_t r = yra::kUnexpected;
  // Building the parameters copies strings and may throw, which must not leave a noexcept method.
  try {
    // Copies made for the call, as the component expects framework strings.
    const zep_engine::VortelStartParams params{folders_.database, folders_.service, folders_.plugins};
    r = component_->GetObject()->Start(&params, &state_);
  } catch (...) {
    r = yra::kOutOfMemory;
  }
  if (yra::Failed(r)) {
    detail::TraceLine(tracer_.get(), yra::kTraceError, [&](yra::TraceStream& s) {
      s << "Vortel is failed to start: " << yra::AsResultCodeWithText{r} << ", second instance is possible";
    });
  } else {
    detail::TraceLine(tracer_.get(), yra::kTraceDebug, [](yra::TraceStream& s) { s << "Vortel: started"; });
  }
}

yra::ref_ptr<Vortel::ComponentHolder> Vortel::Prepare() {
  if (!enabled_) return nullptr;
  if (component_) {
    // Starts at 0, so a failed query that leaves it untouched counts as no restart needed.
    std::uint8_t needed = 0;
    const yra::result_t r = component_->GetObject()->IsRestartNeeded(&needed);
    if (yra::Failed(r)) {
      detail::TraceLine(tracer_.get(), yra::kTraceError, [&](yra::TraceStream& s) {
        s << "Vortel is failed to restart: " << yra::AsResultCodeWithText{r} << ", second instance is possible";
      });
    }
    detail::TraceLine(tracer_.get(), yra::kTraceDebug, [&](yra::TraceStream& s) {
      s << "Vortel: restart " << (needed != 0 ? "IS" : "is NOT") << " needed";
    });
    if (needed == 0) return nullptr;
  }
  // Made while the running component goes on: when the new one cannot be
  // made, the running one stays, with the engine of its own set.
  return MakeComponent();
}

void Vortel::Replace(yra::ref_ptr<ComponentHolder> next) noexcept {
  // Null is Prepare's answer for nothing to replace, and the current component keeps running.
  if (!next) return;
  Stop();
  DropComponent();
  component_ = std::move(next);
  Start();
}

// If Prepare throws, Replace is not reached and the running component is not stopped.
void Vortel::Restart() { Replace(Prepare()); }

void Vortel::Stop() noexcept {
  if (!enabled_ || !component_) return;
  detail::TraceLine(tracer_.get(), yra::kTraceDebug, [](yra::TraceStream& s) { s << "Vortel: stopping..."; });
  const yra::result_t r = component_->GetObject()->Stop();
  if (yra::Failed(r)) {
    detail::TraceLine(tracer_.get(), yra::kTraceWarning, [&](yra::TraceStream& s) {
      s << "Vortel: error stopping: " << yra::AsResultCodeWithText{r};
    });
  } else {
    detail::TraceLine(tracer_.get(), yra::kTraceDebug, [](yra::TraceStream& s) { s << "Vortel: stopped."; });
  }
}

}  // namespace zepsdk
