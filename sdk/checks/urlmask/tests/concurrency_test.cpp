// A compiled mask set is shared read-only by matchers on many threads; the
// trace logger may be replaced while other threads trace.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mask_set.h"
#include "um/hash_keys.h"
#include "um/mask_matcher.h"
#include "um/trace_logger.h"

namespace um {
namespace {

// One run on the main thread gives the expected lists, then eight threads repeat it at once. Each
// run owns its matcher, normalised URL and candidate list, so only the compiled set and the input
// URLs are shared.
TEST(UrlMaskConcurrency, MatchersShareOneCompiledSet) {
  std::vector<std::string> masks;
  for (int i = 0; i < 200; ++i) {
    masks.push_back("*.d" + std::to_string(i) + ".example");
    masks.push_back("d" + std::to_string(i) + ".example/*/login*");
  }
  auto set = test::CompiledSet(masks);
  std::vector<std::string> urls;
  // Hosts 200 to 299 have no mask written for them, so URLs without a listed host are compared
  // too.
  for (int i = 0; i < 300; ++i)
    urls.push_back("http://www.x.d" + std::to_string(i) + ".example/a/login?q=" + std::to_string(i));

  auto run = [&](std::vector<std::vector<std::uint32_t>>& out) {
    MaskMatcher m;
    m.Start(*set);
    NormalizedUrl n;
    HashCandidateList list;
    for (const std::string& u : urls) {
      NormalizeUrlText(u, n);
      list.clear();
      LookupWhiteKeys(n, KeyTable{}, list);
      m.Match(n);
      out.push_back(m.Matched());
    }
  };
  std::vector<std::vector<std::uint32_t>> expected;
  run(expected);

  // Sized before the threads start, because each thread keeps a reference to its own element.
  std::vector<std::vector<std::vector<std::uint32_t>>> results(8);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&run, &r] { run(r); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, expected);
}

TEST(UrlMaskConcurrency, LoggerReplacedWhileTracing) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> tracers;
  for (int i = 0; i < 4; ++i)
    tracers.emplace_back([&stop] {
      while (!stop) intl::Trace(kTraceError, "DB Load: Mask ", 1, " is out of range!");
    });
  // The local pointer goes away on each pass, so a logger can be replaced while a tracer is still
  // inside it.
  for (int i = 0; i < 200; ++i) {
    auto logger = std::make_shared<NullLogger>();
    SetTraceLogger(logger);
  }
  stop = true;
  for (auto& t : tracers) t.join();
  // Null brings back the silent default instead of leaving no logger.
  SetTraceLogger(nullptr);
  EXPECT_NE(dynamic_cast<NullLogger*>(GetTraceLogger().get()), nullptr);
}

}  // namespace
}  // namespace um
