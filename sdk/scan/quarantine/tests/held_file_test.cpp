// The held file's name and lines, written and read back.
#include <gtest/gtest.h>

#include <yra/exception.h>
#include <yra/to_string.h>
#include <zepsdk/held_file.h>

namespace zepsdk {
namespace {

// Builds the message the round trip uses, with line ends planted inside the envelope fields. Each
// header field takes one line, so a break left in a name would shift the fields after it.
ScanData Data(const IpAddress& address, std::vector<std::string> recipients) {
  ScanData data;
  // The explicit length of 28 takes in the NUL before "bytes" and the literal's own terminator.
  // Built from the bare literal, the string would stop after 20 bytes and the binary case would go
  // untested.
  data.content = std::string("Subject: x\r\n\r\nline\r\n\0bytes\n", 28);
  data.md5 = ContentMD5Hex(data.content);
  data.envelope.senderAddress = address;
  data.envelope.clientName = "mx\r\n.example";
  data.envelope.heloName = "helo.example\n";
  data.envelope.mailFrom = "<s@x.example>\r\n";
  data.envelope.recipients = std::move(recipients);
  return data;
}

TEST(HeldFileTest, NamesCarryTheScanIdPaddedToTenDigits) {
  EXPECT_EQ(HeldFileName(42), "zep-rf-0000000042.msg");
  // Ten digits is a minimum width: this 14-digit id, too large for 32 bits, must come out whole.
  EXPECT_EQ(HeldFileName(12345678901234ull), "zep-rf-12345678901234.msg");
  struct Case {
    const char* name;
    // The name needs the exact-case prefix and ending with at least one character between them.
    // That character need not be a digit, and temporary names ending in ".tmp.msg" count too.
    bool ours;
  } cases[] = {
      {"zep-rf-0000000042.msg", true}, {"zep-rf-x.msg", true},    {"zep-rf-0000000042-7.tmp.msg", true},
      {"zep-rf-.msg", false},          {"ZEP-RF-1.msg", false},   {"zep-rf-1.MSG", false},
      {"zep-rf-1.msg.old", false},     {"notes.txt", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsQuarantineFileName(c.name), c.ours) << c.name;
}

TEST(HeldFileTest, SixLinesThenTheBodyAndBackAgain) {
  struct Case {
    IpAddress address;
    std::vector<std::string> recipients;
    const char* head;
    std::vector<std::string> readBack;
  } cases[] = {
      {IpAddress{0xC0000201u, 0, IpAddress::kV4}, {"a;b@x.example", "c\r\n@x.example"},
       "192.0.2.1\nmx.example\nhelo.example\n<s@x.example>\nab@x.example;c@x.example\n",
       {"ab@x.example", "c@x.example"}},
      {IpAddress{1, 0x20010DB800000000ull, IpAddress::kV6}, {"a@x.example"},
       "2001:db8::1\nmx.example\nhelo.example\n<s@x.example>\na@x.example\n", {"a@x.example"}},
      {IpAddress{}, {}, "\nmx.example\nhelo.example\n<s@x.example>\n\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    const ScanData data = Data(c.address, c.recipients);
    const std::string header = HeldFileHeader(data);
    // The table gives five lines; the sixth is the digest, which depends on the content and is
    // added here.
    EXPECT_EQ(header, std::string(c.head) + data.md5 + "\n");
    ScanData back;
    ParseHeldFile(header + data.content, "/q/f", back);
    EXPECT_EQ(back.content, data.content);
    EXPECT_EQ(back.md5, data.md5);
    EXPECT_EQ(back.envelope.senderAddress, c.address);
    EXPECT_EQ(back.envelope.clientName, "mx.example");
    EXPECT_EQ(back.envelope.heloName, "helo.example");
    EXPECT_EQ(back.envelope.mailFrom, "<s@x.example>");
    EXPECT_EQ(back.envelope.recipients, c.readBack);
  }
}

TEST(HeldFileTest, TheRecipientsLineIsCutAtEverySemicolon) {
  struct Case {
    const char* line;
    // An empty piece at the start or in the middle is kept, while one after the last semicolon is
    // dropped: ";a" gives two recipients, "a;" gives one.
    std::vector<std::string> recipients;
  } cases[] = {
      {"a;b", {"a", "b"}}, {"a;", {"a"}}, {";a", {"", "a"}}, {"a;;b", {"a", "", "b"}}, {"", {}},
  };
  const std::string body = "body";
  const std::string md5 = ContentMD5Hex(body);
  for (const Case& c : cases) {
    ScanData back;
    // The four line feeds stand for an empty address, client name, HELO name and sender, which
    // puts the case's text on the fifth line.
    ParseHeldFile(std::string("\n\n\n\n") + c.line + "\n" + md5 + "\n" + body, "/q/f", back);
    EXPECT_EQ(back.envelope.recipients, c.recipients) << c.line;
    EXPECT_EQ(back.envelope.senderAddress.tag, 0);
  }
}

TEST(HeldFileTest, AChangedBodyOrAShortFileIsAReadError) {
  const ScanData data = Data(IpAddress{}, {"a@x.example"});
  const std::string file = HeldFileHeader(data) + data.content;
  struct Case {
    std::string bytes;
    const char* message;
  } cases[] = {
      {file + "x", "error reading file: '/q/f': resulting body md5 does not match, file is corrupted"},
      {"1.2.3.4\nname\n", "error reading file: '/q/f'"},
  };
  for (const Case& c : cases) {
    ScanData back;
    // A marker value shows that a failed parse leaves the caller's data alone, whether the digest
    // is wrong or lines are missing.
    back.md5 = "untouched";
    try {
      ParseHeldFile(c.bytes, "/q/f", back);
      ADD_FAILURE() << "read";
    } catch (const yra::ResultCodeException& e) {
      EXPECT_EQ(e.GetResult(), kQuarantineIoError);
      EXPECT_EQ(qm_sdk::ToUtf8(e.Message()), c.message);
    }
    EXPECT_EQ(back.md5, "untouched");
  }
}

}  // namespace
}  // namespace zepsdk
