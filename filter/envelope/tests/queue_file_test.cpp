#include <gtest/gtest.h>

#include <zepfilter/queue_file.h>

namespace zepfilter {
namespace {

TEST(EnvelopeLength, EndsAtTheFirstEmptyLineOfEitherForm) {
  struct Case {
    std::string data;
    std::size_t length;
  };
  const Case cases[] = {
      {"P <a@b>\n\nbody", 9},
      {"P <a@b>\r\n\r\nbody", 11},
      // an LF blank line deep in the message no longer ends a CR LF envelope
      {"P <a@b>\r\nR <c@d>\r\n\r\nSubject: x\r\n\r\nbody\n\nmore", 20},
      {"P <a@b>\n\r\nbody", 10},  // an empty CR LF line after an LF line
      {"P <a@b>\r\n\nbody", 10},
      {"P <a@b>\nR <c@d>\n", 0},  // no empty line: no envelope
      {"P <a@b>", 0},
      {"p <a@b>\n\nbody", 0},     // not an upper-case letter
      {"PX<a@b>\n\nbody", 0},     // no space after it
      {"\nP <a@b>\n\n", 0},
      {"Z \n\n", 4},
      {"", 0},
      {"P", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(EnvelopeLength(c.data), c.length) << c.data;
}

TEST(ParseEnvelope, EachSearchStaysInItsLine) {
  const std::string longAddress(1500, 'a');
  const std::string envelope =
      "P <first@example.org>\r\n"
      "R <rcpt1@example.net> NOTIFY=NEVER\r\n"
      "S mx.example.org [192.0.2.7]\r\n"
      "R <x>\r\n"                  // one character: no recipient, still a target
      "R no brackets\r\n"
      "P <unclosed\r\n"            // ">" is not searched in the next line
      "S host [2001:db8::1\r\n"    // "]" neither
      "P <" + longAddress + ">\r\n"
      "X <other@example.org>\r\n"
      "S\r\n"
      "R<a@b>\r\n"                 // "<" at the second character is not searched
      "P <last@example.org>\r\n"
      "\r\n";
  const ParsedEnvelope e = ParseEnvelope(envelope);
  ASSERT_TRUE(e.sender.has_value());
  EXPECT_EQ(*e.sender, "last@example.org");
  std::vector<std::pair<EnvelopeItem::Kind, std::string>> items;
  for (const EnvelopeItem& i : e.items) items.emplace_back(i.kind, i.text);
  const std::vector<std::pair<EnvelopeItem::Kind, std::string>> expected = {
      {EnvelopeItem::kSender, "first@example.org"},
      {EnvelopeItem::kRecipient, "rcpt1@example.net"},
      {EnvelopeItem::kIpText, "192.0.2.7"},
      {EnvelopeItem::kSender, std::string(1022, 'a')},
      {EnvelopeItem::kSender, "last@example.org"},
  };
  EXPECT_EQ(items, expected);
  EXPECT_EQ(e.targetNames, (std::vector<std::string>{"rcpt1@example.net", "x"}));
  EXPECT_EQ(e.sourceNames,
            (std::vector<std::string>{"mx.example.org [192.0.2.7]", "host [2001:db8::1", ""}));
}

TEST(ParseEnvelope, StatisticsNamesAreCutTo98AndAtZeroBytes) {
  const std::string name(120, 'h');
  using namespace std::string_literals;
  const ParsedEnvelope e = ParseEnvelope("S " + name + "\nR <" + name + ">\nP <ab\0c@d>\nP <d\0xyz>\n\n"s);
  EXPECT_EQ(e.sourceNames, std::vector<std::string>{std::string(98, 'h')});
  EXPECT_EQ(e.targetNames, std::vector<std::string>{std::string(98, 'h')});
  ASSERT_TRUE(e.sender.has_value());
  EXPECT_EQ(*e.sender, "ab");  // cut at the zero byte, as the engine's text would be
  EXPECT_EQ(e.items.size(), 2u);  // the recipient and "ab"; "d" before its zero byte is too short
}

TEST(ParseEnvelope, NoSourceLine) {
  const ParsedEnvelope e = ParseEnvelope("P <a@b>\nR <c@d>\n\n");
  EXPECT_TRUE(e.sourceNames.empty());
  EXPECT_EQ(e.items.size(), 2u);
}

}  // namespace
}  // namespace zepfilter
