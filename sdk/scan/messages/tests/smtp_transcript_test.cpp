/*
 * Checks how an SMTP session transcript is turned into a MessageEnvelope. The tests start at the
 * line splitter, go on to whole transcripts parsed over an envelope the caller has already filled,
 * then to very large input, and end with reading from a file. Parsing changes the envelope in
 * place, so the tests compare what was replaced, what was appended and what had to stay. Warnings
 * are read back from a CaptureTracer, and the file tests work in a temporary folder made for each
 * test.
 */
#include <zepsdk/smtp_transcript.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <yra/exception.h>

#include "capture_tracer.h"

namespace zepsdk {
namespace {

using zepsdk::testing::CaptureTracer;

// The rejected address and a closing quote follow this text in the record, so the table test
// matches it as a prefix.
const char kWarning[] = "Invalid IP address in SMTP server HELO/EHLO response: '";

// A CR or LF on its own is ordinary content. A final CR LF closes its line without opening
// another, so "a\r\n" gives one line while "\r\n\r\n" gives two empty ones. In "a\r\r\nb\n" the
// first CR has no LF behind it and stays, which gives "a\r" and "b\n".
TEST(SmtpTranscriptTest, LinesEndAtCrLfOnly) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},
      {"\r\n", {""}},
      {"\r\n\r\n", {"", ""}},
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"a\nb\rc", {"a\nb\rc"}},
      {"a\r\r\nb\n", {"a\r", "b\n"}},
      {"a\n\r\nb\r", {"a\n", "b\r"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // The views are copied into strings so that they compare with the expected list.
    for (std::string_view line : SmtpTranscript::SplitLines(c.text)) got.emplace_back(line);
    EXPECT_EQ(got, c.lines) << ::testing::PrintToString(c.text);
  }
}

// What the caller set before the transcript is read.
MessageEnvelope ApiEnvelope(bool withAddress) {
  MessageEnvelope e;
  e.heloName = "api-helo";
  e.clientName = "api-client";
  e.mailFrom = "<api-from>";
  e.recipients = {"<api-rcpt>"};
  // Without this call the address stays at its default, which the tests compare with kNoAddress.
  if (withAddress) IpAddress::Parse("10.0.0.1", e.senderAddress);
  return e;
}

IpAddress V4(std::uint32_t value) { return IpAddress{value, 0, 4}; }
// The parameters come high half first, the reverse of the field order. 2001:db8::1 is
// V6(0x20010DB800000000, 1).
IpAddress V6(std::uint64_t high, std::uint64_t low) { return IpAddress{low, high, 6}; }
const IpAddress kApiAddress = V4(0x0A000001u);
const IpAddress kNoAddress{};

struct ParseCase {
  const char* name;
  std::string transcript;
  // Whether the envelope already has an address before parsing. It decides the outcome for an
  // unparsable one: "250 x [abc]" warns when there is none, and silently keeps the caller's
  // otherwise.
  bool apiAddress;
  // Expected envelope afterwards.
  std::string helo;
  std::string client;
  std::string from;
  // Recipients are appended, whereas the HELO name, client name and sender are overwritten by a
  // later match.
  std::vector<std::string> added;  // recipients after the caller's
  IpAddress address;
  bool warning;
};

