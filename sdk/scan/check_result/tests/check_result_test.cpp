#include <zepsdk/check_result.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zepsdk {
namespace {

// The pointer array must mirror the header list entry for entry.
void ExpectPointersInStep(const CheckResult& r) {
  ASSERT_EQ(r.HeaderPointers().size(), r.serviceHeaders.size());
  for (std::size_t i = 0; i < r.serviceHeaders.size(); ++i) {
    EXPECT_EQ(r.HeaderPointers()[i], r.serviceHeaders[i].c_str()) << i;
    EXPECT_STREQ(r.HeaderPointers()[i], r.serviceHeaders[i].c_str()) << i;
  }
}

TEST(CheckResultTest, FreshRecordReadsErrorWithNothingElse) {
  for (std::uint32_t async : {0u, 1u}) {
    CheckResult r(async);
    EXPECT_EQ(r.Asynchronous(), async);
    EXPECT_EQ(r.status, 1u);
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(r.rating, 0u);
    EXPECT_TRUE(r.md5.empty());
    EXPECT_TRUE(r.method.empty());
    EXPECT_TRUE(r.serviceHeaders.empty());
    EXPECT_TRUE(r.HeaderPointers().empty());
  }
}

struct ReplaceCase {
  const char* header;
  const char* after;
};

TEST(CheckResultTest, ReplaceHeaderMatchesPrefixIgnoringCaseOnly) {
  const ReplaceCase cases[] = {
      {"status: ham", "Status: spam"},             // lower-case name takes the given case
      {"STATUS: not-spam", "Status: spam"},        // upper case too
      {"Status: ", "Status: spam"},                // exactly the prefix
      {"status:ham", "status:ham"},                // no blank after the colon
      {"Status:", "Status:"},                      // shorter than the prefix
      {"Stat", "Stat"},                            // shorter still
      {"X-Status: ham", "X-Status: ham"},          // prefix must be at the start
      {"Statuses: many", "Statuses: many"},        // a longer name is another header
      {"Status:  two blanks", "Status: spam"},     // the rest of the line is replaced
  };
  for (const ReplaceCase& c : cases) {
    CheckResult r(0);
    r.AppendHeader(c.header);
    r.ReplaceHeader("Status", "spam");
    ASSERT_EQ(r.serviceHeaders.size(), 1u);
    EXPECT_EQ(r.serviceHeaders[0], c.after) << c.header;
    ExpectPointersInStep(r);
  }
}

TEST(CheckResultTest, ReplaceHeaderRewritesEveryMatchAndAppendsNothing) {
  CheckResult r(0);
  r.SetHeaders({"Rate: 5", "Other: x", "rate: 7"});
  r.ReplaceHeader("Rate", "100");
  EXPECT_EQ(r.serviceHeaders, (std::vector<std::string>{"Rate: 100", "Other: x", "Rate: 100"}));
  ExpectPointersInStep(r);

  r.ReplaceHeader("Missing", "v");
  EXPECT_EQ(r.serviceHeaders.size(), 3u);
  ExpectPointersInStep(r);
}

TEST(CheckResultTest, MarkSpamRewritesEngineLinesInTheirPlaces) {
  CheckResult r(0);
  r.status = 0;
  r.error = 9;
  r.rating = 3;
  r.method = "engine";
  r.SetHeaders({"X-Before: 1", "status: not-spam", "METHOD: lists", "Rate: 3", "rate: 4", "X-After: 2"});
  r.MarkSpam("anti-phishing");
  EXPECT_EQ(r.status, 2u);
  EXPECT_EQ(r.error, 0u);
  EXPECT_EQ(r.rating, 100u);
  EXPECT_EQ(r.method, "anti-phishing");
  EXPECT_EQ(r.serviceHeaders, (std::vector<std::string>{"X-Before: 1", "Status: spam", "Method: anti-phishing",
                                                         "Rate: 100", "Rate: 100", "X-After: 2"}));
  ExpectPointersInStep(r);
}

TEST(CheckResultTest, MarkSpamWithoutEngineLinesKeepsTheList) {
  CheckResult r(1);
  r.SetHeaders({"X-One: a", "X-Two: b"});
  r.MarkSpam("url-reputation");
  EXPECT_EQ(r.status, 2u);
  EXPECT_EQ(r.rating, 100u);
  EXPECT_EQ(r.method, "url-reputation");
  EXPECT_EQ(r.serviceHeaders, (std::vector<std::string>{"X-One: a", "X-Two: b"}));
  // The caller appends its reason line afterwards; the pointers follow.
  r.AppendHeader("X-Reason: listed");
  EXPECT_EQ(r.serviceHeaders.size(), 3u);
  ExpectPointersInStep(r);
}

TEST(CheckResultTest, PointersFollowGrowthAndDirectEdits) {
  CheckResult r(0);
  // Enough headers, some longer than any in-place buffer, that the list moves.
  for (int i = 0; i < 40; ++i) {
    r.AppendHeader("X-Header-" + std::to_string(i) + ": " + std::string(static_cast<std::size_t>(i) * 3, 'v'));
    ExpectPointersInStep(r);
  }
  r.serviceHeaders.erase(r.serviceHeaders.begin());
  r.RebuildHeaderPointers();
  ExpectPointersInStep(r);
  r.SetHeaders({});
  EXPECT_TRUE(r.HeaderPointers().empty());
}

}  // namespace
}  // namespace zepsdk
