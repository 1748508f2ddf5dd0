/*
 * Checks the logger's two outputs: a sink that receives messages up to a threshold, and a ring
 * buffer that keeps messages whether or not the sink gets them. The fixture swaps in a recording
 * sink and restores the previous sink and threshold afterwards, which the tests of the default
 * state rely on. Later tests check prefixes, the exact stderr bytes and the ring position under
 * parallel writers.
 */
#include "loader/util/log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

struct Captured {
  std::uint32_t level;
  std::u16string text;
  std::uint32_t length;
};
// CaptureSink has no context argument and writes through this without a check, so SetUp sets it
// before installing the sink and TearDown clears it after removing the sink.
std::vector<Captured>* g_captured = nullptr;

void CaptureSink(std::uint32_t level, const char16_t* text, std::uint32_t length) {
  g_captured->push_back({level, std::u16string(text), length});
}

// Each test starts from the module's initial state with a capturing sink.
class LoaderLog : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_sink_ = zep_wlog_sink();
    saved_threshold_ = zep_wlog_threshold();
    g_captured = &captured_;
    zep_wlog_set_sink(&CaptureSink);
    zep_wlog_set_threshold(3);
  }
  void TearDown() override {
    zep_wlog_set_sink(saved_sink_);
    zep_wlog_set_threshold(saved_threshold_);
    g_captured = nullptr;
  }
  // The last `n` units written to the ring.
  static std::u16string RingTail(std::size_t n) {
    std::u16string out;
    const std::size_t pos = zep_wlog_ring_position();
    for (std::size_t i = 0; i < n; ++i)
      out.push_back(zep_wlog_ring()[(pos + kZepLogRingUnits - n + i) % kZepLogRingUnits]);
    return out;
  }

  std::vector<Captured> captured_;
  zep_wlog_callback saved_sink_ = nullptr;
  std::int32_t saved_threshold_ = 3;
};

TEST_F(LoaderLog, InitialStateIsWarningThresholdAndStderrSink) {
  // SetUp saved these before changing them, so they show the state the logger had when this test
  // began.
  EXPECT_EQ(saved_sink_, &zep_log_stderr_sink);
  EXPECT_EQ(saved_threshold_, 3);
}

TEST_F(LoaderLog, LevelsReachSinkOnlyAtOrBelowThreshold) {
  zep_log_error(u"e %d", 1);
  zep_log_info(u"i %d", 2);
  zep_log_flood(u"f %d", 3);
  // With a threshold of 3, level 2 passes while info (5) and flood (7) are held back.
  ASSERT_EQ(captured_.size(), 1u);
  EXPECT_EQ(captured_[0].level, 2u);
  EXPECT_EQ(captured_[0].text, u"e 1");
  EXPECT_EQ(captured_[0].length, 3u);
  // The ring received all three, back to back.
  EXPECT_EQ(RingTail(9), u"e 1i 2f 3");

  zep_wlog_set_threshold(1);
  zep_log_error(u"quiet now");
  EXPECT_EQ(captured_.size(), 1u);
  EXPECT_EQ(RingTail(9), u"quiet now");

  zep_wlog_set_threshold(7);
  zep_log_flood(u"flood");
  ASSERT_EQ(captured_.size(), 2u);
  EXPECT_EQ(captured_[1].level, 7u);
}

TEST_F(LoaderLog, NullSinkDropsButRingKeeps) {
  zep_wlog_set_sink(nullptr);
  zep_log_error(u"dropped");
  EXPECT_TRUE(captured_.empty());
  EXPECT_EQ(RingTail(7), u"dropped");
}

TEST_F(LoaderLog, LengthLimits) {
  std::u16string ok(4094, u'a');
  zep_log_error(u"%s", ok.c_str());
  ASSERT_EQ(captured_.size(), 1u);
  EXPECT_EQ(captured_[0].text.size(), 4094u);
  EXPECT_EQ(captured_[0].length, 4094u);

  // One unit more than the limit and the message is replaced by an error line. That line is logged
  // at level 2, so it reaches the sink although the info message itself would not.
  std::u16string too_long(4095, u'b');
  zep_log_info(u"%s", too_long.c_str());
  ASSERT_EQ(captured_.size(), 2u);
  EXPECT_EQ(captured_[1].level, 2u);
  EXPECT_EQ(captured_[1].text,
            u"vsnprintf can not format message with loglevel=5. MaxBufSize = 4096. Buflen = 4096");
}

