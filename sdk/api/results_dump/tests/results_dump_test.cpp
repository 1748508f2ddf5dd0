/*
 * Feeds hand-made check results to TraceCheckResult and compares the lines a capturing tracer
 * collected with the expected text, tabs and order included. One table covers the forms of the
 * block; two further tests cover a very long header and the cases where nothing may be written.
 */
#include <zepsdk/results_dump.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_tracer.h"

namespace zepsdk {
namespace {

using zepsdk::testing::CaptureTracer;
using Lines = std::vector<std::string>;

// The fields up to headers are the input; expected is the complete block, so a missing, extra or
// misplaced line fails the case.
struct DumpCase {
  const char* name;
  std::uint64_t scanId;
  std::uint32_t status;
  std::uint32_t error;
  std::uint16_t rating;
  const char* md5;
  const char* method;
  Lines headers;
  Lines expected;
};

TEST(ResultsDumpTest, BlocksLineForLine) {
  // Every branch has a case: scan id 0 and others up to 18446744073709551615, empty and given MD5,
  // known and unknown error and status codes. The second case sets rating 55, a method and a
  // header together with an error, and none of them may show up. A single empty header still
  // counts as one and is written as a pair of quotes.
  const DumpCase cases[] = {
      {"error of a bad message handle", 0, 1, 6, 0, "", "", {},
       {"MESSAGE SCAN RESULTS", "\tscan task: Sync", "\tMD5: <Unknown>", "\tcheck_status: ERROR",
        "\terror: [ZEP_E_BAD_PARAMETER] Invalid argument is provided. See SDK traces for more details"}},
      {"error with an unknown code, fields after it left out", 7, 1, 99, 55, "0123456789abcdef0123456789abcdef", "m",
       {"X: y"},
       {"MESSAGE SCAN RESULTS", "\tscan task: Async scan #7", "\tMD5: 0123456789abcdef0123456789abcdef",
        "\tcheck_status: ERROR", "\terror: [Unknown] Unknown ZEP SDK error code"}},
      {"clean synchronous scan without headers", 0, 0, 0, 0, "d41d8cd98f00b204e9800998ecf8427e", "", {},
       {"MESSAGE SCAN RESULTS", "\tscan task: Sync", "\tMD5: d41d8cd98f00b204e9800998ecf8427e",
        "\tcheck_status: NOT_SPAM", "\tspam_rating: 0", "\tdetection_technology: ", "\theaders (0 total):"}},
      {"first asynchronous scan, spam with headers", 1, 2, 0, 100, "900150983cd24fb0d6963f7d28e17f72",
       "anti-phishing", {"Status: spam", "Method: anti-phishing", "Rate: 100"},
       {"MESSAGE SCAN RESULTS", "\tscan task: Async scan #1", "\tMD5: 900150983cd24fb0d6963f7d28e17f72",
        "\tcheck_status: SPAM", "\tspam_rating: 100", "\tdetection_technology: anti-phishing",
        "\theaders (3 total):", "\t\t'Status: spam'", "\t\t'Method: anti-phishing'", "\t\t'Rate: 100'"}},
      {"IP-reputation check", 0, 5, 0, 65535, "", "IP reputation", {"X-Spam: spam ip-address"},
       {"MESSAGE SCAN RESULTS", "\tscan task: Sync", "\tMD5: <Unknown>", "\tcheck_status: BLACKLISTED",
        "\tspam_rating: 65535", "\tdetection_technology: IP reputation", "\theaders (1 total):",
        "\t\t'X-Spam: spam ip-address'"}},
      {"largest scan id, quarantined, status names", ~std::uint64_t{0}, 8, 0, 0, "", "", {""},
       {"MESSAGE SCAN RESULTS", "\tscan task: Async scan #18446744073709551615", "\tMD5: <Unknown>",
        "\tcheck_status: QUARANTINED", "\tspam_rating: 0", "\tdetection_technology: ", "\theaders (1 total):",
        "\t\t''"}},
      {"status outside the table", 0, 9, 0, 1, "", "", {},
       {"MESSAGE SCAN RESULTS", "\tscan task: Sync", "\tMD5: <Unknown>", "\tcheck_status: [UNKNOWN]",
        "\tspam_rating: 1", "\tdetection_technology: ", "\theaders (0 total):"}},
  };
  for (const DumpCase& c : cases) {
    SCOPED_TRACE(c.name);
    CheckResult r(c.scanId != 0 ? 1 : 0);
    r.status = c.status;
    r.error = c.error;
    r.rating = c.rating;
    r.md5 = c.md5;
    r.method = c.method;
    r.SetHeaders(c.headers);
    CaptureTracer tracer;
    TraceCheckResult(c.scanId, &tracer, r);
    EXPECT_EQ(tracer.Lines(), c.expected);
    // The first part of a captured record is its level; the number is spelled out so that a change
    // of kResultsDumpLevel is noticed.
    for (const auto& record : tracer.Records()) EXPECT_EQ(record.first, 700);
  }
}

TEST(ResultsDumpTest, LongHeadersAreWrittenWhole) {
  CheckResult r(0);
  r.status = 0;
  // The header is 5008 characters long, to show that no line buffer cuts it off.
  const std::string longHeader = "X-Long: " + std::string(5000, 'v');
  r.AppendHeader(longHeader);
  CaptureTracer tracer;
  TraceCheckResult(0, &tracer, r);
  // Seven fixed lines for a result without an error, from the title to the header count, plus one
  // header, which is therefore at index 7.
  ASSERT_EQ(tracer.Lines().size(), 8u);
  EXPECT_EQ(tracer.Lines()[7], "\t\t'" + longHeader + "'");
}

TEST(ResultsDumpTest, NothingBelowLevel700OrWithoutTracer) {
  CheckResult r(0);
  r.status = 2;
  r.AppendHeader("Status: spam");
  // One below the level of the dump. The result has a status and a header to report, so an empty
  // capture is due to the level alone.
  CaptureTracer quiet(699);
  TraceCheckResult(3, &quiet, r);
  EXPECT_TRUE(quiet.Records().empty());
  TraceCheckResult(3, nullptr, r);  // must simply do nothing
}

}  // namespace
}  // namespace zepsdk
