/*
 * Checks the reply texts as exact strings, and the rule that a request is answered once. The
 * header tests need only a FilterSettings value, since the functions under test are pure; the
 * request test reads back what two replies left in a captured log.
 */
#include <gtest/gtest.h>

#include <zepfilter/scan_reply.h>
#include <zepfilter/scan_request.h>
#include <zepfilter/testing/capture_output.h>

namespace zepfilter {
namespace {

// Each row starts from default settings and changes only the header, the alert level and, where
// given, the thresholds. Alert text in an expected string is therefore the default alert header.
TEST(ScoreHeaderText, ScoresBarsAndAlerts) {
  struct Case {
    std::int32_t rating;
    const char* header;
    std::int32_t alertLevel;
    std::vector<std::int32_t> thresholds;  // empty: the built-in ones
    const char* text;
  };
  const char* kBuiltin = "X-Junk-Score: ^1 [^2]\\eX-ZEP-Score: ^1 [^2]";
  // The rows cover both limits (150 becomes 100, -1 becomes 0) and an alert level that is just
  // reached, as with score 0 at level 0. With thresholds 10, 20, 30 a score of 25 passes two and
  // gives XX.
  const Case cases[] = {
      {42, kBuiltin, 100, {}, "X-Junk-Score:  42 [XX]\\eX-ZEP-Score:  42 [XX]"},
      {100, kBuiltin, 100, {},
       "X-Junk-Score: 100 [XXXXXX]\\eX-ZEP-Score: 100 [XXXXXX]\\eX-Alert: possible spam!\\eX-Color: red"},
      {150, kBuiltin, 100, {},
       "X-Junk-Score: 100 [XXXXXX]\\eX-ZEP-Score: 100 [XXXXXX]\\eX-Alert: possible spam!\\eX-Color: red"},
      {-1, kBuiltin, 100, {}, "X-Junk-Score:   0 []\\eX-ZEP-Score:   0 []"},
      {0, kBuiltin, 0, {}, "X-Junk-Score:   0 []\\eX-ZEP-Score:   0 []\\eX-Alert: possible spam!\\eX-Color: red"},
      {7, "S:^1^1", 100, {}, "S:  7  7"},
      {25, "^2|^2", 100, {10, 20, 30}, "XX|XX"},
      {25, "^2", 100, {10, 30, 20}, "X"},  // counting stops at the first threshold not below
      {55, "no placeholders \"quoted\"", 50, {},
       "no placeholders \"quoted\"\\eX-Alert: possible spam!\\eX-Color: red"},
      {9, "^1^2^^1", 100, {}, "  9X^  9"},  // found left to right, a lone "^" stays
      {9, "", 100, {}, ""},
  };
  for (const Case& c : cases) {
    FilterSettings s;
    s.header = c.header;
    s.alert_level = c.alertLevel;
    if (!c.thresholds.empty()) {
      // Only the first entries are overwritten, so the count must shrink with them; otherwise
      // built-in thresholds behind them would still add to the bar.
      s.bar_score_count = static_cast<int>(c.thresholds.size());
      for (std::size_t i = 0; i < c.thresholds.size(); ++i) s.bar_score_ranges[i] = c.thresholds[i];
    }
    EXPECT_EQ(ScoreHeaderText(s, c.rating), c.text) << c.rating << " " << c.header;
  }
}

TEST(WhitelistHeaderText, ZeroScoreNoBarNoAlert) {
  FilterSettings s;
  // At level 0 a scanned message would get the alert header whatever its score, so its absence
  // shows that the whitelist text ignores the level.
  s.alert_level = 0;
  EXPECT_EQ(WhitelistHeaderText(s), "X-Junk-Score: 0 []\\eX-ZEP-Score: 0 []");
}

// The time-out text comes first here, as when the control thread gives up on a scan that still
// finishes later: the late ADDHEADER must not reach the mail server as a second answer to q7.
TEST(ScanRequest, OnlyTheFirstReplyCarriesTheSequenceToken) {
  testing::CaptureOutput log;
  ScanRequest request("q7", "/queue/1.msg");
  EXPECT_TRUE(request.Reply(log.out, "REJECTED timed-out, we'll try again later"));
  EXPECT_FALSE(request.Reply(log.out, "ADDHEADER \"X: 1\""));
  EXPECT_EQ(log.Text(), "q7 REJECTED timed-out, we'll try again later\n* ADDHEADER \"X: 1\"\n");
}

}  // namespace
}  // namespace zepfilter
