// The MIME dump: its text, its file, and a scan that goes on when the dump
// cannot be written.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <yra/exception.h>
#include <yra/to_string.h>
#include <zepsdk/mime_dump.h>

#include "scanner_fakes.h"

namespace zepsdk::testing {
namespace {

IpAddress V4(std::uint32_t value) { return IpAddress{value, 0, IpAddress::kV4}; }

TEST(MimeDumpTextTest, EnvelopeLinesThenTheMessageAsItIs) {
  struct Case {
    IpAddress address;
    std::vector<std::string> recipients;
    const char* expectedHead;
  } cases[] = {
      {V4(0xC0000201u), {"a@x.example", "b@x.example"},
       "IP address: 192.0.2.1\nClient name: mx.example\nHELO name: helo.example\nMail from: <s@x.example>\n"
       "Recipients: a@x.example,b@x.example,\n\n"},
      {IpAddress{1, 0x20010DB800000000ull, IpAddress::kV6}, {"a@x.example"},
       "IP address: 2001:db8::1\nClient name: mx.example\nHELO name: helo.example\nMail from: <s@x.example>\n"
       "Recipients: a@x.example,\n\n"},
      {IpAddress{}, {},
       "IP address: \nClient name: mx.example\nHELO name: helo.example\nMail from: <s@x.example>\n"
       "Recipients: \n\n"},
  };
  for (const Case& c : cases) {
    ScanData data;
    data.content = std::string("Subject: x\r\n\r\nbody\0bytes", 25);
    data.envelope.senderAddress = c.address;
    data.envelope.clientName = "mx.example";
    data.envelope.heloName = "helo.example";
    data.envelope.mailFrom = "<s@x.example>";
    data.envelope.recipients = c.recipients;
    EXPECT_EQ(MimeDumpText(data), std::string(c.expectedHead) + data.content);
  }
}

class MimeDumpScanTest : public ScannerTest {
 protected:
  std::string DumpPath() { return (temp / (data.md5 + ".msg")).string(); }
};

TEST_F(MimeDumpScanTest, AScanDumpsTheMessagePrivatelyAndASecondScanReplacesTheFile) {
  Make();
  data.envelope.recipients = {"r@x.example"};
  scanner->SetMimeDump(true, qm_sdk::ToWideFromStdString(temp.string()));
  Scan();
  EXPECT_EQ(ReadWholeFile(DumpPath()), MimeDumpText(data));
  struct stat st {};
  ASSERT_EQ(::stat(DumpPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  data.envelope.recipients = {"other@x.example"};
  Scan();
  EXPECT_EQ(ReadWholeFile(DumpPath()), MimeDumpText(data));
  EXPECT_EQ(result->status, kStatusNotSpam);
}

TEST_F(MimeDumpScanTest, SwitchedOffTheDumpKeepsItsFolderForTheNextSwitchOn) {
  Make();
  scanner->SetMimeDump(true, qm_sdk::ToWideFromStdString(temp.string()));
  scanner->SetMimeDump(false, qm_sdk::ToWideFromStdString("/nowhere"));
  Scan();
  EXPECT_FALSE(fs::exists(DumpPath()));
  scanner->SetMimeDump(true, qm_sdk::ToWideFromStdString(temp.string()));
  Scan();
  EXPECT_TRUE(fs::exists(DumpPath()));
}

TEST_F(MimeDumpScanTest, AMissingFolderIsOnlyTraced) {
  Make();
  const std::string missing = (temp / "missing").string();
  scanner->SetMimeDump(true, qm_sdk::ToWideFromStdString(missing));
  Scan();
  EXPECT_EQ(result->status, kStatusNotSpam);
  EXPECT_EQ(antispam.calls.Get(), 1);
  EXPECT_EQ(CountLines("failed to save mime"), 1);
  EXPECT_TRUE(sink.HasLine("failed to save mimeCheckResultFailedException - failed to open file: '" + missing +
                           "/" + data.md5 + ".msg'"));
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace zepsdk::testing
