// One loader's share of the module's engine context, taken as a loader takes
// it, for the engine context tests.
#pragma once

#include "engine_context.h"
#include "fake_services.h"

namespace loader_testing {

struct ContextUser {
  ContextUser(FakeAllocator& a, FakeTracer& t) : holder(&a, &t), context(holder.Context()) {}
  zep_engine::loader::GContextHolder holder;
  zep_engine::EngineContext* context;
};

}  // namespace loader_testing
