/*
 * Covers the log from formatting to its two outputs, the callback and the history ring. The
 * ZepLogDefaults tests use the settings as they stand at start, while the ZepLog fixture swaps in
 * a capturing callback at the most verbose level and puts the old settings back afterwards. Ring
 * positions carry over between tests, so checks start from the current position.
 */
#include "wutils/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wutils/diag.h"

namespace {

struct Captured {
  int level;
  std::string text;
};
// The callback type has no context argument, so the running test's list is reached through this
// pointer. It is null outside a fixture test, when Capture must not be installed.
std::vector<Captured>* g_captured = nullptr;

void Capture(int level, const char* text, std::size_t length) {
  g_captured->push_back({level, std::string(text, length)});
}

class ZepLog : public ::testing::Test {
 protected:
  void SetUp() override {
    g_captured = &captured_;
    old_cb_ = zep_log_set_callback(&Capture);
    old_level_ = zep_log_set_level(ZEP_LOG_FLOOD);
  }
  // The old callback goes back before the pointer is cleared, so Capture is never installed
  // without a list. This also undoes changes made inside a test, such as the null callback.
  void TearDown() override {
    zep_log_set_callback(old_cb_);
    zep_log_set_level(old_level_);
    g_captured = nullptr;
  }
  std::vector<Captured> captured_;
  zep_log_callback old_cb_ = nullptr;
  int old_level_ = 0;
};

TEST(ZepLogDefaults, ThresholdThreeAndStandardErrorSink) {
  EXPECT_EQ(zep_log_get_level(), 3);
  ::testing::internal::CaptureStderr();
  zep_log_error("x");
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "[error] x\r\n");
}

TEST(ZepLogDefaults, StandardErrorSinkPrefixes) {
  const char* expected[] = {"[quiet] ",  "[crit] ", "[error] ", "[warning] ",
                            "[notice] ", "[info] ", "[debug] ", "[flood] "};
  for (int level = 0; level < 8; ++level) {
    ::testing::internal::CaptureStderr();
    zep_log_stderr_sink(level, "m", 99);  // the length is not used
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(expected[level]) + "m\r\n");
  }
  for (int level : {-1, 8, 300}) {
    ::testing::internal::CaptureStderr();
    zep_log_stderr_sink(level, "m", 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[log???] m\r\n");
  }
}

TEST_F(ZepLog, ErrorMessagesAreFormattedAtLevelTwo) {
  zep_log_error("value %d of %s", 7, "seven");
  ASSERT_EQ(captured_.size(), 1u);
  EXPECT_EQ(captured_[0].level, 2);
  EXPECT_EQ(captured_[0].text, "value 7 of seven");
}

TEST_F(ZepLog, ThresholdFiltersTheCallbackButNotTheHistory) {
  zep_log_set_level(2);
  const std::uint16_t before = zep_log_ring_position();
  zep_log_write(3, "hidden", 6);
  EXPECT_TRUE(captured_.empty());
  // The cast keeps the difference right across a wrap: from 65533 to 3 is still 6.
  EXPECT_EQ(static_cast<std::uint16_t>(zep_log_ring_position() - before), 6);
  // This flat read needs the six characters to lie before the end of the ring.
  EXPECT_EQ(std::string(zep_log_ring_data() + before, 6), "hidden");
  zep_log_write(2, "shown", 5);
  ASSERT_EQ(captured_.size(), 1u);
  zep_log_set_callback(nullptr);  // no callback: history only
  // Level 0 passes any threshold used here, so only the missing callback keeps it from being
  // captured.
  zep_log_write(0, "quiet", 5);
  EXPECT_EQ(captured_.size(), 1u);
}

TEST_F(ZepLog, MessagesUpTo4094CharactersAreLoggedWhole) {
  std::string longest(4094, 'a');
  zep_log_error("%s", longest.c_str());
  ASSERT_EQ(captured_.size(), 1u);
  EXPECT_EQ(captured_[0].text, longest);

  captured_.clear();
  // One character over the limit drops the whole text rather than cutting it. The reported length
  // counts the terminator: 4095 + 1 = 4096.
  std::string too_long(4095, 'b');
  zep_log_error("%s", too_long.c_str());
  ASSERT_EQ(captured_.size(), 1u);
  EXPECT_EQ(captured_[0].level, 2);
  EXPECT_EQ(captured_[0].text,
            "vsnprintf can not format message with loglevel=2. MaxBufSize = 4096. Buflen = 4096");
}

// Formatting to nothing counts as a failure, so the caller's level is named in the text and no
// empty line is delivered.
TEST_F(ZepLog, AnEmptyMessageIsReplacedByTheErrorLine) {
  std::string empty;
  zep_log_error("%s", empty.c_str());
  ASSERT_EQ(captured_.size(), 1u);
  EXPECT_EQ(captured_[0].text,
            "vsnprintf can not format message with loglevel=2. MaxBufSize = 4096. Buflen = 0");
}

TEST_F(ZepLog, HistoryWrapsAfter64KiB) {
  const std::uint16_t start = zep_log_ring_position();
  std::string chunk(1000, 'z');
  // 70 chunks make 70000 characters, one full turn of 65536 and 4464 more.
  for (int i = 0; i < 70; ++i) zep_log_ring_append(chunk.data(), chunk.size());
  EXPECT_EQ(zep_log_ring_position(), static_cast<std::uint16_t>((start + 70000) % 65536));
  // A message straddling the end of the ring continues at its start.
  const std::uint16_t pos = zep_log_ring_position();
  const std::size_t to_end = 65536 - pos;
  // The marker fills the ring to its end and has three characters left over. The X at offset
  // to_end is the first of these, so it lands at index 0 and the position ends at 3.
  std::string marker(to_end + 3, 'q');
  marker[to_end] = 'X';
  zep_log_ring_append(marker.data(), marker.size());
  EXPECT_EQ(zep_log_ring_data()[0], 'X');
  EXPECT_EQ(zep_log_ring_position(), 3);
}

TEST_F(ZepLog, DiagnosticLines) {
  zep_log_error_indication("ordo/array.h", 389);
  zep_log_false_condition("ordo/array.h", 840, "nindex < ncount && nindex >= 0");
  ASSERT_EQ(captured_.size(), 2u);
  EXPECT_EQ(captured_[0].text, "ZEP_ERROR_INDICATION at ordo/array.h:389");
  EXPECT_EQ(captured_[1].text,
            "ZEP_FALSE_CONDITION_INDICATION at ordo/array.h:840, condition: nindex < ncount && "
            "nindex >= 0");
}

}  // namespace
