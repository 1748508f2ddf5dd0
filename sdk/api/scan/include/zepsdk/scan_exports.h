// What the scan exports share with the exports of later components that
// scan through the in-process engine.
//
// Contract
// - InprocEngineOf(engine): the engine's InprocEngine; 0x8000006B "ZEP SDK is
//   not initialized in inproc mode" when the engine has none (also when its
//   in-process part is not an InprocEngine).
// - Loading the library installs InprocEngineBuilder() (engine_export.h) with
//   a builder of InprocEngine over the installed check makers.
#pragma once

#include <zepsdk/engine.h>
#include <zepsdk/inproc_engine.h>

namespace zepsdk {

InprocEngine& InprocEngineOf(Engine& engine);

}  // namespace zepsdk
