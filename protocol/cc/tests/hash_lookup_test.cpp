/*
 * Checks the byte, XML and JSON forms of the hash lookup records against hand-worked text. A table
 * pairs builders with expected bytes; one test encodes each built record, then decodes those bytes
 * into fresh objects, cut in two at every position. The other tests take what needs its own steps:
 * resuming inside a nested record, 64-bit extremes, independent copies, field order and reading
 * XML. In the byte form fields follow one another unnamed, numbers take seven bits a byte with the
 * low bits first, and lists and byte strings start with their count.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cc_test_util.h"
#include "nbx_cc/hash_lookup.h"
#include "wutils/testing/test_allocator.h"

namespace {

using namespace cc_testing;
using namespace nbx;
using zep_testing::TestAllocator;

// One worked record: how to build it, its bytes, and a fresh object to read into.
struct RecordCase {
  const char* what;
  std::function<std::unique_ptr<Atom>(ZEPAllocator*)> build;
  // Separate from build, because the target of a read must start with default fields; one that
  // already held the expected values would hide a field that Read skips.
  std::function<std::unique_ptr<Atom>(ZEPAllocator*)> empty;
  // Uppercase hex pairs with single spaces, since the text is compared with Hex() output as well
  // as parsed by FromHex().
  const char* bytes;
};

// Gives every record type the same signature, returning the base pointer, so that &Make<T> fits
// both function members of RecordCase. Used as build, it yields a record with default fields.
template <class T>
std::unique_ptr<Atom> Make(ZEPAllocator* a) {
  return std::make_unique<T>(a);
}

const RecordCase kCases[] = {
    {"hashes result",
     [](ZEPAllocator* a) {
       auto r = std::make_unique<CC_FHX2HashesRes>(a);
       r->clid = 1;
       r->clnum = 2;
       return std::unique_ptr<Atom>(std::move(r));
     },
     &Make<CC_FHX2HashesRes>, "01 00 00 02"},
    {"hashes header",
     [](ZEPAllocator* a) {
       auto r = std::make_unique<CC_FHX2HashesHDR>(a);
       r->nh = 3;
       r->nh_real = 3;
       return std::unique_ptr<Atom>(std::move(r));
     },
     &Make<CC_FHX2HashesHDR>, "03 00 03"},
    {"signature",
     [](ZEPAllocator* a) {
       // Type 1, count 2, then 5 in one byte and 300 in two: 300 = 2 * 128 + 44, so 44 with the
       // continuation bit set gives AC, and 02 follows.
       auto r = std::make_unique<CC_TRVSignature>(a);
       r->type = 1;
       r->signature.push_back(5);
       r->signature.push_back(300);
       return std::unique_ptr<Atom>(std::move(r));
     },
     &Make<CC_TRVSignature>, "01 02 05 AC 02"},
    {"signature 2",
     [](ZEPAllocator* a) {
       // Here the signature is a byte string rather than a list of numbers: 02 is its length, and
       // 61 62 are the raw letters.
       auto r = std::make_unique<CC_TRVSignature2>(a);
       r->type = 5;
       r->signature.Assign("ab", 2);
       return std::unique_ptr<Atom>(std::move(r));
     },
     &Make<CC_TRVSignature2>, "05 02 61 62"},
    {"hashes set",
     [](ZEPAllocator* a) {
       // Count 1 and element 7 come first, then the nested header 01 00 01 (nh, flags, nh_real)
       // with no length in front of it, then sh_ver 2.
       auto r = std::make_unique<CC_FHX2HashesSet>(a);
       r->hashes.push_back(7);
       r->hashes_hdr.nh = 1;
       r->hashes_hdr.nh_real = 1;
       r->sh_ver = 2;
       return std::unique_ptr<Atom>(std::move(r));
     },
     &Make<CC_FHX2HashesSet>, "01 07 01 00 01 02"},
    {"request without sets", &Make<CC_FHX2Request>, &Make<CC_FHX2Request>, "00"},
    {"response with status -1",
     [](ZEPAllocator* a) {
       // Two zero counts stand for the empty lists, and the last 00 is sh_ver. Status goes out as
       // its 64-bit two's complement, so -1 takes ten bytes: nine FF carry 63 bits and the final
       // 01 carries the top one.
       auto r = std::make_unique<CC_FHX2Response>(a);
       r->status = -1;
       return std::unique_ptr<Atom>(std::move(r));
     },
     &Make<CC_FHX2Response>, "00 00 FF FF FF FF FF FF FF FF FF 01 00"},
    {"fresh result", &Make<CC_FHX2HashesRes>, &Make<CC_FHX2HashesRes>, "00 00 00 00"},
    {"fresh set", &Make<CC_FHX2HashesSet>, &Make<CC_FHX2HashesSet>, "00 00 00 00 00"},
    {"fresh response", &Make<CC_FHX2Response>, &Make<CC_FHX2Response>, "00 00 00 00"},
    {"fresh signature", &Make<CC_TRVSignature>, &Make<CC_TRVSignature>, "00 00"},
};

TEST(HashLookupRecords, WorkedBytesBothWaysAndAtEverySplit) {
  // Declared before the records so that it is destroyed after them; they are built on it.
  TestAllocator t;
  for (const RecordCase& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::unique_ptr<Atom> built = c.build(t.get());
    EXPECT_EQ(Hex(Encode(*built)), c.bytes);
    const std::string bytes = FromHex(c.bytes);
    // Both ends are included, so the first or the second piece can be empty. The count expected
    // back is the whole length wherever the cut falls.
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
      SCOPED_TRACE(cut);
      const std::unique_ptr<Atom> back = c.empty(t.get());
      const DecodeResult r = ReadSplit(*back, bytes, cut);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.count, bytes.size());
      // Encoding the decoded record again compares all encoded fields without naming them, which
      // lets one loop serve every record type.
      EXPECT_EQ(Hex(Encode(*back)), c.bytes);
    }
  }
  EXPECT_EQ(t.live(), 0u);
}

// The name is part of the text format too: Xml() uses it as the outer element when no other name
// is given, so a changed name changes the XML.
TEST(HashLookupRecords, TypeNames) {
  TestAllocator t;
  EXPECT_STREQ(CC_TRVSignature(t.get()).TypeName(), "CC_TRVSignature");
  EXPECT_STREQ(CC_TRVSignature2(t.get()).TypeName(), "CC_TRVSignature2");
  EXPECT_STREQ(CC_FHX2HashesRes(t.get()).TypeName(), "CC_FHX2HashesRes");
  EXPECT_STREQ(CC_FHX2HashesHDR(t.get()).TypeName(), "CC_FHX2HashesHDR");
  EXPECT_STREQ(CC_FHX2HashesSet(t.get()).TypeName(), "CC_FHX2HashesSet");
  EXPECT_STREQ(CC_FHX2Request(t.get()).TypeName(), "CC_FHX2Request");
  EXPECT_STREQ(CC_FHX2Response(t.get()).TypeName(), "CC_FHX2Response");
}

TEST(HashLookupRecords, StatusExtremesSurvive) {
  TestAllocator t;
  // The unsigned coding must bring back the sign bit: INT64_MIN sets only bit 63, which travels
  // alone in the tenth byte.
  for (std::int64_t status : {std::int64_t{-1}, INT64_MAX, INT64_MIN, std::int64_t{0}}) {
    SCOPED_TRACE(status);
    CC_FHX2Response r(t.get());
    r.status = status;
    r.sh_ver = UINT64_MAX;
    const std::string bytes = Encode(r);
    CC_FHX2Response back(t.get());
    ASSERT_EQ(back.Read(bytes.data(), bytes.size()).status, 0);
    EXPECT_EQ(back.status, status);
    EXPECT_EQ(back.sh_ver, UINT64_MAX);
  }
  CC_FHX2Response r(t.get());
  r.status = -1;
  // Two empty list counts, ten bytes of status and one byte of sh_ver.
  EXPECT_EQ(Encode(r).size(), 2u + 10u + 1u);
}

TEST(HashLookupRecords, SetCutInsideTheHeaderResumesThere) {
  TestAllocator t;
  CC_FHX2HashesSet set(t.get());
  const std::string bytes = FromHex("02 07 08 05 00 04 09");  // hashes (7, 8), hdr {5, 0, 4}, sh_ver 9
  DecodeResult r = set.Read(bytes.data(), 4);               // ends after nh
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.count, 4u);
  // Phase 1 means the hashes are complete and the set is inside its header. The header's own phase
  // 1 means nh is done and flags comes next.
  EXPECT_EQ(set.read_state().phase, 1);
  EXPECT_EQ(set.hashes_hdr.read_state().phase, 1);  // the header keeps its own place
  EXPECT_EQ(set.hashes_hdr.nh, 5u);
  // Only the unread bytes are passed, to the same object. The remaining 00 04 09 become flags,
  // nh_real and sh_ver.
  r = set.Read(bytes.data() + 4, bytes.size() - 4);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 3u);
  EXPECT_EQ(set.hashes_hdr.flags, 0u);
  EXPECT_EQ(set.hashes_hdr.nh_real, 4u);
  EXPECT_EQ(set.sh_ver, 9u);
  ASSERT_EQ(set.hashes.count(), 2u);
  EXPECT_EQ(set.hashes[1], 8u);
  // A finished read puts both phases back to 0, which leaves the objects ready for another record.
  EXPECT_EQ(set.read_state().phase, 0);
  EXPECT_EQ(set.hashes_hdr.read_state().phase, 0);
}

TEST(HashLookupRecords, SignatureBytesAreCarriedUnchanged) {
  TestAllocator t;
  CC_TRVSignature2 s(t.get());
  s.type = 2;
  // The length is given explicitly because the first byte is zero and would end a C string.
  s.signature.Assign("\x00\xFF", 2);
  const std::string bytes = Encode(s);
  EXPECT_EQ(Hex(bytes), "02 02 00 FF");
  CC_TRVSignature2 back(t.get());
  ASSERT_EQ(back.Read(bytes.data(), bytes.size()).status, 0);
  EXPECT_EQ(Text(back.signature), std::string("\x00\xFF", 2));
  // XML writes the zero byte as a character reference and passes FF through as it is, while JSON
  // puts a fixed word in place of the bytes.
  EXPECT_EQ(Xml(s, 0),
            "<CC_TRVSignature2>\n    <type>2</type>\n    <signature>&#x00;\xFF</signature>\n"
            "</CC_TRVSignature2>");
  EXPECT_EQ(Json(s), "{\n    \"type\":2,\n    \"signature\":\"notsupported\",\n}");
}

TEST(HashLookupRecords, CopiesAreIndependent) {
  TestAllocator t;
  {
    CC_FHX2Response r(t.get());
    CC_FHX2HashesRes res(t.get());
    res.clid = 1;
    r.hashes_res.push_back(res);
    // The list holds its own copy of res, so the same object can be changed and added again; the
    // first element still has clid 1 below.
    res.clid = 2;
    r.hashes_res.push_back(res);
    CC_FHX2HashesSet set(t.get());
    set.hashes.push_back(42);
    r.hashes_set.push_back(set);
    const std::string before = Encode(r);

    CC_FHX2Response copy(r);
    copy.hashes_res[0].clid = 99;
    // Changes an element and grows the list two levels down, so a copy that shared inner storage
    // would alter the bytes of r.
    copy.hashes_set[0].hashes[0] = 7;
    copy.hashes_set[0].hashes.push_back(8);
    EXPECT_EQ(Encode(r), before);
    EXPECT_EQ(copy.hashes_res[0].clid, 99u);
    EXPECT_EQ(r.hashes_res[0].clid, 1u);
  }
  // Checked outside the inner scope, after the original and the copy have both been destroyed.
  EXPECT_EQ(t.live(), 0u);
  EXPECT_EQ(t.bad_frees(), 0u);
}

TEST(HashLookupRecords, HeaderXmlAtLevelOne) {
  TestAllocator t;
  CC_FHX2HashesHDR h(t.get());
  h.nh = 3;
  h.nh_real = 3;
  // At level 1 the text begins with a line break and four spaces, and the given name replaces the
  // type name.
  EXPECT_EQ(Xml(h, 1, "hashes_hdr"),
            "\n    <hashes_hdr>"
            "\n        <nh>3</nh>"
            "\n        <flags>0</flags>"
            "\n        <nh_real>3</nh_real>"
            "\n    </hashes_hdr>");
}

TEST(HashLookupRecords, ResultFieldOrderInEveryForm) {
  TestAllocator t;
  CC_FHX2HashesRes r(t.get());
  // Four different values, so that two swapped fields would show in the bytes, the XML or the
  // JSON.
  r.clid = 1;
  r.w = 2;
  r.flags = 3;
  r.clnum = 4;
  EXPECT_EQ(Hex(Encode(r)), "01 02 03 04");
  const std::string xml = Xml(r);
  EXPECT_EQ(xml,
            "<CC_FHX2HashesRes>\n    <clid>1</clid>\n    <w>2</w>\n    <flags>3</flags>\n"
            "    <clnum>4</clnum>\n</CC_FHX2HashesRes>");
  EXPECT_EQ(Json(r),
            "{\n    \"clid\":1,\n    \"w\":2,\n    \"flags\":3,\n    \"clnum\":4,\n}");
  CC_FHX2HashesRes back(t.get());
  const DecodeResult x = back.ReadXml(xml.data(), xml.size(), 0, nullptr);
  EXPECT_EQ(x.status, 0);
  EXPECT_EQ(x.count, xml.size());
  EXPECT_EQ(Hex(Encode(back)), "01 02 03 04");
}

TEST(HashLookupRecords, ResponseXmlRoundTripWithSignedStatus) {
  TestAllocator t;
  CC_FHX2Response r(t.get());
  CC_FHX2HashesRes res(t.get());
  res.clid = 10;
  res.clnum = 11;
  r.hashes_res.push_back(res);
  CC_FHX2HashesSet set(t.get());
  set.hashes.push_back(1);
  set.hashes.push_back(UINT64_MAX);
  set.hashes_hdr.nh = 2;
  set.sh_ver = 3;
  r.hashes_set.push_back(set);
  r.status = -7;
  r.sh_ver = 4;
  const std::string xml = Xml(r);
  EXPECT_NE(xml.find("\n    <status>-7</status>"), std::string::npos);
  // Sixteen spaces for nh: the response is at level 0, hashes_set at 1, the list element at 2,
  // hashes_hdr at 3 and nh at 4.
  EXPECT_NE(xml.find("\n            <hashes_hdr>\n                <nh>2</nh>"), std::string::npos);
  EXPECT_NE(xml.find("\n                <uint64-t>18446744073709551615</uint64-t>"),
            std::string::npos);
  CC_FHX2Response back(t.get());
  const DecodeResult x = back.ReadXml(xml.data(), xml.size(), 0, nullptr);
  EXPECT_EQ(x.status, 0);
  EXPECT_EQ(x.count, xml.size());
  EXPECT_EQ(Encode(back), Encode(r));

  CC_TRVSignature s(t.get());
  s.type = 9;
  s.signature.push_back(300);
  const std::string sx = Xml(s);
  EXPECT_EQ(sx,
            "<CC_TRVSignature>\n    <type>9</type>\n    <signature>\n"
            "        <uint64-t>300</uint64-t>\n    </signature>\n</CC_TRVSignature>");
  CC_TRVSignature sback(t.get());
  EXPECT_EQ(sback.ReadXml(sx.data(), sx.size(), 0, nullptr).status, 0);
  EXPECT_EQ(Hex(Encode(sback)), "09 01 AC 02");
}

}  // namespace
