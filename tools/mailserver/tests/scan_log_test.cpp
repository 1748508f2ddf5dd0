// The scan results read back from the library's log: blocks of concurrent
// scans mixed line by line, what ends a block, and the message keys.
#include <zep/scan_log.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using zep::mailserver::LoggedScan;

// A log line of process 7 and the given thread.
std::string Line(int thread, const std::string& text) {
  // The fields are split by tabs, and the text may begin with tabs of its own as indentation:
  // Line(7, "\tMD5: aaaa") ends in "7\t\tMD5: aaaa". The time is the same in every such line, so
  // only the order tells them apart.
  return "2026-12-14-18:19:57\t7\tZEPSDK\t" + std::to_string(thread) + "\t" + text + "\n";
}

// Threads 7 and 8 have blocks open at the same time, so one shared "current block" would mix their
// values.
TEST(ScanLog, BlocksOfEachThreadAreReadApart) {
  const std::string log =
      Line(7, "API CALL: ZEP_ScanMessage") +
      Line(7, "MESSAGE SCAN RESULTS") +
      Line(8, "MESSAGE SCAN RESULTS") +
      Line(7, "\tscan task: Sync") +
      Line(8, "\tscan task: Sync") +
      Line(7, "\tMD5: aaaa") +
      Line(8, "\tMD5: bbbb") +
      Line(8, "\tcheck_status: NOT_SPAM") +
      Line(7, "\tcheck_status: SPAM") +
      Line(7, "\tspam_rating: 100") +
      Line(7, "\tdetection_technology: url-reputation") +
      Line(7, "\theaders (2 total):") +
      Line(8, "API CALL: ZEP_ScanMessage returned status: NOT_SPAM") +  // ends 8's block
      Line(8, "\tdetection_technology: anti-phishing") +                // belongs to no block
      Line(7, "\t\t'X-ZEP-RefEngine: verdict=not-spam'") +
      Line(7, "\t\t'Reason: phishing'") +
      // No MD5: left out. Then a block cut by the end of the log.
      Line(9, "MESSAGE SCAN RESULTS") + Line(9, "\tcheck_status: ERROR") + Line(9, "done") +
      "a line without fields\n" +
      Line(9, "MESSAGE SCAN RESULTS") + Line(9, "\tMD5: cccc") +
      "2026-12-14-18:19:58\t7\tZEPSDK\t9\t\tcheck_status: PROBABLE\r\n";
  const auto scans = zep::mailserver::ParseScanLog(log);
  // aaaa, bbbb and cccc; the first block of thread 9 has a status but no MD5 to file it under.
  ASSERT_EQ(scans.size(), 3u);
  const LoggedScan& a = scans.at("aaaa");
  EXPECT_EQ(a.status, "SPAM");
  EXPECT_EQ(a.technology, "url-reputation");
  // Two lines of thread 8 stand between the header count and the headers, which must still come
  // out in order, without indentation or quotes.
  EXPECT_EQ(a.headers, (std::vector<std::string>{"X-ZEP-RefEngine: verdict=not-spam", "Reason: phishing"}));
  EXPECT_EQ(scans.at("bbbb").status, "NOT_SPAM");
  EXPECT_EQ(scans.at("bbbb").technology, "");
  // This line ends in "\r\n", and the carriage return must not stay in the status.
  EXPECT_EQ(scans.at("cccc").status, "PROBABLE");
}

TEST(ScanLog, EveryFileOfTheFolderLaterScansWinning) {
  char pattern[] = "/tmp/zep_scan_log_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path folder = pattern;
  auto block = [](const std::string& md5, const std::string& status) {
    return Line(1, "MESSAGE SCAN RESULTS") + Line(1, "\tMD5: " + md5) + Line(1, "\tcheck_status: " + status);
  };
  // The unnamed stream is destroyed at the end of the statement, so the file is flushed and closed
  // before it is read.
  std::ofstream(folder / "zep_1.log") << block("aaaa", "ERROR") + block("bbbb", "SPAM");
  std::ofstream(folder / "zep_2.log") << block("aaaa", "NOT_SPAM");
  // A directory named like a log must neither add a scan nor stop the reading.
  fs::create_directory(folder / "zep_3.log");
  const auto scans = zep::mailserver::ReadScanLogs(folder.string());
  EXPECT_EQ(scans.size(), 2u);
  EXPECT_EQ(scans.at("aaaa").status, "NOT_SPAM");
  EXPECT_EQ(scans.at("bbbb").status, "SPAM");
  // A folder that does not exist gives an empty result, not an exception.
  EXPECT_TRUE(zep::mailserver::ReadScanLogs((folder / "missing").string()).empty());
  fs::remove_all(folder);
}

TEST(ScanLog, MessagesAreKeyedByTheirMd5) {
  EXPECT_EQ(zep::mailserver::Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(zep::mailserver::Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