TEST(SmtpTranscriptTest, EdgeCases) {
  const std::string kHelo = "api-helo", kClient = "api-client", kFrom = "<api-from>";
  const ParseCase cases[] = {
      {"session up to DATA", "EHLO gw\r\nMAIL FROM:<sender>\r\nRCPT TO:<r1>\r\nRCPT TO:<r2>\r\nDATA\r\nRCPT TO:<r3>\r\n",
       false, "gw", kClient, "<sender>", {"<r1>", "<r2>"}, kNoAddress, false},
      {"lower-case data stops", "data\r\nHELO x\r\n", false, kHelo, kClient, kFrom, {}, kNoAddress, false},
      {"DATA and a blank is no match", "DATA \r\nHELO x\r\n", false, "x", kClient, kFrom, {}, kNoAddress, false},
      {"LF-only is one line", "HELO x\nMAIL FROM:<a>\nDATA\n", false, "x\nMAIL FROM:<a>\nDATA\n", kClient, kFrom,
       {}, kNoAddress, false},
      {"greeting with address replaces the caller's", "250-srv Hello gw.lan [192.0.2.7]", true, kHelo, "gw.lan",
       kFrom, {}, V4(0xC0000207u), false},
      {"other 250 reply with IPv6", "250 OK [2001:db8::1]\r\n", false, kHelo, kClient, kFrom, {},
       V6(0x20010DB800000000ull, 1), false},
      {"upper-case hexadecimal", "250 OK [2001:DB8::A]\r\n", false, kHelo, kClient, kFrom, {},
       V6(0x20010DB800000000ull, 0xA), false},
      {"bracket part not an address class", "250-srv Hello c [not-an-ip]", false, kHelo, "c", kFrom, {}, kNoAddress,
       false},
      {"unparsable address, none before", "250 x [abc]", false, kHelo, kClient, kFrom, {}, kNoAddress, true},
      {"unparsable address keeps the caller's", "250 x [abc]", true, kHelo, kClient, kFrom, {}, kApiAddress, false},
      {"name stops at a digit", "250-srv Hello mx1 [192.0.2.7]", false, kHelo, "mx", kFrom, {}, kNoAddress, false},
      {"mixed case commands", "helo a\r\nMail From: <b>\r\nrcpt to:<c>\r\n250 HELLO Name [192.0.2.1]\r\n", false,
       "a", "Name", "<b>", {"<c>"}, V4(0xC0000201u), false},
      {"values keep trailing blanks", "HELO   spaced  \r\n", false, "spaced  ", kClient, kFrom, {}, kNoAddress,
       false},
      {"HELO with one blank and nothing is no match", "HELO \r\n", false, kHelo, kClient, kFrom, {}, kNoAddress,
       false},
      {"HELO with two blanks takes one", "HELO  \r\n", false, " ", kClient, kFrom, {}, kNoAddress, false},
      {"HELO without blank is no match", "HELOx\r\n", false, kHelo, kClient, kFrom, {}, kNoAddress, false},
      {"leading blank is no match", " HELO a\r\n", false, kHelo, kClient, kFrom, {}, kNoAddress, false},
      {"empty lines and a last line without CR LF", "\r\n\r\nHELO a\r\nEHLO b", false, "b", kClient, kFrom, {},
       kNoAddress, false},
      {"parameters stay in MAIL FROM", "MAIL FROM:<x> SIZE=100\r\n", false, kHelo, kClient, "<x> SIZE=100", {},
       kNoAddress, false},
      {"MAIL FROM without blanks", "MAIL FROM:x\r\n", false, kHelo, kClient, "x", {}, kNoAddress, false},
      {"empty RCPT TO is no match", "RCPT TO:\r\n", false, kHelo, kClient, kFrom, {}, kNoAddress, false},
      {"a lone blank after RCPT TO is the value", "RCPT TO: \r\n", false, kHelo, kClient, kFrom, {" "},
       kNoAddress, false},
      {"duplicate recipients kept", "RCPT TO:<a>\r\nRCPT TO:<a>\r\n", false, kHelo, kClient, kFrom, {"<a>", "<a>"},
       kNoAddress, false},
      {"greeting followed by text", "250-mail.example Hello host.example [198.51.100.4], pleased\r\n", false, kHelo,
       "host.example", kFrom, {}, V4(0xC6336404u), false},
      {"greeting without address", "250 mx.example hello client.example\r\n", true, kHelo, "client.example", kFrom,
       {}, kApiAddress, false},
      {"last greeting wins", "250 Hello a.b [192.0.2.1]\r\n250 Hello c.d [192.0.2.2]\r\n", false, kHelo, "c.d",
       kFrom, {}, V4(0xC0000202u), false},
      {"bare CR stays in the value", "HELO a\rb\r\n", false, "a\rb", kClient, kFrom, {}, kNoAddress, false},
      {"NUL bytes kept", std::string("HELO a\0b\r\n", 10), false, std::string("a\0b", 3), kClient, kFrom, {},
       kNoAddress, false},
      {"replies and other commands skipped", "220 srv ESMTP\r\n354 go ahead\r\nQUIT\r\n250 OK\r\n", false, kHelo,
       kClient, kFrom, {}, kNoAddress, false},
      {"250 reply needs a character before the bracket", "250[192.0.2.1]\r\n", false, kHelo, kClient, kFrom, {},
       kNoAddress, false},
      {"DATA stops before a later greeting", "DATA\r\n250 OK [192.0.2.1]\r\n", false, kHelo, kClient, kFrom, {},
       kNoAddress, false},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tracer for each row keeps one row's warning from counting for the next.
    CaptureTracer tracer;
    MessageEnvelope e = ApiEnvelope(c.apiAddress);
    // Pointer and size are passed, so a NUL inside the text does not end it. The "NUL bytes kept"
    // row gives its length of 10 explicitly for the same reason.
    SmtpTranscript::Parse(&tracer, c.transcript.data(), c.transcript.size(), e);
    EXPECT_EQ(e.heloName, c.helo);
    EXPECT_EQ(e.clientName, c.client);
    EXPECT_EQ(e.mailFrom, c.from);
    std::vector<std::string> recipients = {"<api-rcpt>"};
    recipients.insert(recipients.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(e.recipients, recipients);
    EXPECT_EQ(e.senderAddress, c.address);
    // Compared for equality, so an unexpected warning fails the row just as a lacking one does.
    EXPECT_EQ(tracer.HasPrefix(kWarning), c.warning);
  }
}

TEST(SmtpTranscriptTest, WarningTextAndLevel) {
  CaptureTracer tracer;
  MessageEnvelope e;
  SmtpTranscript::SetSenderAddress(&tracer, "abc", e);
  ASSERT_EQ(tracer.Records().size(), 1u);
  EXPECT_EQ(tracer.Records()[0].first, 500);
  EXPECT_EQ(tracer.Records()[0].second, std::string(kWarning) + "abc'");
  // Tag 0 means no address: the rejected text left the envelope without one.
  EXPECT_EQ(e.senderAddress.tag, 0);

  // No tracer, or a level below warnings: nothing written, no failure.
  SmtpTranscript::SetSenderAddress(nullptr, "abc", e);
  CaptureTracer quiet(300);
  SmtpTranscript::SetSenderAddress(&quiet, "abc", e);
  EXPECT_TRUE(quiet.Records().empty());
}

TEST(SmtpTranscriptTest, EightMegabytesWithLfOnlyIsOneLine) {
  // The appended piece has a lone LF and a lone CR but no CR LF pair, so no line end ever appears.
  std::string text = "HELO x";
  while (text.size() < (8u << 20)) text += "\nRCPT TO:<some\rone@example.com>";
  MessageEnvelope e;
  SmtpTranscript::Parse(nullptr, text.data(), text.size(), e);
  // All but the five characters of "HELO " becomes the value.
  EXPECT_EQ(e.heloName.size(), text.size() - 5);
  EXPECT_EQ(e.heloName.compare(0, 1, "x"), 0);
  // The RCPT TO pieces follow a lone LF, so they do not begin a line and are not commands.
  EXPECT_TRUE(e.recipients.empty());
}

// Long lines that make the matcher backtrack must end, skipped or matched,
// without exhausting the stack.
TEST(SmtpTranscriptTest, LongBacktrackingLinesEnd) {
  std::vector<std::string> lines;
  // Every "hello " here is followed by a digit, which gives the matcher a great many places to
  // begin a greeting.
  std::string hellos = "250 ";
  while (hellos.size() < (8u << 20)) hellos += "hello 1 ";
  lines.push_back(hellos);
  // One bracket followed by 8 MiB of digits and no closing bracket.
  lines.push_back("250 [" + std::string(8u << 20, '0'));
  // Many opening brackets, each a possible start of an address, and none is closed.
  std::string brackets = "250 ";
  while (brackets.size() < (8u << 20)) brackets += "[0[";
  lines.push_back(brackets);
  for (const std::string& line : lines) {
    const std::string text = line + "\r\nHELO after\r\n";
    CaptureTracer tracer;
    MessageEnvelope e;
    SmtpTranscript::Parse(&tracer, text.data(), text.size(), e);
    // Whatever became of the long line, the next line still counts.
    EXPECT_EQ(e.heloName, "after");
  }
}

// A null pointer with a nonzero size and a valid pointer with size 0 are each treated as no input.
TEST(SmtpTranscriptTest, NullOrEmptyInputChangesNothing) {
  MessageEnvelope e = ApiEnvelope(true);
  const MessageEnvelope before = e;
  SmtpTranscript::Parse(nullptr, nullptr, 5, e);
  SmtpTranscript::Parse(nullptr, "HELO x", 0, e);
  EXPECT_EQ(e, before);
}

class TranscriptFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh folder of this process's own: runs of other builds or users
    // at the same time, or leftovers of an earlier run, never meet it.
    std::string pattern = (std::filesystem::temp_directory_path() / "zep_transcript_XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's writable buffer. On
    // failure dir_ stays empty and TearDown removes nothing.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The error code overload reports a failed removal without throwing out of TearDown.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string Write(const char* name, const std::string& bytes) {
    const std::filesystem::path p = dir_ / name;
    // Binary mode keeps CR LF as given. The temporary stream closes at the end of the statement,
    // so the bytes are written before the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(TranscriptFileTest, ParseFileReadsTheWholeFile) {
  const std::string path = Write("session.txt", "EHLO gw\r\nRCPT TO:<r1>\r\n250 OK [192.0.2.9]\r\nDATA\r\n");
  MessageEnvelope e;
  SmtpTranscript::ParseFile(nullptr, path, e);
  EXPECT_EQ(e.heloName, "gw");
  EXPECT_EQ(e.recipients, std::vector<std::string>{"<r1>"});
  EXPECT_EQ(e.senderAddress, V4(0xC0000209u));
}

TEST_F(TranscriptFileTest, MissingFileThrowsAndLeavesTheEnvelope) {
  MessageEnvelope e = ApiEnvelope(false);
  const MessageEnvelope before = e;
  // The file is named inside the fresh folder, so it cannot exist.
  EXPECT_THROW(SmtpTranscript::ParseFile(nullptr, (dir_ / "missing.txt").string(), e), yra::Exception);
  EXPECT_EQ(e, before);
}

}  // namespace
}  // namespace zepsdk
