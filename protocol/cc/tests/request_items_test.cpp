/*
 * Checks the request and response items, choices whose tag selects one of eleven or three
 * alternatives, in binary, XML and JSON. Tables drive the checks that hold for each tag, and
 * worked examples then fix the exact bytes of filled items, alone, nested and in a list. Select
 * comes first in building an item: it creates the alternative that the matching accessor then
 * returns, and it drops what was held before. Split reads, unknown tags, unreadable XML and failed
 * allocations cover the limits, with the TestAllocator counters as the final check on ownership.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "cc_test_util.h"
#include "nbx_cc/request_items.h"
#include "wutils/testing/test_allocator.h"

namespace {

using namespace cc_testing;
using namespace nbx;
using zep_testing::TestAllocator;

// An item with nothing selected is written as the code -1 alone: ten bytes, with no length after
// them.
const char* const kEmptyCode = "FF FF FF FF FF FF FF FF FF 01";

// Which accessors of a request item answer (bit k-1 for tag k).
unsigned Present(const CC_Request2Item& i) {
  // The order here must follow the tags, since the position in the array becomes the bit number.
  // With urls selected, tag 4, only p[3] is true and the result is 8. Gathering all accessors in
  // one number lets a single comparison prove that one answers and the others do not.
  const bool p[] = {i.sender_ip() != nullptr,
                    i.b_sender_ip() != nullptr,
                    i.sender_email_md5() != nullptr,
                    i.urls() != nullptr,
                    i.trv_signatures() != nullptr,
                    i.categories() != nullptr,
                    i.attachments_names_md5_summs() != nullptr,
                    i.fhx2requests() != nullptr,
                    i.lua_strings() != nullptr,
                    i.fhx2protocol_version() != nullptr,
                    i.fhx2requests_as_blobs() != nullptr};
  unsigned bits = 0;
  for (unsigned k = 0; k < 11; ++k)
    if (p[k]) bits |= 1u << k;
  return bits;
}

// Tags 1, 2 and 3 give the bits 1, 2 and 4; an item that is empty or has an unknown tag gives 0.
unsigned Present(const CC_Response2Item& i) {
  return (i.answer_strings() != nullptr ? 1u : 0u) | (i.fhx2responses_as_blobs() != nullptr ? 2u : 0u) |
         (i.reputation_responses() != nullptr ? 4u : 0u);
}

struct AltCase {
  std::int32_t tag;
  const char* name;
  const char* empty_bytes;
};

// Each form is tag, body length, body. Most bodies are one zero byte: an empty list, an empty
// string or the number 0. The digest has a fixed size and no count, so even when fresh it takes
// its full 16 zero bytes, hence the length 10 in hex.
const AltCase kRequestAlts[] = {
    {1, "sender_ip", "01 01 00"},
    {2, "b_sender_ip", "02 01 00"},
    {3, "sender_email_md5", "03 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    {4, "urls", "04 01 00"},
    {5, "trv_signatures", "05 01 00"},
    {6, "categories", "06 01 00"},
    {7, "attachments_names_md5_summs", "07 01 00"},
    {8, "fhx2requests", "08 01 00"},
    {9, "lua_strings", "09 01 00"},
    {10, "fhx2protocol_version", "0A 01 00"},
    {11, "fhx2requests_as_blobs", "0B 01 00"},
};

// The third body is a record, which is never zero bytes long: an empty verdict takes ten bytes and
// an empty list one, so the length is 0B, eleven.
const AltCase kResponseAlts[] = {
    {1, "answer_strings", "01 01 00"},
    {2, "fhx2responses_as_blobs", "02 01 00"},
    {3, "reputation_responses", "03 0B FF FF FF FF FF FF FF FF FF 01 00"},
};

// Selecting alone must yield a complete, writable item. The check on the item read back matters
// for the empty bodies, where the tag is all that tells one alternative from another.
TEST(Request2Item, EveryAlternativeIsCreatedEmptyUnderItsTag) {
  TestAllocator t;
  for (const AltCase& c : kRequestAlts) {
    SCOPED_TRACE(c.name);
    CC_Request2Item item(t.get());
    item.Select(c.tag);
    EXPECT_EQ(Present(item), 1u << (c.tag - 1));
    const std::string bytes = Encode(item);
    EXPECT_EQ(Hex(bytes), c.empty_bytes);
    CC_Request2Item back(t.get());
    const DecodeResult r = back.Read(bytes.data(), bytes.size());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.count, bytes.size());
    EXPECT_EQ(Present(back), 1u << (c.tag - 1));
    // The alternative's name in the text forms.
    EXPECT_NE(Xml(item).find(std::string("<") + c.name + ">"), std::string::npos);
    // The quote in front and the colon behind make the search match a whole key, so fhx2requests
    // is not found inside fhx2requests_as_blobs.
    EXPECT_NE(Json(item).find(std::string("\"") + c.name + "\":"), std::string::npos);
  }
  EXPECT_EQ(t.live(), 0u);
}

TEST(Response2Item, EveryAlternativeIsCreatedEmptyUnderItsTag) {
  TestAllocator t;
  for (const AltCase& c : kResponseAlts) {
    SCOPED_TRACE(c.name);
    CC_Response2Item item(t.get());
    item.Select(c.tag);
    EXPECT_EQ(Present(item), 1u << (c.tag - 1));
    const std::string bytes = Encode(item);
    EXPECT_EQ(Hex(bytes), c.empty_bytes);
    CC_Response2Item back(t.get());
    const DecodeResult r = back.Read(bytes.data(), bytes.size());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.count, bytes.size());
    EXPECT_EQ(Present(back), 1u << (c.tag - 1));
    EXPECT_NE(Xml(item).find(std::string("<") + c.name + ">"), std::string::npos);
  }
  EXPECT_EQ(t.live(), 0u);
}

// Follows one item through three states: empty, a version number, then a list of addresses. The
// second Select must leave nothing of the version behind in the bytes.
TEST(Request2Item, WorkedBytes) {
  TestAllocator t;
  CC_Request2Item item(t.get());
  EXPECT_STREQ(item.TypeName(), "CC_Request2Item");
  EXPECT_EQ(Hex(Encode(item)), kEmptyCode);

  item.Select(CC_Request2Item::kFhx2ProtocolVersion);
  *item.fhx2protocol_version() = 2;
  EXPECT_EQ(Hex(Encode(item)), "0A 01 02");

  item.Select(CC_Request2Item::kSenderIp);
  // 300 is 2 * 128 + 44, so as a varint it is AC, which is 44 with the continuation bit, and then
  // 02. With the count 01 in front the body is three bytes long.
  item.sender_ip()->push_back(300);
  EXPECT_EQ(Hex(Encode(item)), "01 03 01 AC 02");

  struct Case {
    const char* bytes;
    std::int32_t tag;
  } cases[] = {{"0A 01 02", 10}, {"01 03 01 AC 02", 1}, {kEmptyCode, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string bytes = FromHex(c.bytes);
    CC_Request2Item back(t.get());
    const DecodeResult r = back.Read(bytes.data(), bytes.size());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.count, bytes.size());
    EXPECT_EQ(back.GetType(), c.tag);
    EXPECT_EQ(Hex(Encode(back)), c.bytes);
  }
}

// Selecting the tag that is already held is not a no-op: the list is made anew and the old url is
// gone. The accessor is called again afterwards instead of keeping the earlier pointer.
TEST(Request2Item, SelectingAgainDiscardsTheContent) {
  TestAllocator t;
  CC_Request2Item item(t.get());
  item.Select(CC_Request2Item::kUrls);
  item.urls()->push_back(String(t.get(), "http://a"));
  item.Select(CC_Request2Item::kUrls);
  ASSERT_NE(item.urls(), nullptr);
  EXPECT_EQ(item.urls()->count(), 0u);
}

// Select takes a tag it has no alternative for and keeps it, but creates no content. Writing still
// adds a zero length, because a reader expects a length after any code other than -1.
TEST(Request2Item, TagsOutsideTheTableHoldNothing) {
  TestAllocator t;
  CC_Request2Item item(t.get());
  item.Select(12);
  EXPECT_EQ(item.GetType(), 12);
  EXPECT_EQ(Present(item), 0u);
  EXPECT_EQ(Hex(Encode(item)), "0C 00");  // the code and an empty body
  CC_Response2Item response(t.get());
  response.Select(4);
  EXPECT_EQ(Present(response), 0u);
  EXPECT_EQ(Hex(Encode(response)), "04 00");

  // Tag 12 with three bytes of body, followed by the start of something else. Reading past the
  // body would swallow the first byte of the next item in a list.
  const std::string bytes = FromHex("0C 03 AA BB CC 0A");
  CC_Request2Item back(t.get());
  const DecodeResult r = back.Read(bytes.data(), bytes.size());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 5u);  // the byte after the body is not taken
  EXPECT_EQ(back.GetType(), 12);
  EXPECT_EQ(Present(back), 0u);
}

// The digest differs from the other alternatives in three ways: JSON writes a fixed word in its
// place, XML can be written but not read, and the binary reader takes its 16 bytes only as a
// whole.
TEST(Request2Item, SenderDigest) {
  TestAllocator t;
  CC_Request2Item item(t.get());
  item.Select(CC_Request2Item::kSenderEmailMd5);
  for (int i = 0; i < 16; ++i) item.sender_email_md5()->bytes[i] = static_cast<std::uint8_t>(i);
  const std::string bytes = Encode(item);
  EXPECT_EQ(Hex(bytes), "03 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
  EXPECT_EQ(Json(item), "{\n    \"sender_email_md5\":\"notsupported\"\n}");
  const std::string xml = Xml(item);
  // Bytes below 32 become character references, except tab, line feed and carriage return, which
  // stand in the text as they are.
  EXPECT_EQ(xml,
            "<CC_Request2Item>\n    <sender_email_md5>&#x00;&#x01;&#x02;&#x03;&#x04;&#x05;&#x06;"
            "&#x07;&#x08;\t\n&#x0B;&#x0C;\r&#x0E;&#x0F;</sender_email_md5>\n</CC_Request2Item>");
  CC_Request2Item from_xml(t.get());
  EXPECT_EQ(from_xml.ReadXml(xml.data(), xml.size(), 0, nullptr).status, -1);

  // The digest is never split: cut after the length or inside the 16 bytes,
  // nothing of it is consumed until it is there whole.
  for (std::size_t cut = 2; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    CC_Request2Item back(t.get());
    DecodeResult r = back.Read(bytes.data(), cut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.count, 2u);
    // The second read starts at offset 2, not at the cut, because the first call took only tag and
    // length. With a cut at 10, eight digest bytes had been offered and none taken, so the caller
    // has to present them again. Going by the size of the piece instead of the returned count
    // would lose them.
    r = back.Read(bytes.data() + 2, bytes.size() - 2);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.count, 16u);
    EXPECT_EQ(Encode(back), bytes);
  }
}

// At level 1 the element starts with a line break and four spaces and its child is indented by
// eight. At level 0 the leading break is absent, which lets a nested item follow directly after
// its parent's opening tag.
TEST(Request2Item, XmlInsideASequenceAtLevelOne) {
  TestAllocator t;
  CC_Request2Item item(t.get());
  item.Select(CC_Request2Item::kFhx2ProtocolVersion);
  *item.fhx2protocol_version() = 2;
  EXPECT_EQ(Xml(item, 1),
            "\n    <CC_Request2Item>"
            "\n        <fhx2protocol_version>2</fhx2protocol_version>"
            "\n    </CC_Request2Item>");
  EXPECT_EQ(Json(item), "{\n    \"fhx2protocol_version\":2\n}");
  CC_Request2Item empty(t.get());
  EXPECT_EQ(Xml(empty), "<CC_Request2Item></CC_Request2Item>");
  EXPECT_EQ(Json(empty), "{}");
}

// fhx2requests is the beginning of fhx2requests_as_blobs, and fhx2 is the beginning of both. A
// reader that compared only a prefix would pick the wrong alternative. The same item serves for
// all the reads, so each one must also replace what the previous one left.
TEST(Request2Item, XmlNamesAreMatchedWhole) {
  TestAllocator t;
  CC_Request2Item item(t.get());
  const std::string blobs =
      "<CC_Request2Item>\n    <fhx2requests_as_blobs>\n        <String>ab</String>\n"
      "    </fhx2requests_as_blobs>\n</CC_Request2Item>";
  DecodeResult r = item.ReadXml(blobs.data(), blobs.size(), 0, nullptr);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, blobs.size());
  EXPECT_EQ(item.GetType(), 11);
  ASSERT_EQ(item.fhx2requests_as_blobs()->count(), 1u);
  EXPECT_EQ(Text((*item.fhx2requests_as_blobs())[0]), "ab");

  const std::string requests =
      "<CC_Request2Item>\n    <fhx2requests>\n        <CC_FHX2Request>\n"
      "            <fhx2hashes_set></fhx2hashes_set>\n        </CC_FHX2Request>\n"
      "    </fhx2requests>\n</CC_Request2Item>";
  r = item.ReadXml(requests.data(), requests.size(), 0, nullptr);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, requests.size());
  EXPECT_EQ(item.GetType(), 8);
  // The body is one request that holds no hash sets: the count 01 and a zero count inside it, two
  // bytes after tag 8.
  EXPECT_EQ(Hex(Encode(item)), "08 02 01 00");
  EXPECT_EQ(Xml(item), requests);

  // A known prefix that is not a full name counts as unknown: the child is skipped to its closing
  // tag and the item ends up empty, with success.
  const std::string unknown = "<CC_Request2Item>\n    <fhx2>1</fhx2>\n</CC_Request2Item>";
  r = item.ReadXml(unknown.data(), unknown.size(), 0, nullptr);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, unknown.size());
  EXPECT_TRUE(item.IsEmpty());

  // The text ends inside the unknown child. All of it is consumed and status 1 asks for more,
  // which differs from the -1 that a wrong outer element gives below.
  const std::string unclosed = "<CC_Request2Item>\n    <fhx2>1";
  r = item.ReadXml(unclosed.data(), unclosed.size(), 0, nullptr);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.count, unclosed.size());

  const std::string wrong = "<CC_Response2Item></CC_Response2Item>";
  EXPECT_EQ(item.ReadXml(wrong.data(), wrong.size(), 0, nullptr).status, -1);
}

// Both alternatives hold key and value pairs, which can be written as XML but not read from it.
// The response side shows that an empty set fails as well, so the refusal does not depend on the
// content.
TEST(Request2Item, AlternativesWithoutAnXmlReaderFail) {
  TestAllocator t;
  CC_Request2Item item(t.get());
  item.Select(CC_Request2Item::kLuaStrings);
  item.lua_strings()->Set(String(t.get(), "k"), String(t.get(), "v"));
  std::string xml = Xml(item);
  CC_Request2Item back(t.get());
  EXPECT_EQ(back.ReadXml(xml.data(), xml.size(), 0, nullptr).status, -1);

  CC_Response2Item response(t.get());
  response.Select(CC_Response2Item::kAnswerStrings);
  xml = Xml(response);
  CC_Response2Item rback(t.get());
  EXPECT_EQ(rback.ReadXml(xml.data(), xml.size(), 0, nullptr).status, -1);
}

// Builds a list of six different items and reads it back from each split of its bytes, then from
// XML. The items stand next to each other with no separator, so one wrong length would upset all
// that follow.
TEST(Request2Item, FullItemsRoundTripInBinaryAndXml) {
  TestAllocator t;
  SequenceOF<CC_Request2Item> list(t.get());
  CC_Request2Item item(t.get());
  item.Select(CC_Request2Item::kUrls);
  item.urls()->push_back(String(t.get(), "http://x/?a=1&b=<2>"));
  list.push_back(item);
  // One item is reused for the whole list. Each Select discards the content just added, so the
  // list must hold its own copy for the earlier entries to survive.
  item.Select(CC_Request2Item::kTrvSignatures);
  CC_TRVSignature2 sig(t.get());
  sig.type = 3;
  // The length is given because the value is counted as bytes; it comes out as 02 73 01.
  sig.signature.Assign("s\x01", 2);
  item.trv_signatures()->push_back(sig);
  list.push_back(item);
  item.Select(CC_Request2Item::kCategories);
  item.categories()->Assign("mail");
  list.push_back(item);
  item.Select(CC_Request2Item::kFhx2Requests);
  CC_FHX2Request req(t.get());
  CC_FHX2HashesSet set(t.get());
  set.hashes.push_back(9);
  req.fhx2hashes_set.push_back(set);
  item.fhx2requests()->push_back(req);
  list.push_back(item);
  item.Select(CC_Request2Item::kFhx2ProtocolVersion);
  *item.fhx2protocol_version() = 2;
  list.push_back(item);
  // The digest list goes in last on purpose: the XML part below leaves out the last element, since
  // digests cannot be read from XML.
  item.Select(CC_Request2Item::kAttachmentsNamesMd5Summs);
  item.attachments_names_md5_summs()->push_back(RAW_MD5Signature{});
  list.push_back(item);

  // After the count 06 each line is one item. For the url the body length is hex 15, 21 bytes: the
  // list count, the string length 13 in hex, and 19 characters. The digest list has length 11 in
  // hex, a count and 16 bytes.
  const std::string bytes = Encode(list);
  EXPECT_EQ(Hex(bytes),
            "06 "
            "04 15 01 13 68 74 74 70 3A 2F 2F 78 2F 3F 61 3D 31 26 62 3D 3C 32 3E "
            "05 05 01 03 02 73 01 "
            "06 05 04 6D 61 69 6C "
            "08 08 01 01 01 09 00 00 00 00 "
            "0A 01 02 "
            "07 11 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    SequenceOF<CC_Request2Item> back(t.get());
    const DecodeResult r = ReadSplit(back, bytes, cut);
    ASSERT_EQ(r.status, 0) << cut;
    EXPECT_EQ(r.count, bytes.size());
    EXPECT_EQ(Encode(back), bytes);
  }

  // Without the digest item the list also reads back from its XML.
  SequenceOF<CC_Request2Item> text_list(t.get());
  // Stops one short of the end. Writing i + 1 < count instead of i < count - 1 keeps the unsigned
  // arithmetic from wrapping on an empty list.
  for (std::size_t i = 0; i + 1 < list.count(); ++i) text_list.push_back(list[i]);
  // The name given here replaces the default outer element, so the reader below must be given the
  // same one.
  const std::string xml = Xml(text_list, 0, "request2");
  SequenceOF<CC_Request2Item> back(t.get());
  const DecodeResult r = back.ReadXml(xml.data(), xml.size(), 0, "request2");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, xml.size());
  EXPECT_EQ(Encode(back), Encode(text_list));
}

// A reputation answer nested in an item keeps its own layout: the 12 bytes of verdict and parts
// follow unchanged after tag 03 and length 0C. The splits make the item, the record and the lists
// inside it all resume, and unlike the pair sets this alternative can be read from XML.
TEST(Response2Item, ReputationResponsesInsideTheItem) {
  TestAllocator t;
  CC_Response2Item item(t.get());
  EXPECT_STREQ(item.TypeName(), "CC_Response2Item");
  item.Select(CC_Response2Item::kReputationResponses);
  CC_ReputationResponsePackets* rr = item.reputation_responses();
  rr->p_reputationVerdict.Select(ResponseAnswer::kSpam);
  ReputationResponsePart part(t.get());
  part.p_answerCode.Select(ResponseAnswer::kSpam);
  part.p_answerStrings.push_back(String(t.get(), "abc"));
  rr->p_responses.push_back(part);
  const std::string bytes = Encode(item);
  EXPECT_EQ(Hex(bytes), "03 0C 03 01 01 01 03 01 01 01 03 61 62 63");
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    CC_Response2Item back(t.get());
    const DecodeResult r = ReadSplit(back, bytes, cut);
    ASSERT_EQ(r.status, 0) << cut;
    EXPECT_EQ(r.count, bytes.size());
    ASSERT_NE(back.reputation_responses(), nullptr);
    EXPECT_EQ(back.reputation_responses()->p_reputationVerdict.GetType(), 3);
  }
  const std::string xml = Xml(item);
  CC_Response2Item back(t.get());
  EXPECT_EQ(back.ReadXml(xml.data(), xml.size(), 0, nullptr).status, 0);
  EXPECT_EQ(Encode(back), bytes);

  item.Select(CC_Response2Item::kFhx2ResponsesAsBlobs);
  // The explicit size is needed because the blob starts with a zero byte, where a C string would
  // end. The body is count 01, length 02 and the two bytes, four in all.
  item.fhx2responses_as_blobs()->push_back(OctetString(t.get(), "\x00\x01", 2));
  EXPECT_EQ(Hex(Encode(item)), "02 04 01 02 00 01");
  EXPECT_EQ(Json(item), "{\n    \"fhx2responses_as_blobs\":{\n        \"notsupported\",\n    }\n}");
  item.Select(CC_Response2Item::kAnswerStrings);
  item.answer_strings()->Set(String(t.get(), "a"), String(t.get(), "1"));
  // A pair is written as key and then value, each with its own length: after the count 01 come 01
  // 61 for "a" and 01 31 for "1".
  EXPECT_EQ(Hex(Encode(item)), "01 05 01 01 61 01 31");
}

// Copies must not share the digest, and a failed allocation must leave an item that can still be
// used and destroyed. The inner scope ends both items before the counters are read.
TEST(RequestItems, CopiesAreDeepAndMemoryFailuresLeaveThemSafe) {
  TestAllocator t;
  {
    CC_Request2Item item(t.get());
    item.Select(CC_Request2Item::kSenderEmailMd5);
    item.sender_email_md5()->bytes[0] = 0xAA;
    CC_Request2Item copy(item);
    copy.sender_email_md5()->bytes[0] = 0xBB;
    EXPECT_EQ(item.sender_email_md5()->bytes[0], 0xAA);

    t.FailAll();
    EXPECT_THROW(item.Select(CC_Request2Item::kUrls), ZEPErrorException);
    // A failed Select does not bring the old content back: the digest is already gone and no
    // accessor answers. Callers that need the old value after a failure have to keep a copy, as
    // this test does.
    EXPECT_EQ(Present(item), 0u);
    EXPECT_THROW(CC_Request2Item{copy}, ZEPErrorException);
    t.Reset();
    // After the failure the item can still be written, reset and selected.
    Encode(item);
    // Brings the item back to the empty state, and the following Select shows that the earlier
    // failure left nothing in the way of normal use.
    item.ResetReadState();
    item.Select(CC_Request2Item::kUrls);
    EXPECT_NE(item.urls(), nullptr);
  }
  EXPECT_EQ(t.live(), 0u);
  EXPECT_EQ(t.bad_frees(), 0u);
}

}  // namespace
