// Several scanning threads, each with its own checker on one database, while
// the engine traces every verdict through the loader's context.
#include <atomic>
#include <thread>

#include "sdk_side.h"

namespace {

using namespace sdk_side;
using namespace zep_engine;

// Four threads make 50 checks each, 200 in all. The database and the lists are shared, while each
// thread creates and releases its own checker, because a result is read from the checker after the
// check.
TEST_F(SdkSide, ConcurrentChecksOnOneDatabase) {
  EngineSession s(EngineHolder(bases_), bases_);
  ASSERT_EQ(s.loadResult, 0);
  s.MakeLists({{}, {}, {}, {}, {}, {}, {}, {}});
  const std::string spam = std::string("Subject: x\r\n\r\n") + kGtube;
  const std::string clean = "Subject: y\r\n\r\nhello https://example.org/\r\n";
  // The threads only count failures, and the count is tested once they have all ended.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      IZEPMessageChecker* checker = nullptr;
      if (s.database->CreateChecker(0, &checker) != 0) {
        ++wrong;
        return;
      }
      EngineEnvelope envelope{};
      CheckParameters parameters{};
      parameters.lists = s.lists;
      for (int i = 0; i < 50; ++i) {
        // The thread's number shifts the pattern: for i = 0, threads 0 and 2 send spam while 1 and
        // 3 send the clean message.
        const std::string& message = (i + t) % 2 == 0 ? spam : clean;
        MessageBlock block{reinterpret_cast<const std::uint8_t*>(message.data()),
                           static_cast<std::uint32_t>(message.size()), 1};
        EngineResult result{};
        if (checker->Check(&envelope, &block, &parameters) != 0 || checker->GetResult(&result) != 0 ||
            result.verdict != ((i + t) % 2 == 0 ? 1u : 0u))
          ++wrong;
      }
      checker->Release();
    });
  }
  // The threads use the session and the messages by reference, so they must end before these go
  // out of scope.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(locator_.tracer.Has("reference engine: verdict 1, rating 100, method gtube", 800));
}

}  // namespace