TEST_F(LoaderLog, EmptyAndBadMessagesGiveTheErrorLine) {
  zep_log_error(u"");
  zep_log_flood(u"%q");
  ASSERT_EQ(captured_.size(), 2u);
  EXPECT_EQ(captured_[0].text,
            u"vsnprintf can not format message with loglevel=2. MaxBufSize = 4096. Buflen = 0");
  EXPECT_EQ(captured_[1].text,
            u"vsnprintf can not format message with loglevel=7. MaxBufSize = 4096. Buflen = 0");
}

TEST_F(LoaderLog, RingWrapsAndPositionAdvancesModuloSize) {
  const std::uint16_t start = zep_wlog_ring_position();
  // Fill up to 3 units before the end, then write 8 units across it.
  const std::size_t fill = (kZepLogRingUnits - start + kZepLogRingUnits - 3) % kZepLogRingUnits;
  std::u16string filler(fill, u'.');
  zep_log_ring_append(filler.data(), filler.size());
  ASSERT_EQ(zep_wlog_ring_position(), kZepLogRingUnits - 3);
  zep_log_ring_append(u"ABCDEFGH", 8);
  // Three units fill slots 65,533 to 65,535 and the other five go to 0 to 4.
  EXPECT_EQ(zep_wlog_ring_position(), 5);
  EXPECT_EQ(std::u16string(zep_wlog_ring() + kZepLogRingUnits - 3, 3), u"ABC");
  EXPECT_EQ(std::u16string(zep_wlog_ring(), 5), u"DEFGH");

  // Text longer than the ring keeps only its last 65,536 units.
  std::u16string huge(kZepLogRingUnits + 10, u'x');
  huge[huge.size() - 1] = u'Z';
  const std::uint16_t before = zep_wlog_ring_position();
  zep_log_ring_append(huge.data(), huge.size());
  // The position moves by the full length, not by what was kept: 65,546 units from 5 end at 15.
  EXPECT_EQ(zep_wlog_ring_position(), static_cast<std::uint16_t>((before + huge.size()) % kZepLogRingUnits));
  EXPECT_EQ(RingTail(1), u"Z");
}

struct PrefixCase {
  std::int64_t level;
  const char* prefix;
};

// Levels outside 0 to 7, negative ones included, fall back to a fixed prefix.
TEST(LoaderLogPrefix, Table) {
  const PrefixCase cases[] = {{0, "[quiet] "}, {1, "[crit] "},   {2, "[error] "}, {3, "[warning] "},
                              {4, "[notice] "}, {5, "[info] "},  {6, "[debug] "}, {7, "[flood] "},
                              {8, "[log???] "}, {-1, "[log???] "}};
  for (const auto& c : cases) EXPECT_STREQ(zep_wlog_prefix(c.level), c.prefix) << c.level;
}

TEST(LoaderLogStderr, ErrorLineIsExact) {
  ::testing::internal::CaptureStderr();
  zep_log_stderr_sink(2, u"x", 1);
  // U+00E9 must come out as the UTF-8 bytes C3 A9, and each line ends in CR LF.
  zep_log_stderr_sink(9, u"\u00e9", 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[error] x\r\n[log???] \xc3\xa9\r\n");
}

TEST(LoaderLogStderr, DefaultSinkWritesLevelTwoMessages) {
  ASSERT_EQ(zep_wlog_sink(), &zep_log_stderr_sink);
  ::testing::internal::CaptureStderr();
  zep_log_error(u"x");
  zep_log_info(u"not shown");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[error] x\r\n");
}

}  // namespace

namespace {

TEST(LoaderLogConcurrency, ParallelMessagesKeepThePositionExact) {
  const zep_wlog_callback saved = zep_wlog_sink();
  // Without a sink the 8,000 messages stay off stderr but still go to the ring.
  zep_wlog_set_sink(nullptr);
  const std::uint16_t start = zep_wlog_ring_position();
  constexpr int kThreads = 4;
  constexpr int kMessages = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // The length must stay constant for the sum below, hence the padded counter and single-digit
      // thread numbers.
      for (int i = 0; i < kMessages; ++i) zep_log_error(u"thread %d message %04d", t, i);  // 21 units
    });
  }
  for (auto& th : threads) th.join();
  zep_wlog_set_sink(saved);
  // 4 * 2000 * 21 = 168,000 units move the position by 36,928 after two wraps. A lost update
  // between threads would leave it elsewhere.
  EXPECT_EQ(zep_wlog_ring_position(),
            static_cast<std::uint16_t>((start + std::size_t{kThreads} * kMessages * 21) % kZepLogRingUnits));
}

}  // namespace
