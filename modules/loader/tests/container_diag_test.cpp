// The containers built into the loader report through the loader's own UTF-16
// logger, with the texts they have everywhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loader/util/log.h"
#include "log_capture.h"
#include "ordo/array.h"
#include "ordo/diagnostics.h"
#include "wutils/error.h"
#include "wutils/log.h"
#include "wutils/testing/test_allocator.h"

namespace {

using Ints = ordo::array<int, const int&, ordo::detail::ResizeTraits<1>>;

// The log callback is a plain function with no context argument, so the test hands it its vector
// through this global; while it is null, text is dropped.
std::vector<std::string>* g_narrow = nullptr;
void CaptureNarrow(int, const char* text, std::size_t n) {
  if (g_narrow != nullptr) g_narrow->emplace_back(text, n);
}

// Returns the newest n units of the ring, taking the position as the next slot to write. Adding
// the ring size before subtracting n keeps the unsigned sum from wrapping: with 8 units, position
// 2 and n 3, it reads slots 7, 0 and 1. n must not exceed the ring size.
std::u16string RingTail(std::size_t n) {
  std::u16string out;
  const std::size_t pos = zep_wlog_ring_position();
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(zep_wlog_ring()[(pos + kZepLogRingUnits - n + i) % kZepLogRingUnits]);
  return out;
}

TEST(LoaderContainerDiagnostics, HookIsSetWhenTheLoggerIsLinkedIn) {
  EXPECT_EQ(ordo::GetDiagnosticHook(), &zep_wlog_container_diagnostic);
}

TEST(LoaderContainerDiagnostics, OutOfRangeAccessIsAnErrorLineOfThisLogger) {
  std::vector<std::string> narrow;
  g_narrow = &narrow;
  const zep_log_callback old = zep_log_set_callback(&CaptureNarrow);
  zep_testing::TestAllocator alloc;
  Ints a(alloc.get());
  a.push_back(7);
  std::size_t before = 0;
  {
    loader_testing::LogCapture capture(2);
    before = zep_wlog_ring_position();
    // One element is stored, so index 1 is the first bad one. The const access below goes through
    // a separate check, hence the two source positions expected.
    EXPECT_THROW(a[1], ZEPErrorException);
    const Ints& ca = a;
    EXPECT_THROW(ca[3], ZEPErrorException);
    ASSERT_EQ(capture.lines().size(), 2u);
    EXPECT_EQ(capture.lines()[0].level, 2u);
    EXPECT_EQ(capture.lines()[0].text,
              u"ZEP_FALSE_CONDITION_INDICATION at protocol/ordo/include/ordo/array.h:840, condition: "
              u"nindex < ncount && nindex >= 0");
    EXPECT_EQ(capture.lines()[1].level, 2u);
    EXPECT_EQ(capture.lines()[1].text,
              u"ZEP_FALSE_CONDITION_INDICATION at protocol/ordo/include/ordo/array.h:860, condition: "
              u"nindex < ncount && nindex >= 0");
    const std::u16string& last = capture.lines()[1].text;
    EXPECT_EQ(RingTail(last.size()), last);
    // The position moves by exactly the two texts, modulo the ring size, so nothing is written
    // between or after them.
    EXPECT_EQ(zep_wlog_ring_position(),
              (before + capture.lines()[0].text.size() + last.size()) % kZepLogRingUnits);
  }
  zep_log_set_callback(old);
  g_narrow = nullptr;
  // Stays empty only if neither failure also reached the narrow logger.
  EXPECT_TRUE(narrow.empty());
}

// The module's threshold governs these lines like every other error line.
TEST(LoaderContainerDiagnostics, ThresholdBelowErrorKeepsThemFromTheSink) {
  zep_testing::TestAllocator alloc;
  Ints a(alloc.get());
  // The lines are level 2, so a threshold of 1 stops them before the sink; the ring position must
  // still move.
  loader_testing::LogCapture capture(1);
  const std::size_t before = zep_wlog_ring_position();
  EXPECT_THROW(a[0], ZEPErrorException);
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_NE(zep_wlog_ring_position(), before);
}

}  // namespace
