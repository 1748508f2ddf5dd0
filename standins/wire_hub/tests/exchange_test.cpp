// The stand-in's side of the exchange: which requests it reads, the answer
// bytes it writes, the overall verdict, the broken shapes and the switches.
#include <gtest/gtest.h>

#include <nbx_cc/packet.h>
#include <wutils/allocator.h>
#include <zep_testing/hex_bytes.h>

#include "exchange.h"
#include "switches.h"

namespace wire_hub {
namespace {

std::vector<std::uint8_t> Bytes(const std::string& hex) { return zep_testing::SpacedHexBytes(hex); }

std::string Hex(const yra::vector_t<std::uint8_t>& v) { return zep_testing::SpacedHex(v); }

std::optional<std::vector<std::string>> Read(const std::string& hex) {
  const std::vector<std::uint8_t> bytes = Bytes(hex);
  return ReadRequest(bytes.data(), bytes.data() + bytes.size());
}

TEST(FacadeExchange, ReadsOnlyWholePrefixedReputationRequests) {
  EXPECT_EQ(Read("01 00 00 FF 07 0D 01 0B 01 09 31 2E 32 2E 30 2E 31 39 32"),
            (std::vector<std::string>{"1.2.0.192"}));
  EXPECT_EQ(Read("01 00 00 FF 07 08 01 06 03 01 61 01 61 00"), (std::vector<std::string>{"a", "a", ""}));
  for (const char* refused : {
           "",                                                            // nothing
           "01 00 00 FF",                                                 // the prefix alone
           "01 00 00 FE 07 07 01 05 01 03 61 62 63",                      // another prefix
           "07 07 01 05 01 03 61 62 63",                                  // no prefix
           "01 00 00 FF 07 07 01 05 01 03 61 62",                         // cut short
           "01 00 00 FF 07 07 01 05 01 03 61 62 63 00",                   // a byte after the packet
           "01 00 00 FF 08 04 03 01 01 00",                               // an answer
           "01 00 00 FF 07 01 02",                                        // no query list
           "01 00 00 FF 07 0A 01 08 01 FF FF FF FF FF FF FF FF FF 01",    // an impossible length
       }) {
    EXPECT_EQ(Read(refused), std::nullopt) << refused;
  }
  EXPECT_EQ(ReadRequest(nullptr, nullptr), std::nullopt);
}

TEST(FacadeExchange, OverallVerdictByItsOrder) {
  struct Case {
    std::vector<AnswerCode> parts;
    AnswerCode overall;
  } cases[] = {
      {{}, kAnswerNotDetected},
      {{kAnswerNotDetected, kAnswerNotDetected}, kAnswerNotDetected},
      {{kAnswerNotDetected, kAnswerTrusted}, kAnswerTrusted},
      {{kAnswerTrusted, kAnswerNone}, kAnswerNone},
      {{kAnswerNone, kAnswerServerTimeout}, kAnswerServerTimeout},
      {{kAnswerServerTimeout, kAnswerServerError}, kAnswerServerError},
      {{kAnswerServerError, kAnswerProbableSpam, kAnswerTrusted}, kAnswerProbableSpam},
      {{kAnswerTrusted, kAnswerProbableSpam, kAnswerSpam}, kAnswerSpam},
  };
  for (const Case& c : cases) EXPECT_EQ(OverallAnswer(c.parts), c.overall);
}

TEST(FacadeExchange, OneAnswerPartPerQuery) {
  yra::vector_t<std::uint8_t> out;
  WriteAnswer({"1.2.0.192"}, {kAnswerSpam}, &out);
  EXPECT_EQ(Hex(out), "08 12 03 01 01 01 03 01 01 01 09 31 2E 32 2E 30 2E 31 39 32");
  out.clear();
  WriteAnswer({"abc", "def"}, {kAnswerTrusted, kAnswerNotDetected}, &out);
  EXPECT_EQ(Hex(out), "08 14 01 01 01 02 01 01 01 01 03 61 62 63 06 01 01 01 03 64 65 66");
}

TEST(FacadeExchange, BrokenShapesBreakAsNamed) {
  const std::vector<std::uint8_t> request = Bytes("01 00 00 FF 07 07 01 05 01 03 61 62 63");
  yra::vector_t<std::uint8_t> answer;
  WriteAnswer({"abc"}, {kAnswerSpam}, &answer);
  struct Case {
    AnswerShape shape;
    std::int32_t status;  // of one packet read over the bytes (2: no bytes)
    std::int32_t type;
  } cases[] = {
      {AnswerShape::kNormal, 0, 8},
      {AnswerShape::kEmpty, 2, -1},
      {AnswerShape::kUndecodable, -1, 8},
      {AnswerShape::kCut, 1, 8},
      {AnswerShape::kWrongAlternative, 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.shape));
    yra::vector_t<std::uint8_t> out;
    WriteBrokenAnswer(c.shape, request.data(), request.data() + request.size(), answer, &out);
    if (c.status == 2) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    nbx::CC_Packet packet(zep_get_allocator());
    EXPECT_EQ(packet.Read(out.data(), out.size()).status, c.status);
    EXPECT_EQ(packet.GetType(), c.type);
  }
}

TEST(FacadeSwitches, ParsedFromPairs) {
  const Switches none = ParseSwitches("");
  EXPECT_EQ(none.delayMs, 0u);
  EXPECT_FALSE(none.waitOutTimeout);
  EXPECT_FALSE(none.fail);
  EXPECT_EQ(none.shape, AnswerShape::kNormal);
  EXPECT_TRUE(none.log.empty());

  const Switches all =
      ParseSwitches(" delay-ms = 25 ; timeout=1;fail=0x80000221;answer=cut; log=/tmp/x y.log ;unknown=3;junk");
  EXPECT_EQ(all.delayMs, 25u);
  EXPECT_TRUE(all.waitOutTimeout);
  EXPECT_EQ(all.fail, static_cast<std::int32_t>(0x80000221));
  EXPECT_EQ(all.shape, AnswerShape::kCut);
  EXPECT_EQ(all.log, "/tmp/x y.log");

  EXPECT_EQ(ParseSwitches("fail=A1210005").fail, static_cast<std::int32_t>(0xA1210005));
  EXPECT_FALSE(ParseSwitches("fail=zz").fail);
  EXPECT_EQ(ParseSwitches("delay-ms=-5").delayMs, 0u);
  EXPECT_EQ(ParseSwitches("answer=undecodable").shape, AnswerShape::kUndecodable);
  EXPECT_EQ(ParseSwitches("answer=wrong-alternative").shape, AnswerShape::kWrongAlternative);
  EXPECT_EQ(ParseSwitches("answer=empty").shape, AnswerShape::kEmpty);
  EXPECT_EQ(ParseSwitches("answer=other").shape, AnswerShape::kNormal);
  EXPECT_EQ(ParseSwitches("fail-stop=8000004B").failStop, static_cast<std::int32_t>(0x8000004B));
  EXPECT_EQ(ParseSwitches("refuse-iid=FE614BF3, 0x6CA99C2C,zz").refuseIids,
            (std::vector<std::uint32_t>{0xFE614BF3u, 0x6CA99C2Cu}));
}

}  // namespace
}  // namespace wire_hub
