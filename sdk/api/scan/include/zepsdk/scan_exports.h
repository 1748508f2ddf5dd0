// What the scan exports share with the exports of later components that
// scan through the in-process engine.
//
// Contract
// - InprocEngineOf(engine): the engine's InprocEngine; 0x8000006B "ZEP SDK is
//   not initialized in inproc mode" when the engine has none (also when its
//   in-process part is not an InprocEngine).
// - Loading the library installs InprocEngineBuilder() (engine_export.h) with
//   a builder of InprocEngine over the installed check makers, and
//   InprocEngineClaim() with InprocEngine::ClaimBeforeTheLoad.
// - HandOutCheckResult(record, ran, frameCode, handle): the end of an export
//   that answers with a check result (a scan, an IP-reputation check). When
//   the export's body never ran (`ran` false: unknown engine, refused lock)
//   the record becomes status ERROR with the frame's code as its error. With
//   a handle pointer the record goes into the result table (its lock taken
//   alone) and the handle is written; otherwise the record is destroyed.
//   Returns the record's status, or ERROR (1) without a handle when the
//   table refuses.
#pragma once

#include <cstdint>
#include <memory>

#include <zepsdk/check_result.h>
#include <zepsdk/engine.h>
#include <zepsdk/inproc_engine.h>

namespace zepsdk {

InprocEngine& InprocEngineOf(Engine& engine);

std::int32_t HandOutCheckResult(std::unique_ptr<CheckResult> record, bool ran, std::int32_t frameCode,
                                std::uint64_t* handle) noexcept;

}  // namespace zepsdk
