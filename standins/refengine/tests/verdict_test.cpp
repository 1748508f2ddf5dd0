// The reference engine's decisions: lists, phrases, GTUBE, thresholds, URLs.
#include <gtest/gtest.h>

#include <string>

#include "verdict.h"

namespace refengine {
namespace {

// The comma and the full stop right after the URLs check that trailing punctuation is trimmed,
// while the odd case of the second host has to survive.
const char kClean[] =
    "From: Alice <alice@example.org>\r\nTo: bob@example.net\r\nSubject: lunch\r\n\r\n"
    "See https://example.org/menu.html, and http://Example.COM/a?b=c.\r\nBye\r\n";

MessageInput Input(std::string_view content) {
  MessageInput in;
  in.content = content;
  in.addressLength = 4;
  in.address[0] = 192;
  in.address[1] = 0;
  in.address[2] = 2;
  in.address[3] = 1;
  in.clientName = "mail.sender.example";
  in.heloName = "helo.sender.example";
  in.mailFrom = "bounce@lists.example.org";
  return in;
}

TEST(Decide, CleanMessageIsNotSpamAndReportsItsUrls) {
  const Decision d = Decide(Input(kClean), Rules{});
  EXPECT_EQ(d.verdict, 0u);
  EXPECT_EQ(d.rating, 0u);
  EXPECT_EQ(d.method, "none");
  EXPECT_EQ(d.header, "X-ZEP-RefEngine: content=clean; content-rating=0; method=none");
  EXPECT_EQ(d.urls, (std::vector<std::string>{"https://example.org/menu.html", "http://Example.COM/a?b=c"}));
}

TEST(Decide, GtubeGivesSpamRatedHundred) {
  const std::string message = std::string("Subject: test\r\n\r\n") + kGtube + "\r\n";
  const Decision d = Decide(Input(message), Rules{});
  EXPECT_EQ(d.verdict, 1u);
  EXPECT_EQ(d.rating, 100u);
  EXPECT_EQ(d.method, "gtube");
}

// With the default thresholds a score of 40 is still not spam and 60 is probable, so a change of
// those defaults shows up here.
TEST(Decide, PhraseWeightsAgainstThresholds) {
  Rules rules;
  rules.phrases = {{"cheap pills", 40}, {"act now", 20}};
  struct Case {
    const char* body;
    std::uint32_t verdict;
    std::uint32_t rating;
  };
  const Case cases[] = {
      {"nothing here", 0, 0},
      {"CHEAP Pills inside", 0, 40},
      {"cheap pills, ACT NOW", 2, 60},
      {"cheap pills cheap pills act now", 2, 60},  // each phrase counts once
  };
  for (const Case& c : cases) {
    const std::string message = std::string("Subject: x\r\n\r\n") + c.body;
    const Decision d = Decide(Input(message), rules);
    EXPECT_EQ(d.verdict, c.verdict) << c.body;
    EXPECT_EQ(d.rating, c.rating) << c.body;
  }
  // The weights 40 and 20 add up to exactly 60, so this checks that reaching the threshold is
  // enough. One phrase stands in the subject, which counts like the body.
  rules.spamThreshold = 60;
  EXPECT_EQ(Decide(Input("Subject: cheap pills\r\n\r\nact now"), rules).verdict, 1u);
  // The rating is capped at 100.
  rules.phrases.push_back({"more", 1000});
  // The sum is 1000 + 40 = 1040, and only the rating is cut.
  EXPECT_EQ(Decide(Input("more cheap pills"), rules).rating, 100u);
}

TEST(Decide, AHoldPhraseHoldsOnlyAMessageThatIsNotSpam) {
  Rules rules;
  rules.phrases = {{"cheap pills", 60}};
  rules.holdPhrases = {"new sender"};
  struct Case {
    const char* body;
    std::uint32_t verdict;
    bool hold;
  } cases[] = {
      {"hello", 0, false},
      {"from a NEW SENDER", 0, true},
      {"new sender with cheap pills", 2, false},
      {"new sender XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X", 1, false},
  };
  for (const Case& c : cases) {
    const std::string message = std::string("Subject: x\r\n\r\n") + c.body;
    const Decision d = Decide(Input(message), rules);
    EXPECT_EQ(d.verdict, c.verdict) << c.body;
    EXPECT_EQ(d.hold, c.hold) << c.body;
  }
}

TEST(Decide, WhiteListsWinOverBlackListsAndContent) {
  // The GTUBE text makes the message spam by content, so a case whose item misses ends with
  // verdict 1, and a white list hit has to override that.
  const std::string spam = std::string("From: x@spam.example\r\n\r\n") + kGtube;
  struct Case {
    const char* what;
    // Index into MessageInput::lists, whose fixed order gives each list its meaning.
    std::size_t list;
    const char* item;
    std::uint32_t verdict;
  };
  // The last three items must miss: another IPv4 address, an address of the other family, and
  // "ample.org", which "lists.example.org" ends with but without a dot before it.
  const Case cases[] = {
      {"white mail from", 5, "BOUNCE@lists.example.org", 5},
      {"white header from domain", 5, "@spam.example", 5},
      {"white ip", 3, "192.0.2.0/24", 5},
      {"white phrase", 7, "gtube-standard", 5},
      {"black mail from domain", 4, "example.org", 4},
      {"black ip", 2, "192.0.2.1", 4},
      {"black dns helo", 0, "sender.example", 4},
      {"black sur url host", 1, "example.com", 4},
      {"black phrase", 6, "From:", 4},
      {"other ip", 2, "192.0.2.2", 1},
      {"other ipv6", 2, "2001:db8::1", 1},
      {"unrelated domain", 4, "ample.org", 1},
  };
  const std::string withUrl = spam + " http://www.example.com/x";
  for (const Case& c : cases) {
    MessageInput in = Input(withUrl);
    // Decide reads only the text of an item; the weight of 100 here, or 0 further down, has no
    // influence on the verdict.
    in.lists[c.list].push_back(ListItem{c.item, 100});
    const Decision d = Decide(in, Rules{});
    EXPECT_EQ(d.verdict, c.verdict) << c.what;
  }
  // The same address is on the black and the white list, so only the order of the checks in Decide
  // settles the result.
  MessageInput both = Input(spam);
  both.lists[4].push_back(ListItem{"x@spam.example", 0});
  both.lists[5].push_back(ListItem{"x@spam.example", 0});
  const Decision d = Decide(both, Rules{});
  EXPECT_EQ(d.verdict, 5u);
  EXPECT_EQ(d.rating, 0u);
  EXPECT_EQ(d.method, "white-list");
}

TEST(Matching, ItemsAndAddresses) {
  EXPECT_TRUE(EmailMatches("a@b.example", "A@B.EXAMPLE"));
  EXPECT_TRUE(EmailMatches("a@mx.b.example", "*@b.example"));
  EXPECT_FALSE(EmailMatches("a@xb.example", "b.example"));
  EXPECT_TRUE(DnsMatches("Mail.Example.com.", "example.COM"));
  EXPECT_FALSE(DnsMatches("badexample.com", "example.com"));
  // 2001:db8::1 in network byte order; the /32 items compare just its first four bytes.
  const std::uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_TRUE(IpMatches(v6, 16, "2001:db8::/32"));
  EXPECT_FALSE(IpMatches(v6, 16, "2001:db9::/32"));
  // Length 0 stands for an unknown sender address, which no item may match, even though the bytes
  // would fit.
  EXPECT_FALSE(IpMatches(v6, 0, "2001:db8::/32"));
  EXPECT_TRUE(ValidListItem(ListKind::kIp, "10.0.0.0/8"));
  EXPECT_FALSE(ValidListItem(ListKind::kIp, "10.0.0.0/33"));
  EXPECT_FALSE(ValidListItem(ListKind::kIp, "host.example"));
  EXPECT_FALSE(ValidListItem(ListKind::kEmail, ""));
  // The header name is matched in any case and the blanks around the value are dropped.
  EXPECT_EQ(FromAddress("Subject: a\r\nFROM:  plain@x.example \r\n\r\nFrom: body@x"), "plain@x.example");
  // The empty line ends the headers, so a From line in the body is not read.
  EXPECT_EQ(FromAddress("Subject: a\r\n\r\nFrom: <body@x>"), "");
  EXPECT_EQ(FindUrls("<a href=\"HTTPS://h.example/p\">x</a> (http://h2.example) http:// ftp://x"),
            (std::vector<std::string>{"HTTPS://h.example/p", "http://h2.example"}));
}

}  // namespace
}  // namespace refengine
