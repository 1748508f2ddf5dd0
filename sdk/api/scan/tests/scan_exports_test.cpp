// ZEP_ScanMessage, the result readers and ZEP_DestroyCheckResult, and
// ZEP_InitializeInprocMode with the library's in-process engine.
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include <zepsdk/check_result.h>
#include <zepsdk/scan_data.h>

#include "scan_env.h"
#include <zep_testing/path_kinds.h>

namespace zepsdk::testing {
namespace {

// A record put into the result table as a scan would leave it.
std::uint64_t Register(std::unique_ptr<CheckResult> record) {
  // The table takes over the raw pointer. The record has to be freed through its handle, by
  // ZEP_DestroyCheckResult or by Remove followed by delete.
  return ResultTable().Insert(record.release());
}

std::size_t ResultCount() {
  return ResultTable().Size();
}

TEST_F(ScanExportsTest, ScansASpamAndACleanMessageAndReadsTheirResults) {
  CreateInproc();
  const std::uint64_t spam = Message(kGtubeMessage);
  ASSERT_EQ(ZEP_MessageSetMailFrom(spam, "<s@x.example>"), ZEP_S_OK);
  ASSERT_EQ(ZEP_MessageAddRecipient(spam, "r@x.example"), ZEP_S_OK);
  const std::uint8_t ip[4] = {192, 0, 2, 1};
  ASSERT_EQ(ZEP_MessageSetIp4Address(spam, ip), ZEP_S_OK);
  std::uint64_t result = 0;
  EXPECT_EQ(ZEP_ScanMessage(handle, spam, &result), ZEP_CHECK_STATUS_SPAM);
  ASSERT_NE(result, 0u);
  EXPECT_EQ(ZEP_GetResultError(result), ZEP_S_OK);
  // The two messages lie at opposite ends of the scale: the spam has exactly 100, the clean one
  // further down must stay below 50.
  EXPECT_EQ(ZEP_GetResultRating(result), 100u);
  EXPECT_STREQ(ZEP_GetResultMethod(result), "gtube");
  std::uint64_t count = 99;
  const char* const* headers = ZEP_GetResultServiceHeaders(result, &count);
  ASSERT_NE(headers, nullptr);
  ASSERT_GT(count, 0u);
  for (std::uint64_t i = 0; i < count; ++i) EXPECT_NE(headers[i], nullptr);
  EXPECT_TRUE(Has("API CALL: ZEP_ScanMessage returned status: SPAM"));
  EXPECT_EQ(ZEP_DestroyCheckResult(result), ZEP_S_OK);
  // The first call took the handle out of the table, so a second one is answered as for an unknown
  // handle and frees nothing twice.
  EXPECT_EQ(ZEP_DestroyCheckResult(result), ZEP_E_BAD_PARAMETER);

  const std::uint64_t clean = Message(kCleanMessage);
  EXPECT_EQ(ZEP_ScanMessage(handle, clean, &result), ZEP_CHECK_STATUS_NOT_SPAM);
  EXPECT_EQ(ZEP_GetResultError(result), ZEP_S_OK);
  EXPECT_LT(ZEP_GetResultRating(result), 50u);
  EXPECT_EQ(ZEP_DestroyCheckResult(result), ZEP_S_OK);
}

// The order of the cases matters, because they share one engine whose state moves on between them:
// first not started, then started with anti-spam off.
TEST_F(ScanExportsTest, EveryFailureIsTheStatusErrorWithItsReasonInTheResult) {
  Create();
  const std::uint64_t message = Message(kCleanMessage);
  struct Case {
    const char* name;
    std::uint64_t engine;
    std::uint64_t message;
    std::int32_t error;
    const char* line;  // null: no line
  };
  const auto run = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    // Only lines added after this point count, so a matching line from an earlier case cannot
    // satisfy this one.
    const std::size_t before = sink.Lines().size();
    std::uint64_t result = 0;
    EXPECT_EQ(ZEP_ScanMessage(c.engine, c.message, &result), ZEP_CHECK_STATUS_ERROR);
    EXPECT_EQ(ZEP_GetResultError(result), c.error);
    EXPECT_EQ(ZEP_GetResultRating(result), 0xFFFFFFFFu);
    EXPECT_EQ(ZEP_GetResultMethod(result), nullptr);
    // Starts at a value other than 0, so that the 0 expected below proves that the reader wrote
    // it.
    std::uint64_t count = 7;
    EXPECT_EQ(ZEP_GetResultServiceHeaders(result, &count), nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ZEP_DestroyCheckResult(result), ZEP_S_OK);
    const std::vector<std::string> lines = sink.Lines();
    // With no engine found for the handle, nothing may be traced, so the line count has to stay
    // the same. Otherwise the reason must appear among the new lines and the status line must come
    // last.
    if (c.line == nullptr) {
      EXPECT_EQ(lines.size(), before);
    } else {
      bool found = false;
      for (std::size_t i = before; i < lines.size(); ++i) found = found || lines[i].rfind(c.line, 0) == 0;
      EXPECT_TRUE(found) << c.line;
      EXPECT_EQ(lines.back(), "API CALL: ZEP_ScanMessage returned status: ERROR");
    }
  };
  run({"engine handle 0", 0, message, ZEP_E_BAD_PARAMETER, nullptr});
  run({"engine handle unknown", handle + 1, message, ZEP_E_BAD_PARAMETER, nullptr});
  // Has to run before ZEP_InitializeInprocMode below, as the same engine and message then give a
  // different error.
  run({"not in in-process mode", handle, message, ZEP_E_NOT_INITIALIZED, "ZEP_ScanMessage: "});
  ASSERT_EQ(ZEP_DisableOption(handle, ZEP_OPTION_ANTI_SPAM), ZEP_S_OK);
  ASSERT_EQ(ZEP_InitializeInprocMode(handle), ZEP_S_OK);
  // Anti-spam is already off here, yet the answer is ZEP_E_BAD_PARAMETER: a bad message handle
  // takes precedence over the disabled service.
  run({"message handle unknown", handle, 987654321, ZEP_E_BAD_PARAMETER,
       "ZEP_ScanMessage: invalid message handle: 987654321"});
  run({"anti-spam off", handle, message, ZEP_E_SERVICE_DISABLED, "ZEP_ScanMessage: "});
}

// With SaveMIMEs on, each scan dumps its message under a predictable name:
// a FIFO or a link planted there holds neither the scan nor the engine's
// destruction, and the dump never goes through the link.
TEST_F(ScanExportsTest, APlantedMimeDumpNameHoldsNeitherTheScanNorTheEngine) {
  const fs::path mimes = dir / "mimes";
  fs::create_directories(mimes);
  {
    // Every key the reader needs; the log itself goes nowhere (level non).
    std::ofstream(dir / "zeplog.conf") << "<?xml version=\"1.0\"?>\n<LOGGING>\n  <Dir>" << dir.string()
                                       << "</Dir>\n  <Level>non</Level>\n  <SizeLimit>0</SizeLimit>\n"
                                       << "  <CleanOld>no</CleanOld>\n  <WriteToSyslog>no</WriteToSyslog>\n"
                                       << "  <SaveMIMEs><Enable>yes</Enable><MIMEFolder>" << mimes.string()
                                       << "</MIMEFolder></SaveMIMEs>\n</LOGGING>\n";
    std::ofstream(dir / "victim") << "not for the dump";
  }
  CreateInproc();
  // A dump is named after the MD5 of the message text, which lets the test work out both names in
  // advance. The clean message meets the FIFO and the spam meets the link.
  const std::string fifo = (mimes / (ContentMD5Hex(kCleanMessage) + ".msg")).string();
  const std::string link = (mimes / (ContentMD5Hex(kGtubeMessage) + ".msg")).string();
  ASSERT_TRUE(zep_testing::PlantPath(fifo, zep_testing::PathKind::kFifo));
  ASSERT_EQ(::symlink((dir / "victim").c_str(), link.c_str()), 0);
  const std::uint64_t clean = Message(kCleanMessage);
  const std::uint64_t spam = Message(kGtubeMessage);
  std::int32_t cleanStatus = -1, spamStatus = -1;
  // Both scans run under one time limit, because opening a FIFO for writing can block for as long
  // as nobody reads from it.
  ASSERT_TRUE(zep_testing::ReturnsWithin(
      zep_testing::kHangLimit,
      [&] {
        cleanStatus = ZEP_ScanMessage(handle, clean, nullptr);
        spamStatus = ZEP_ScanMessage(handle, spam, nullptr);
      },
      {fifo}));
  EXPECT_EQ(cleanStatus, ZEP_CHECK_STATUS_NOT_SPAM);
  EXPECT_EQ(spamStatus, ZEP_CHECK_STATUS_SPAM);
  std::int32_t destroyed = -1;
  // Destruction gets its own limit: a dump still stuck on the FIFO could hold up the engine even
  // after the scans have returned.
  ASSERT_TRUE(zep_testing::ReturnsWithin(zep_testing::kHangLimit, [&] { destroyed = ZEP_DestroyEngine(handle); }));
  EXPECT_EQ(destroyed, ZEP_S_OK);
  handle = 0;
  for (const std::string& dump : {fifo, link}) {
    // symlink_status does not follow links, so a regular file here means that the planted FIFO or
    // link itself was replaced by the dump.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(dump))) << dump;
    std::ifstream in(dump, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Recipients: "), std::string::npos) << dump;
  }
  std::ifstream victim(dir / "victim");
  // The link pointed at this file, so its unchanged text shows that the dump was not written
  // through it.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(victim)), std::istreambuf_iterator<char>()),
            "not for the dump");
}

// A prepared message file or transcript swapped for a FIFO, a socket, a
// link to /dev/zero or a folder fails the scan with ERROR at once: the scan
// never waits for a writer while it holds the API lock, and the engine can
// still be destroyed behind it.
TEST_F(ScanExportsTest, AMessageFileThatIsNoLongerARegularFileFailsTheScanAtOnce) {
  CreateInproc();
  for (const zep_testing::PathKind kind : zep_testing::NonRegularPathKinds()) {
    // Each kind is tried in both roles, with the other file left regular, so a failure can be
    // traced to the one that was swapped.
    for (const bool transcript : {false, true}) {
      SCOPED_TRACE(std::string(zep_testing::PathKindName(kind)) + (transcript ? " as transcript" : " as message"));
      const std::string file = (dir / "message.eml").string();
      const std::string smtp = (dir / "smtp.txt").string();
      // Both paths are planted afresh in each round, because the round before left something other
      // than a regular file at one of them.
      ASSERT_TRUE(zep_testing::PlantPath(file, zep_testing::PathKind::kRegular, kCleanMessage));
      ASSERT_TRUE(zep_testing::PlantPath(smtp, zep_testing::PathKind::kRegular, "EHLO gw\r\n"));
      std::uint64_t message = 0;
      // Preparation must succeed on regular files. The swap comes only afterwards, so it is the
      // scan that meets the changed path.
      ASSERT_EQ(ZEP_PrepareFile(&message, file.c_str(), smtp.c_str()), ZEP_S_OK);
      messages.push_back(message);
      const std::string swapped = transcript ? smtp : file;
      ASSERT_TRUE(zep_testing::PlantPath(swapped, kind));
      std::int32_t status = 0;
      std::uint64_t result = 0;
      ASSERT_TRUE(zep_testing::ReturnsWithin(
          zep_testing::kHangLimit, [&] { status = ZEP_ScanMessage(handle, message, &result); }, {swapped}));
      EXPECT_EQ(status, ZEP_CHECK_STATUS_ERROR);
      // The exact error is left open, since it may differ with the kind of path. What counts is
      // that the result does not report success.
      EXPECT_NE(ZEP_GetResultError(result), ZEP_S_OK);
      EXPECT_EQ(ZEP_DestroyCheckResult(result), ZEP_S_OK);
    }
  }
  // A scan still stuck behind one of the swapped paths would show here as a destroy that does not
  // return in time.
  std::int32_t destroyed = -1;
  ASSERT_TRUE(zep_testing::ReturnsWithin(zep_testing::kHangLimit, [&] { destroyed = ZEP_DestroyEngine(handle); }));
  EXPECT_EQ(destroyed, ZEP_S_OK);
  handle = 0;
}

TEST_F(ScanExportsTest, AResultHandleOnlyWhenAPointerIsGiven) {
  CreateInproc();
  const std::uint64_t message = Message(kGtubeMessage);
  // Compared with the count after both scans: without a result pointer the caller gets no handle
  // to free, so a record left in the table would leak, whether the scan succeeded or failed.
  const std::size_t before = ResultCount();
  EXPECT_EQ(ZEP_ScanMessage(handle, message, nullptr), ZEP_CHECK_STATUS_SPAM);
  EXPECT_EQ(ZEP_ScanMessage(0, message, nullptr), ZEP_CHECK_STATUS_ERROR);
  EXPECT_EQ(ResultCount(), before);
}

TEST_F(ScanExportsTest, TheReadersAnswerByTheRecordTheyFind) {
  // A record built with 0 belongs to the caller, who can free it through its handle as done at the
  // end of this test. The one built with 1 below is refused.
  auto clean = std::make_unique<CheckResult>(0);
  clean->status = kStatusNotSpam;
  clean->rating = 7;
  clean->method = "none";
  const std::uint64_t withoutHeaders = Register(std::move(clean));
  std::uint64_t count = 5;
  const char* const* headers = ZEP_GetResultServiceHeaders(withoutHeaders, &count);
  // A known record without headers gives a non-null pointer and count 0, while an unknown handle
  // gives null and 0. The pointer alone tells the two apart.
  EXPECT_NE(headers, nullptr);
  EXPECT_EQ(count, 0u);
  // Without a place for the count the reader returns null even for a known record, as the caller
  // could not tell where the list ends.
  EXPECT_EQ(ZEP_GetResultServiceHeaders(withoutHeaders, nullptr), nullptr);
  EXPECT_EQ(ZEP_GetResultRating(withoutHeaders), 7u);
  EXPECT_STREQ(ZEP_GetResultMethod(withoutHeaders), "none");

  // Unknown handles.
  EXPECT_EQ(ZEP_GetResultError(0), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_GetResultRating(0), 0xFFFFFFFFu);
  EXPECT_EQ(ZEP_GetResultMethod(0), nullptr);
  count = 5;
  EXPECT_EQ(ZEP_GetResultServiceHeaders(0, &count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(ZEP_DestroyCheckResult(0), ZEP_E_BAD_PARAMETER);

  // A record of an asynchronous delivery is not the caller's to free.
  auto async = std::make_unique<CheckResult>(1);
  async->status = kStatusSpam;
  const std::uint64_t delivered = Register(std::move(async));
  EXPECT_EQ(ZEP_DestroyCheckResult(delivered), ZEP_E_NOT_SUPPORTED);
  // The refusal must leave the record in place and readable.
  EXPECT_EQ(ZEP_GetResultError(delivered), ZEP_S_OK);
  // As the export refuses to free this record, the test takes it out of the table and deletes it
  // itself.
  delete ResultTable().Remove(delivered);

  EXPECT_EQ(ZEP_DestroyCheckResult(withoutHeaders), ZEP_S_OK);
  EXPECT_EQ(ZEP_DestroyCheckResult(withoutHeaders), ZEP_E_BAD_PARAMETER);
}

TEST_F(ScanExportsTest, AnOptionWhoseCheckIsNotInTheLibraryRefusesInprocModeUntilSwitchedOff) {
  Create();
  // Drops every maker, so that no check can be built. TearDown restores the saved ones. Switching
  // the option on still succeeds, and only the start refuses.
  InstalledCheckMakers() = CheckMakers{};
  ASSERT_EQ(ZEP_EnableOption(handle, ZEP_OPTION_CLOUD), ZEP_S_OK);
  EXPECT_EQ(ZEP_InitializeInprocMode(handle), ZEP_E_NOT_SUPPORTED);
  bool named = false;
  // Both texts have to be in the same line, so that the refusal itself names the option at fault.
  for (const std::string& line : sink.Lines())
    named = named || (line.rfind("Can't construct InprocEngine: ", 0) == 0 &&
                      line.find("option CLOUD is on") != std::string::npos);
  EXPECT_TRUE(named);
  EXPECT_TRUE(Has("API CALL: ZEP_InitializeInprocMode returned: [ZEP_E_NOT_SUPPORTED]"));
  // Never a silent scan without the check.
  const std::uint64_t message = Message(kCleanMessage);
  std::uint64_t result = 0;
  EXPECT_EQ(ZEP_ScanMessage(handle, message, &result), ZEP_CHECK_STATUS_ERROR);
  // The refused start leaves the engine uninitialized, so a scan gives the same error as on an
  // engine that was never started.
  EXPECT_EQ(ZEP_GetResultError(result), ZEP_E_NOT_INITIALIZED);
  ZEP_DestroyCheckResult(result);

  // A refused start is not final: the same engine starts once the option is off, and only a start
  // after a successful one is ALREADY_INITIALIZED.
  ASSERT_EQ(ZEP_DisableOption(handle, ZEP_OPTION_CLOUD), ZEP_S_OK);
  EXPECT_EQ(ZEP_InitializeInprocMode(handle), ZEP_S_OK);
  EXPECT_EQ(ZEP_InitializeInprocMode(handle), ZEP_E_ALREADY_INITIALIZED);
  // Uses the message from the failed scan again, which shows that the failure did not use it up.
  EXPECT_EQ(ZEP_ScanMessage(handle, message, nullptr), ZEP_CHECK_STATUS_NOT_SPAM);
}

}  // namespace
}  // namespace zepsdk::testing
