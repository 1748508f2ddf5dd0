// What a start of a new engine on these bases would meet, told to a host
// that serves before it gives up its engine for a new one: a release no
// host has run here would be that start's trial (and wait for another
// host's trial of it first), with nothing serving meanwhile.
#include <zepsdk/engine.h>

#include <yra/exception.h>
#include <zepsdk/ended_starts.h>

namespace zepsdk {

Engine::BasesOutlook Engine::LookAtBases() {
  {
    std::lock_guard<std::mutex> loads(loadsMutex_);
    if (loadsRunning_ > 0) return BasesOutlook::kLoading;
  }
  const std::string inPlace = SetNameInPlace();
  if (inPlace.empty())
    throw yra::ResultCodeException("engine", __LINE__, "the bases in place cannot be named: none is installed",
                                   yra::kUnspecifiedError);
  {
    std::lock_guard<std::mutex> lock(runningMutex_);
    if (inPlace == runningSet_) return BasesOutlook::kRan;
  }
  // Read without the guard, which is never waited for here: the record is
  // replaced whole by a rename, so this is the record before or after a
  // change, never a part of one.
  return EndedStarts(recordFolder_).ReadRecord().Ran(inPlace) ? BasesOutlook::kRan : BasesOutlook::kNotRun;
}

}  // namespace zepsdk
