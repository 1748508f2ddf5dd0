/*
 * Checks the packet, the outer message that holds one of eight bodies or none. Its byte form is a
 * tag, the byte length of the body and the body; some bodies are themselves a choice or a list of
 * choices, so tags and lengths nest. The tests select a body, fill it through its accessor and
 * compare bytes, XML and JSON with worked text, then read them back whole or in two parts. Others
 * fix how Read treats short, unknown, oversized and null input, and what happens when the sink
 * refuses or memory runs out.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "cc_test_util.h"
#include "nbx_cc/packet.h"
#include "wutils/testing/test_allocator.h"

namespace {

using namespace cc_testing;
using namespace nbx;
using zep_testing::TestAllocator;

// The code -1 in its ten-byte form. It appears alone for an empty packet and also inside a body
// whose own choice is empty.
const char* const kEmptyCode = "FF FF FF FF FF FF FF FF FF 01";

// Turns the eight accessors into a bit mask, with bit k for tag k + 1. Comparing it with a single
// bit, 1u << (tag - 1), shows in one step that the right body exists and no other does.
unsigned Present(const CC_Packet& p) {
  const bool b[] = {p.request() != nullptr,   p.response() != nullptr,
                    p.notify() != nullptr,    p.request2() != nullptr,
                    p.response2() != nullptr, p.notify2() != nullptr,
                    p.reputation_request() != nullptr, p.reputation_response() != nullptr};
  unsigned bits = 0;
  for (unsigned k = 0; k < 8; ++k)
    if (b[k]) bits |= 1u << k;
  return bits;
}

// Each alternative right after Select: its tag, its name and its bytes.
struct AltCase {
  std::int32_t tag;
  const char* name;
  const char* bytes;
};

// For the first three bodies the length is the number of zero bytes that follow, for example 18
// hex for 24. The last two hold an empty choice: ten bytes for its code alone in request 7, and
// ten plus a zero list count, 0B, in response 8.
const AltCase kAlts[] = {
    {1, "request", "01 18 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    {2, "response", "02 02 00 00"},
    {3, "notify", "03 0C 00 00 00 00 00 00 00 00 00 00 00 00"},
    {4, "request2", "04 01 00"},
    {5, "response2", "05 01 00"},
    {6, "notify2", "06 01 00"},
    {7, "reputation_request", "07 0A FF FF FF FF FF FF FF FF FF 01"},
    {8, "reputation_response", "08 0B FF FF FF FF FF FF FF FF FF 01 00"},
};

TEST(Packet, EveryAlternativeUnderItsTagAndName) {
  TestAllocator t;
  for (const AltCase& c : kAlts) {
    SCOPED_TRACE(c.name);
    CC_Packet p(t.get());
    p.Select(c.tag);
    EXPECT_EQ(p.GetType(), c.tag);
    EXPECT_EQ(Present(p), 1u << (c.tag - 1));
    const std::string bytes = Encode(p);
    EXPECT_EQ(Hex(bytes), c.bytes);
    CC_Packet back(t.get());
    const DecodeResult r = back.Read(bytes.data(), bytes.size());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.count, bytes.size());
    EXPECT_EQ(Present(back), 1u << (c.tag - 1));
    const std::string xml = Xml(p);
    // A result of 0 means the XML begins with this text, so the body's element stands first inside
    // the packet.
    EXPECT_EQ(xml.find(std::string("<CC_Packet>\n    <") + c.name + ">"), 0u);
    EXPECT_NE(Json(p).find(std::string("\"") + c.name + "\":"), std::string::npos);
  }
  EXPECT_EQ(t.live(), 0u);
}

TEST(Packet, EmptyPacketIsTenBytes) {
  TestAllocator t;
  CC_Packet p(t.get());
  EXPECT_STREQ(p.TypeName(), "CC_Packet");
  EXPECT_TRUE(p.IsEmpty());
  EXPECT_EQ(Present(p), 0u);
  const std::string bytes = Encode(p);
  EXPECT_EQ(Hex(bytes), kEmptyCode);
  // The packet is given a body first, to show that reading the empty code removes it.
  p.Select(CC_Packet::kNotify);
  const DecodeResult r = p.Read(bytes.data(), bytes.size());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 10u);
  EXPECT_TRUE(p.IsEmpty());
  EXPECT_EQ(Xml(p), "<CC_Packet></CC_Packet>");
  EXPECT_EQ(Json(p), "{}");
}

TEST(Packet, ReputationRequestWorkedBytes) {
  TestAllocator t;
  CC_Packet p(t.get());
  p.Select(CC_Packet::kReputationRequest);
  p.reputation_request()->Select(CC_ReputationRequestPacket::kRequests);
  EXPECT_EQ(Hex(Encode(p)), "07 03 01 01 00");  // an empty list, written directly
  ASSERT_EQ(p.reputation_request()->p_Requests()->push_back(String(t.get(), "abc")), 0);
  // Both lengths are worked out from the inside: the list is 01 03 61 62 63, five bytes, and the
  // inner tag and length make it seven for the packet.
  EXPECT_EQ(Hex(Encode(p)), "07 07 01 05 01 03 61 62 63");

  const std::string bytes = FromHex("07 07 01 05 01 03 61 62 63");
  // A cut can fall between the outer header and the inner one, inside the list or inside the
  // string. The packet and the choice in it must each keep their own place.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    CC_Packet back(t.get());
    const DecodeResult r = ReadSplit(back, bytes, cut);
    ASSERT_EQ(r.status, 0) << cut;
    EXPECT_EQ(r.count, bytes.size());
    ASSERT_EQ(back.GetType(), 7);
    ASSERT_NE(back.reputation_request()->p_Requests(), nullptr);
    EXPECT_EQ(Text((*back.reputation_request()->p_Requests())[0]), "abc");
  }
}

TEST(Packet, ReputationAnswerWorkedBytes) {
  TestAllocator t;
  CC_Packet p(t.get());
  p.Select(CC_Packet::kReputationResponse);
  CC_ReputationResponsePackets* a = p.reputation_response();
  // Selecting is enough here: a newly created verdict alternative encodes as 1, so kSpam gives 03
  // 01 01.
  a->p_reputationVerdict.Select(ResponseAnswer::kSpam);
  ReputationResponsePart part(t.get());
  part.p_answerCode.Select(ResponseAnswer::kSpam);
  part.p_answerStrings.push_back(String(t.get(), "abc"));
  a->p_responses.push_back(part);
  // Body of 12 bytes: verdict 03 01 01, one response, its answer code 03 01 01, one string, then
  // length 03 and the letters.
  const char* const kAnswer = "08 0C 03 01 01 01 03 01 01 01 03 61 62 63";
  EXPECT_EQ(Hex(Encode(p)), kAnswer);

  const std::string bytes = FromHex(kAnswer);
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    CC_Packet back(t.get());
    const DecodeResult r = ReadSplit(back, bytes, cut);
    ASSERT_EQ(r.status, 0) << cut;
    EXPECT_EQ(r.count, bytes.size());
    ASSERT_EQ(back.GetType(), 8);
    EXPECT_EQ(back.reputation_response()->p_reputationVerdict.GetType(), 3);
    EXPECT_EQ(Encode(back), bytes);
  }
}

TEST(Packet, AnswersThatAreNotUsable) {
  TestAllocator t;
  // Code 8 with its body cut short.
  std::string bytes = FromHex("08 0C 03 01 01 01 03 01 01 01 03 61 62");
  CC_Packet p(t.get());
  DecodeResult r = p.Read(bytes.data(), bytes.size());
  // One byte is missing, so Read asks for more. The tag is set before the body is complete; the
  // status, not GetType(), tells whether the packet can be used.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(p.GetType(), 8);

  // Code 5 (response2) is read completely.
  bytes = FromHex("05 07 01 02 05 01 03 61 62 63");  // one item: blobs ["abc"]
  // Needed because the read above stopped halfway. Without it the next bytes would be taken as the
  // rest of the old body. Later reads in this test follow finished ones and need no reset.
  p.ResetReadState();
  r = p.Read(bytes.data(), bytes.size());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, bytes.size());
  EXPECT_EQ(p.GetType(), 5);
  ASSERT_EQ(p.response2()->count(), 1u);
  ASSERT_NE((*p.response2())[0].fhx2responses_as_blobs(), nullptr);
  EXPECT_EQ(Text((*(*p.response2())[0].fhx2responses_as_blobs())[0]), "abc");

  // Code 9 is skipped by its length and kept without a value.
  bytes = FromHex("09 02 AA BB");
  r = p.Read(bytes.data(), bytes.size());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 4u);
  // GetType() keeps the unknown tag while no accessor returns a value, so a type other than -1
  // does not prove that a body exists.
  EXPECT_EQ(p.GetType(), 9);
  EXPECT_EQ(Present(p), 0u);

  // A code beyond 32 bits is taken by its low 32 bits: 2^32 + 8 selects 8.
  bytes = FromHex("88 80 80 80 10 0B FF FF FF FF FF FF FF FF FF 01 00");
  // The five-byte code holds 8 in its low bits and 10 hex shifted by 28, which is 2^32. Its body
  // is the empty verdict and an empty list, 11 bytes.
  r = p.Read(bytes.data(), bytes.size());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, bytes.size());
  EXPECT_EQ(p.GetType(), 8);
  EXPECT_TRUE(p.reputation_response()->p_reputationVerdict.IsEmpty());

  // Null input is refused.
  EXPECT_EQ(p.Read(nullptr, 3).status, -1);
}

TEST(Packet, DeclaredLengthDoesNotBoundAKnownAlternative) {
  TestAllocator t;
  // The length says 9 where the request takes 7: the request completes when
  // its own content does, and the surplus is not skipped.
  const std::string bytes = FromHex("07 09 01 05 01 03 61 62 63 EE EE");
  CC_Packet p(t.get());
  const DecodeResult r = p.Read(bytes.data(), bytes.size());
  EXPECT_EQ(r.status, 0);
  // Two header bytes and the seven of the request. The two EE bytes are not counted, so a caller
  // that goes on from count finds them as the start of the next input.
  EXPECT_EQ(r.count, 9u);
  ASSERT_EQ(p.GetType(), 7);
  // The length is computed again from the content on writing; the 9 that was read is not kept.
  EXPECT_EQ(Hex(Encode(p)), "07 07 01 05 01 03 61 62 63");
}

TEST(Packet, ReputationAnswerThroughXml) {
  TestAllocator t;
  // Length 22 hex is 34: verdict 3, count 1, a first response of 16 with an 11-byte string, and a
  // second of 14 with a 9-byte string.
  const std::string bytes = FromHex(
      "08 22 01 01 01 02 03 01 01 01 0B 65 78 61 6D 70 6C 65 2E 63 6F 6D "
      "06 01 01 01 09 31 2E 32 2E 30 2E 31 39 32");
  CC_Packet p(t.get());
  ASSERT_EQ(p.Read(bytes.data(), bytes.size()).status, 0);
  const std::string xml = Xml(p);
  // Compares only the start, up to the first closing p_trusted. The rest is covered by reading the
  // XML back and comparing the bytes.
  EXPECT_EQ(xml.substr(0, xml.find("</p_trusted>")),
            "<CC_Packet>\n    <reputation_response>\n        <p_reputationVerdict>\n"
            "            <p_trusted>1");
  CC_Packet back(t.get());
  const DecodeResult r = back.ReadXml(xml.data(), xml.size(), 0, nullptr);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, xml.size());
  EXPECT_EQ(Encode(back), bytes);
}

TEST(Packet, ReusedForTheNextMessage) {
  TestAllocator t;
  CC_Packet p(t.get());
  const std::string first = FromHex("07 07 01 05 01 03 61 62 63");
  const std::string second = FromHex("08 0C 03 01 01 01 03 01 01 01 03 61 62 63");
  ASSERT_EQ(p.Read(first.data(), first.size()).status, 0);
  EXPECT_EQ(p.GetType(), 7);
  // No reset is needed between two complete messages. The first body is gone afterwards, so a
  // pointer taken from an accessor has to be fetched again after each Read.
  ASSERT_EQ(p.Read(second.data(), second.size()).status, 0);
  EXPECT_EQ(p.GetType(), 8);
  EXPECT_EQ(p.reputation_request(), nullptr);
}

// Names such as request and request2 differ only at the end, so the whole element name has to be
// compared. The empty bodies also show that an element without content is accepted.
TEST(Packet, XmlSelectsByWholeName) {
  TestAllocator t;
  struct Case {
    std::int32_t tag;
    const char* xml;
  } cases[] = {
      {4, "<CC_Packet>\n    <request2></request2>\n</CC_Packet>"},
      {5, "<CC_Packet>\n    <response2></response2>\n</CC_Packet>"},
      {6, "<CC_Packet>\n    <notify2></notify2>\n</CC_Packet>"},
      {7, "<CC_Packet>\n    <reputation_request></reputation_request>\n</CC_Packet>"},
      {8,
       "<CC_Packet>\n    <reputation_response>\n        <p_reputationVerdict>"
       "</p_reputationVerdict>\n        <p_responses></p_responses>\n    </reputation_response>\n"
       "</CC_Packet>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    CC_Packet p(t.get());
    const DecodeResult r = p.ReadXml(c.xml, std::strlen(c.xml), 0, nullptr);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.count, std::strlen(c.xml));
    EXPECT_EQ(p.GetType(), c.tag);
    EXPECT_EQ(Xml(p), c.xml);
  }
  // The first-generation bodies hold maps (and a digest), which cannot be read
  // from XML: selecting them by name still happens, the read then fails.
  CC_Packet p(t.get());
  // The same packet goes through three failed reads without a reset, and each one still starts at
  // the beginning and selects its own tag.
  for (std::int32_t tag : {1, 2, 3}) {
    CC_Packet written(t.get());
    written.Select(tag);
    const std::string xml = Xml(written);
    EXPECT_EQ(p.ReadXml(xml.data(), xml.size(), 0, nullptr).status, -1);
    EXPECT_EQ(p.GetType(), tag);
  }
  // The name requests only begins like a known one. It selects nothing, the read still succeeds,
  // and the packet loses the tag left by the last failed read.
  const char* const other = "<CC_Packet>\n    <requests>1</requests>\n</CC_Packet>";
  EXPECT_EQ(p.ReadXml(other, std::strlen(other), 0, nullptr).status, 0);
  EXPECT_TRUE(p.IsEmpty());
}

TEST(Packet, SecondGenerationListsThroughXml) {
  TestAllocator t;
  CC_Packet p(t.get());
  p.Select(CC_Packet::kNotify2);
  CC_Notify2Item item(t.get());
  item.Select(CC_Notify2Item::kApplicationVersionBuild);
  *item.application_version_build() = 1234;
  p.notify2()->push_back(item);
  // The list took its own copy of the item, so selecting another alternative here leaves the first
  // element at 1234.
  item.Select(CC_Notify2Item::kRate);
  *item.rate() = -9;
  p.notify2()->push_back(item);
  const std::string xml = Xml(p);
  EXPECT_EQ(xml,
            "<CC_Packet>"
            "\n    <notify2>"
            "\n        <CC_Notify2Item>"
            "\n            <application_version_build>1234</application_version_build>"
            "\n        </CC_Notify2Item>"
            "\n        <CC_Notify2Item>"
            "\n            <rate>-9</rate>"
            "\n        </CC_Notify2Item>"
            "\n    </notify2>"
            "\n</CC_Packet>");
  CC_Packet back(t.get());
  const DecodeResult r = back.ReadXml(xml.data(), xml.size(), 0, nullptr);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, xml.size());
  const std::string bytes = Encode(p);
  // The body is 17 bytes: count 2, four for the build number and twelve for the rate. 1234 = 9 *
  // 128 + 82, so it is written as D2 09; -9 has 77 hex as its low seven bits, hence F7.
  EXPECT_EQ(Hex(bytes), "06 11 02 09 02 D2 09 05 0A F7 FF FF FF FF FF FF FF FF 01");
  EXPECT_EQ(Encode(back), bytes);
}

TEST(Packet, CopyIsDeep) {
  TestAllocator t;
  {
    CC_Packet p(t.get());
    p.Select(CC_Packet::kReputationRequest);
    p.reputation_request()->Select(CC_ReputationRequestPacket::kRequests);
    p.reputation_request()->p_Requests()->push_back(String(t.get(), "a"));
    // Copying must reach through two choices into the list, or the push on the copy would also
    // lengthen the list of p.
    CC_Packet copy(p);
    copy.reputation_request()->p_Requests()->push_back(String(t.get(), "b"));
    EXPECT_EQ(p.reputation_request()->p_Requests()->count(), 1u);
    EXPECT_EQ(copy.reputation_request()->p_Requests()->count(), 2u);
    // Assignment replaces a body that p already owns; the checks after the scope show that the old
    // one is freed once and nothing is left over.
    p = copy;
    EXPECT_EQ(p.reputation_request()->p_Requests()->count(), 2u);
  }
  EXPECT_EQ(t.live(), 0u);
  EXPECT_EQ(t.bad_frees(), 0u);
}

TEST(Packet, RefusingSinkAndMemoryFailures) {
  TestAllocator t;
  CC_Packet p(t.get());
  p.Select(CC_Packet::kReputationRequest);
  p.reputation_request()->Select(CC_ReputationRequestPacket::kRequests);
  p.reputation_request()->p_Requests()->push_back(String(t.get(), "abc"));
  EncodeResult w = p.Write(&RefuseSink, nullptr);
  // When the sink refuses, Write reports -1 and a count of 0.
  EXPECT_EQ(w.status, -1);
  EXPECT_EQ(w.count, 0u);

  const std::string bytes = FromHex("08 0C 03 01 01 01 03 01 01 01 03 61 62 63");
  // Moves the failure point from 1 to 15 with a new packet each time, so that memory runs out at
  // different stages of decoding a nested answer.
  for (std::size_t n = 1; n < 16; ++n) {
    t.Reset();
    t.FailAt(n);
    CC_Packet q(t.get());
    try {
      const DecodeResult r = q.Read(bytes.data(), bytes.size());
      // Here the failure point was not reached, so the read has to succeed as usual.
      if (t.failures() == 0) {
        EXPECT_EQ(r.status, 0);
      }
    } catch (const ZEPErrorException& e) {
      // A failed allocation reaches the caller of Read as an exception and not as a status, so
      // code that checks only the status has to be ready to catch it.
      EXPECT_EQ(e.code(), ZEP_ERROR_NO_MEMORY);
    }
  }
  t.Reset();
  p.ResetReadState();
  EXPECT_EQ(t.live(), 0u);
  EXPECT_EQ(t.bad_frees(), 0u);
}

}  // namespace
