// The engine context record: the allocation and trace callbacks that the
// loader module hands to every engine object it creates.
//
// Contract:
// - One record per loaded loader module, valid while any loader object of
//   that module lives. Engines reach it through the context receiver
//   interface (0x69b2e844): a table pointer followed by one pointer-sized
//   field, into which the loader writes the record's address right after
//   creating the object.
// - allocator: a ZEPAllocator whose entries forward to the host's framework
//   allocator; they answer null (never throw) on failure.
// - trace: takes a levelled-logger level (1 crit .. 7 flood), a NUL-terminated
//   UTF-16 text and its length in units; it never fails towards its caller.
// - tracer: the host's framework tracer (no reference is handed out with it).
// Threading: the callbacks may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include <yra/object.h>

#include "wutils/allocator.h"

namespace zep_engine {

using TraceCallbackFn = void (*)(std::uint32_t level, const char16_t* text, std::uint32_t length);

struct EngineContext {
  ZEPAllocator* allocator;
  TraceCallbackFn trace;
  yra::ITracer* tracer;
};

static_assert(sizeof(EngineContext) == 24, "EngineContext layout");
static_assert(offsetof(EngineContext, allocator) == 0, "EngineContext layout");
static_assert(offsetof(EngineContext, trace) == 8, "EngineContext layout");
static_assert(offsetof(EngineContext, tracer) == 16, "EngineContext layout");

// The interface through which a new engine object receives the record. Its
// first data field (right after the table pointer) is written by the loader.
constexpr yra::iid_t kIidContextReceiver = 0x69B2E844;

struct IEngineContextReceiver : yra::IObject {
  static constexpr yra::iid_t kIid = kIidContextReceiver;

 protected:
  ~IEngineContextReceiver() = default;
};

// The field the loader writes: the pointer-sized cell right after the table
// pointer of the answered interface.
inline void StoreEngineContext(void* receiver, const EngineContext* context) noexcept {
  *reinterpret_cast<const EngineContext**>(static_cast<char*>(receiver) + sizeof(void*)) = context;
}

}  // namespace zep_engine
