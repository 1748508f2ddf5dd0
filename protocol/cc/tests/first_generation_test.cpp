/*
 * Pins the exact binary, XML and JSON forms of the three first-generation bodies, and checks
 * resumable reading and deep copying. FillNotify and FillRequest build populated objects that
 * several tests share, so changing a value there also changes the expected bytes, offsets and text
 * elsewhere. Most round trips encode an object, read the bytes into a fresh one and encode again,
 * so comparing two strings covers all the members at once. Each test has its own allocator,
 * declared before the objects that use it so that it is destroyed after them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cc_test_util.h"
#include "nbx_cc/first_generation.h"
#include "wutils/testing/test_allocator.h"

namespace {

using namespace cc_testing;
using namespace nbx;
using zep_testing::TestAllocator;

TEST(FirstGeneration, EmptyBodies) {
  TestAllocator t;
  CC_Notify notify(t.get());
  EXPECT_STREQ(notify.TypeName(), "CC_Notify");
  // One zero byte for each of the twelve members: a zero integer, an empty string and an empty
  // list or map all encode as 00.
  EXPECT_EQ(Hex(Encode(notify)), "00 00 00 00 00 00 00 00 00 00 00 00");
  notify.rate = -1;
  const std::string with_rate = Encode(notify);
  // A negative integer is written as its 64-bit two's complement varint, ten bytes long, so 12 - 1
  // + 10 = 21.
  EXPECT_EQ(with_rate.size(), 21u);
  EXPECT_EQ(Hex(with_rate),
            "00 00 00 00 FF FF FF FF FF FF FF FF FF 01 00 00 00 00 00 00 00");

  CC_Response response(t.get());
  EXPECT_STREQ(response.TypeName(), "CC_Response");
  EXPECT_EQ(Hex(Encode(response)), "00 00");

  CC_Request request(t.get());
  EXPECT_STREQ(request.TypeName(), "CC_Request");
  const std::string req = Encode(request);
  // Eight one-byte members plus a 16-byte digest, which is written in full with no length before
  // it.
  EXPECT_EQ(req.size(), 24u);
  EXPECT_EQ(Hex(req),
            "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");

  for (const std::string* bytes : {&req}) {
    CC_Request back(t.get());
    const DecodeResult r = back.Read(bytes->data(), bytes->size());
    EXPECT_EQ(r.status, 0);
    // The count must cover the whole input, which shows that the read stopped neither early nor
    // late.
    EXPECT_EQ(r.count, 24u);
  }
}

// Uses a different value for nearly every member, so that swapped fields show up in the encoded
// bytes. The whole encoding is 47 bytes, and the cut in NotifyCutInsideTheSystemName relies on the
// sizes chosen here.
void FillNotify(CC_Notify& n, ZEPAllocator* a) {
  // Needs four varint bytes: the low seven bits are 7F, giving FF with the continuation bit, then
  // come 80 80 and a final 08.
  n.sender_ip.push_back(0x0100007F);
  n.b_sender_ip.push_back(1);
  // The largest unsigned value and the negative rate below each fill the ten-byte maximum of a
  // 64-bit varint.
  n.status = UINT64_MAX;
  n.method = 2;
  n.rate = -5;
  n.application_id = 3;
  n.application_version_maj = 4;
  n.application_version_min = 5;
  n.application_version_build = 6;
  n.system_os.Assign("linux");
  CC_ExecutedRule rule(a);
  rule.rule_id.Assign("R");
  rule.weight_added = 7;
  n.rules.push_back(rule);
  n.lua_notify_strings.Set(String(a, "k"), String(a, "v"));
}

TEST(FirstGeneration, NotifyMembersInOrder) {
  TestAllocator t;
  CC_Notify n(t.get());
  FillNotify(n, t.get());
  const std::string bytes = Encode(n);
  // Lists and maps start with an element count and strings with a byte length. The rules line
  // therefore reads as one rule, a one-letter id, the letter R and weight 7, with no length around
  // the rule itself.
  EXPECT_EQ(Hex(bytes),
            "01 FF 80 80 08 "                                     // sender_ip
            "01 01 "                                              // b_sender_ip
            "FF FF FF FF FF FF FF FF FF 01 "                      // status
            "02 "                                                 // method
            "FB FF FF FF FF FF FF FF FF 01 "                      // rate -5
            "03 04 05 06 "                                        // application id, versions
            "05 6C 69 6E 75 78 "                                  // system_os
            "01 01 52 07 "                                        // rules
            "01 01 6B 01 76");                                    // lua_notify_strings
  CC_Notify back(t.get());
  const DecodeResult r = back.Read(bytes.data(), bytes.size());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, bytes.size());
  EXPECT_EQ(back.rate, -5);
  EXPECT_EQ(back.status, UINT64_MAX);
  EXPECT_EQ(Encode(back), bytes);
}

TEST(FirstGeneration, NotifyCutInsideTheSystemName) {
  TestAllocator t;
  CC_Notify n(t.get());
  FillNotify(n, t.get());
  const std::string bytes = Encode(n);
  // The first nine members take 32 bytes; the name's length and two letters follow.
  const std::size_t cut = 32 + 3;
  CC_Notify back(t.get());
  DecodeResult r = back.Read(bytes.data(), cut);
  // Status 1 means that more input is needed, not that reading failed. All 35 bytes are consumed
  // and the partial name stays in the object, so the caller must not send them again.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.count, cut);
  EXPECT_EQ(back.read_state().phase, 9);
  // The same object has to continue, since it holds the read position; the remaining 12 bytes
  // complete the name, the rules and the map.
  r = back.Read(bytes.data() + cut, bytes.size() - cut);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, bytes.size() - cut);
  EXPECT_EQ(Text(back.system_os), "linux");
  EXPECT_EQ(Encode(back), bytes);
  // Small pieces also split the ten-byte varints, and a piece of one byte stops after each byte of
  // the encoding.
  for (std::size_t piece = 1; piece < 8; ++piece) {
    CC_Notify p(t.get());
    EXPECT_EQ(ReadInPieces(p, bytes, piece).status, 0);
    EXPECT_EQ(Encode(p), bytes);
  }
}

// Fills each member except b_sender_ip, which stays empty so that its lone 00 is tested between
// populated neighbours.
void FillRequest(CC_Request& q, ZEPAllocator* a) {
  q.sender_ip.push_back(10);
  // Runs from F0 to FF, so the sum fits a byte and a misplaced digest byte is easy to spot.
  for (int i = 0; i < 16; ++i) q.sender_email_md5.bytes[i] = static_cast<std::uint8_t>(0xF0 + i);
  q.urls.push_back(String(a, "u"));
  CC_TRVSignature sig(a);
  sig.type = 1;
  sig.signature.push_back(5);
  // 300 takes two varint bytes, AC 02: the low seven bits, 2C, with the continuation bit set, then
  // 2.
  sig.signature.push_back(300);
  q.trv_signatures.push_back(sig);
  q.categories.Assign("c");
  q.attachments_names_md5_summs.push_back(RAW_MD5Signature{});
  // An empty request still counts as an element, so the list encodes as 01 00 rather than 00.
  q.fhx2requests.push_back(CC_FHX2Request(a));
  q.lua_strings.Set(String(a, "x"), String(a, "y"));
}

TEST(FirstGeneration, RequestMembersInOrder) {
  TestAllocator t;
  CC_Request q(t.get());
  FillRequest(q, t.get());
  const std::string bytes = Encode(q);
  EXPECT_EQ(Hex(bytes),
            "01 0A "                                              // sender_ip
            "00 "                                                 // b_sender_ip
            "F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF "    // sender_email_md5
            "01 01 75 "                                           // urls
            "01 01 02 05 AC 02 "                                  // trv_signatures
            "01 63 "                                              // categories
            "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 " // attachment digests
            "01 00 "                                              // fhx2requests
            "01 01 78 01 79");                                    // lua_strings
  // Tries each split of the 54 bytes, including an empty first part at 0 and an empty second part
  // at 54.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    CC_Request back(t.get());
    const DecodeResult r = ReadSplit(back, bytes, cut);
    ASSERT_EQ(r.status, 0) << cut;
    EXPECT_EQ(r.count, bytes.size());
    EXPECT_EQ(Encode(back), bytes);
  }
}

TEST(FirstGeneration, ResponseMembersInOrder) {
  TestAllocator t;
  CC_Response r(t.get());
  // Keys are set as b then a, yet the expected bytes hold a first: the map encodes in key order,
  // not insertion order.
  r.answer_strings.Set(String(t.get(), "b"), String(t.get(), "2"));
  r.answer_strings.Set(String(t.get(), "a"), String(t.get(), "1"));
  CC_FHX2Response fr(t.get());
  fr.status = 1;
  r.fhx2responses.push_back(fr);
  const std::string bytes = Encode(r);
  // The first nine bytes are the map; the rest is one response with two empty lists, status 1 and
  // sh_ver 0.
  EXPECT_EQ(Hex(bytes), "02 01 61 01 31 01 62 01 32 01 00 00 01 00");
  CC_Response back(t.get());
  EXPECT_EQ(back.Read(bytes.data(), bytes.size()).status, 0);
  EXPECT_EQ(Encode(back), bytes);
}

TEST(FirstGeneration, TextForms) {
  TestAllocator t;
  CC_Notify n(t.get());
  n.rate = -2;
  n.system_os.Assign("os");
  // Compares the text exactly, so indentation, element order and the empty elements for unset
  // members are all part of the format under test.
  EXPECT_EQ(Xml(n),
            "<CC_Notify>"
            "\n    <sender_ip></sender_ip>"
            "\n    <b_sender_ip></b_sender_ip>"
            "\n    <status>0</status>"
            "\n    <method>0</method>"
            "\n    <rate>-2</rate>"
            "\n    <application_id>0</application_id>"
            "\n    <application_version_maj>0</application_version_maj>"
            "\n    <application_version_min>0</application_version_min>"
            "\n    <application_version_build>0</application_version_build>"
            "\n    <system_os>os</system_os>"
            "\n    <rules></rules>"
            "\n    <lua_notify_strings></lua_notify_strings>"
            "\n</CC_Notify>");
  EXPECT_EQ(Json(n),
            "{"
            "\n    \"sender_ip\":{},"
            "\n    \"b_sender_ip\":{},"
            "\n    \"status\":0,"
            "\n    \"method\":0,"
            "\n    \"rate\":-2,"
            "\n    \"application_id\":0,"
            "\n    \"application_version_maj\":0,"
            "\n    \"application_version_min\":0,"
            "\n    \"application_version_build\":0,"
            "\n    \"system_os\":\"os\","
            "\n    \"rules\":{},"
            "\n    \"lua_notify_strings\":{},"
            "\n}");

  CC_Request q(t.get());
  const std::string qx = Xml(q);
  EXPECT_EQ(qx,
            "<CC_Request>"
            "\n    <sender_ip></sender_ip>"
            "\n    <b_sender_ip></b_sender_ip>"
            "\n    <sender_email_md5>&#x00;&#x00;&#x00;&#x00;&#x00;&#x00;&#x00;&#x00;&#x00;&#x00;"
            "&#x00;&#x00;&#x00;&#x00;&#x00;&#x00;</sender_email_md5>"
            "\n    <urls></urls>"
            "\n    <trv_signatures></trv_signatures>"
            "\n    <categories></categories>"
            "\n    <attachments_names_md5_summs></attachments_names_md5_summs>"
            "\n    <fhx2requests></fhx2requests>"
            "\n    <lua_strings></lua_strings>"
            "\n</CC_Request>");
  // The digest has no JSON form, so a fixed marker string stands in its place and its bytes cannot
  // be recovered from that text.
  EXPECT_NE(Json(q).find("\n    \"sender_email_md5\":\"notsupported\","), std::string::npos);
  CC_Request qback(t.get());
  // The digest can be written as XML but not read back, so even the writer's own output for an
  // empty request is refused.
  EXPECT_EQ(qback.ReadXml(qx.data(), qx.size(), 0, nullptr).status, -1);

  CC_Response r(t.get());
  // The third argument replaces the class name as the outer element. In JSON it adds a key before
  // the brace, which the unnamed call above does not print.
  EXPECT_EQ(Xml(r, 0, "response"),
            "<response>\n    <answer_strings></answer_strings>\n    <fhx2responses></fhx2responses>"
            "\n</response>");
  EXPECT_EQ(Json(r, 0, "response"),
            "\"response\":{\n    \"answer_strings\":{},\n    \"fhx2responses\":{},\n}");
}

TEST(FirstGeneration, CopiesAreDeep) {
  TestAllocator t;
  {
    CC_Request q(t.get());
    FillRequest(q, t.get());
    const std::string before = Encode(q);
    CC_Request copy(q);
    EXPECT_EQ(Encode(copy), before);
    // These edits reach a string inside a list, an inline array and a list nested in a list
    // element, so a copy sharing storage at any of these depths would change the source's
    // encoding.
    copy.urls[0].Assign("changed");
    copy.sender_email_md5.bytes[0] = 0;
    copy.trv_signatures[0].signature.push_back(1);
    EXPECT_EQ(Encode(q), before);

    CC_Notify n(t.get());
    FillNotify(n, t.get());
    CC_Notify ncopy(n);
    ncopy.rules[0].rule_id.Assign("S");
    EXPECT_EQ(Text(n.rules[0].rule_id), "R");
  }
  // Nothing may stay allocated and no bad free may be recorded, which would reveal a copy that
  // leaked or released storage belonging to its source.
  EXPECT_EQ(t.live(), 0u);
  EXPECT_EQ(t.bad_frees(), 0u);
}

}  // namespace
