// Engine context: loaders made on several threads at the same moment as the
// module's first ones.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "engine_context.h"
#include "context_user.h"
#include "fake_services.h"

namespace {

using loader_testing::FakeAllocator;
using loader_testing::FakeTracer;
using zep_engine::EngineContext;

using User = loader_testing::ContextUser;

// Whichever loader raises the count first fills the record before any other
// can share it, so every loader made together with it finds the record
// naming the services of one of them; once all are gone, each service holds
// only its owner's reference again.
TEST(EngineContextConcurrency, LoadersMadeTogetherAsTheFirstFindTheRecordFilled) {
  constexpr int kRounds = 300;
  constexpr int kThreads = 4;
  FakeAllocator allocators[kThreads];
  FakeTracer tracers[kThreads];
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::unique_ptr<User>> users(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (!go.load()) std::this_thread::yield();
        users[i] = std::make_unique<User>(allocators[i], tracers[i]);
      });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    go = true;
    for (std::thread& t : threads) t.join();

    ASSERT_EQ(zep_engine::EngineContextUsers(), kThreads);
    int filler = -1;
    for (int i = 0; i < kThreads; ++i) {
      EngineContext* ctx = users[i]->context;
      ASSERT_EQ(ctx, zep_engine::ModuleEngineContext());
      ASSERT_NE(ctx->allocator, nullptr) << "round " << round;
      ASSERT_NE(ctx->allocator->context, nullptr) << "round " << round;
      ASSERT_NE(ctx->tracer, nullptr) << "round " << round;
      for (int k = 0; k < kThreads; ++k) {
        if (ctx->tracer == &tracers[k]) filler = k;
      }
    }
    ASSERT_GE(filler, 0) << "round " << round;
    EXPECT_EQ(users[0]->context->allocator->context, static_cast<yra::IAllocator*>(&allocators[filler]));
    // The engine allocator of the record works for every loader.
    ZEPAllocator* z = users[kThreads - 1]->context->allocator;
    void* block = z->alloc(z->context, 32);
    ASSERT_NE(block, nullptr);
    z->free(z->context, block);
    users.clear();
    ASSERT_EQ(zep_engine::EngineContextUsers(), 0);
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(allocators[i].refs(), 1u);
    EXPECT_EQ(tracers[i].refs(), 1u);
  }
}

}  // namespace
