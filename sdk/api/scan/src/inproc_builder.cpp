// In-process mode is part of the library: ZEP_InitializeInprocMode builds an
// InprocEngine over the check makers the library is built with.
#include <memory>

#include <zepsdk/engine_checks.h>
#include <zepsdk/engine_export.h>
#include <zepsdk/scan_exports.h>

namespace zepsdk {

InprocEngine& InprocEngineOf(Engine& engine) {
  auto* inproc = dynamic_cast<InprocEngine*>(engine.GetInprocEngine());
  if (inproc == nullptr) ThrowNotInproc();
  return *inproc;
}

namespace {

[[maybe_unused]] const bool kBuilderInstalled = [] {
  InprocEngineBuilder() = [](Engine& engine) -> std::unique_ptr<InprocPart> {
    return std::make_unique<InprocEngine>(engine);
  };
  InprocEngineClaim() = &InprocEngine::ClaimBeforeTheLoad;
  return true;
}();

}  // namespace
}  // namespace zepsdk
