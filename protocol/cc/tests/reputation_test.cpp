/*
 * Pins the binary, XML and JSON forms of the reputation messages: the verdict choice, the request
 * with its list of queries, and the answer that joins a verdict with a list of parts. The usual
 * path fills an object, compares its encoding with a literal, reads that form into a second object
 * and compares again, which holds writer and reader to one format. A read returns status 0 when
 * the object is complete, 1 when more input is needed and -1 on failure, plus the number of bytes
 * that call took. The objects draw on a TestAllocator, which must outlive them and whose counters
 * reveal leaks.
 */
#include <gtest/gtest.h>

#include <string>

#include "cc_test_util.h"
#include "nbx_cc/packet.h"
#include "nbx_cc/reputation.h"
#include "wutils/testing/test_allocator.h"

namespace {

using namespace cc_testing;
using nbx::CC_ReputationRequestPacket;
using nbx::CC_ReputationResponsePackets;
using nbx::ReputationResponsePart;
using nbx::ResponseAnswer;
using zep_testing::TestAllocator;

// The code -1 of an empty choice as a base-128 varint. Sign-extended to 64 bits it takes nine
// bytes of seven bits each, 63 bits, and a tenth byte for the last bit, hence nine FF and one 01.
// No length follows it.
const char* const kEmptyCode = "FF FF FF FF FF FF FF FF FF 01";

// Every alternative of the verdict: its code, its name, the accessor that must
// answer for it, and its binary form when selected.
struct VerdictCase {
  std::int32_t code;
  const char* name;
  // A null result means that another code is selected; a false flag still gives a non-null
  // pointer. The accessor is const but hands out a mutable bool, so callers can change the value
  // through it.
  bool* (ResponseAnswer::*accessor)() const;
  const char* bytes;
};

// The codes have gaps: 2 and 5 are absent, and tests below use 2 as the unknown code. Each form is
// code, body length, value, so p_serverTimeout, code 21 or hex 15, with a true flag is 15 01 01.
// An alternative without a row here is not covered by the loops over this table.
const VerdictCase kVerdicts[] = {
    {0, "p_none", &ResponseAnswer::p_none, "00 01 01"},
    {1, "p_trusted", &ResponseAnswer::p_trusted, "01 01 01"},
    {3, "p_spam", &ResponseAnswer::p_spam, "03 01 01"},
    {4, "p_probableSpam", &ResponseAnswer::p_probableSpam, "04 01 01"},
    {6, "p_notDetected", &ResponseAnswer::p_notDetected, "06 01 01"},
    {20, "p_serverError", &ResponseAnswer::p_serverError, "14 01 01"},
    {21, "p_serverTimeout", &ResponseAnswer::p_serverTimeout, "15 01 01"},
};

TEST(ResponseAnswer, EveryAlternativeHasItsCodeNameAndForm) {
  TestAllocator t;
  for (const VerdictCase& c : kVerdicts) {
    SCOPED_TRACE(c.name);
    ResponseAnswer a(t.get());
    a.Select(c.code);
    EXPECT_EQ(a.GetType(), c.code);
    EXPECT_FALSE(a.IsEmpty());
    // Asking all the accessors for each code catches one that answers for a neighbour's code,
    // which checking the selected accessor alone would miss.
    for (const VerdictCase& other : kVerdicts) {
      bool* v = (a.*other.accessor)();
      if (other.code == c.code) {
        ASSERT_NE(v, nullptr);
        EXPECT_TRUE(*v);  // created true
      } else {
        EXPECT_EQ(v, nullptr);
      }
    }
    EXPECT_EQ(Hex(Encode(a)), c.bytes);

    ResponseAnswer back(t.get());
    const std::string bytes = FromHex(c.bytes);
    const nbx::DecodeResult r = back.Read(bytes.data(), bytes.size());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.count, 3u);
    EXPECT_EQ(back.GetType(), c.code);
    ASSERT_NE((back.*c.accessor)(), nullptr);

    const std::string xml = Xml(a);
    EXPECT_EQ(xml, std::string("<ResponseAnswer>\n    <") + c.name + ">1</" + c.name +
                       ">\n</ResponseAnswer>");
    // With a null name the reader expects the type's own name as the outer element, which is also
    // what the writer put there. The count must reach the end of the closing tag, so nothing of
    // the text is left over.
    ResponseAnswer from_xml(t.get());
    const nbx::DecodeResult x = from_xml.ReadXml(xml.data(), xml.size(), 0, nullptr);
    EXPECT_EQ(x.status, 0);
    EXPECT_EQ(x.count, xml.size());
    EXPECT_EQ(from_xml.GetType(), c.code);
  }
  // The choices of each round die at the end of the loop body, so a block still live here was
  // leaked on one of the paths above.
  EXPECT_EQ(t.live(), 0u);
}

TEST(ResponseAnswer, EmptyIsTheTenByteCodeAlone) {
  TestAllocator t;
  ResponseAnswer a(t.get());
  EXPECT_EQ(a.GetType(), -1);
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_EQ(Hex(Encode(a)), kEmptyCode);
  // The reader takes -1 in two widths. The short form holds 32 bits: four FF bytes give 28 and 0F
  // gives the last four. The writer produces only the ten-byte form.
  for (const char* form : {kEmptyCode, "FF FF FF FF 0F"}) {
    SCOPED_TRACE(form);
    const std::string bytes = FromHex(form);
    // Selecting p_spam before each read gives the read something to discard; on a fresh object the
    // null accessor below would prove nothing.
    a.Select(3);
    const nbx::DecodeResult r = a.Read(bytes.data(), bytes.size());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.count, bytes.size());
    EXPECT_EQ(a.GetType(), -1);
    EXPECT_EQ(a.p_spam(), nullptr);
  }
  EXPECT_EQ(Xml(a), "<ResponseAnswer></ResponseAnswer>");
  EXPECT_EQ(Json(a), "{}");
}

// Presence and value are separate: the code says which alternative is held, the body byte says
// what it holds. Code 3 with a zero byte must stay p_spam set to false and must not turn into an
// empty choice.
TEST(ResponseAnswer, FalseValueKeepsItsCode) {
  TestAllocator t;
  ResponseAnswer a(t.get());
  const std::string bytes = FromHex("03 01 00");
  ASSERT_EQ(a.Read(bytes.data(), bytes.size()).status, 0);
  EXPECT_EQ(a.GetType(), 3);
  ASSERT_NE(a.p_spam(), nullptr);
  EXPECT_FALSE(*a.p_spam());
  EXPECT_EQ(Hex(Encode(a)), "03 01 00");
  EXPECT_EQ(Xml(a, 0, "v"), "<v>\n    <p_spam>0</p_spam>\n</v>");
}

// The length makes an unknown code skippable: in 02 03 AA BB CC the reader keeps code 2, passes
// over three bytes and reports 5. No accessor answers for such a code, so GetType is the way to
// learn of it.
TEST(ResponseAnswer, UnknownCodeIsSkippedByItsLengthAndKept) {
  TestAllocator t;
  ResponseAnswer whole(t.get());
  const std::string bytes = FromHex("02 03 AA BB CC");
  nbx::DecodeResult r = whole.Read(bytes.data(), bytes.size());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 5u);
  EXPECT_EQ(whole.GetType(), 2);
  for (const VerdictCase& c : kVerdicts) EXPECT_EQ((whole.*c.accessor)(), nullptr);

  ResponseAnswer split(t.get());
  // The cut falls inside the skipped body, after code, length and AA. The object itself remembers
  // that two bytes are still to be passed over, so the next call gets only the remaining input and
  // its count starts again from zero.
  r = split.Read(bytes.data(), 3);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.count, 3u);
  r = split.Read(bytes.data() + 3, 2);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(split.GetType(), 2);
}

TEST(ResponseAnswer, SelectedUnknownCodeWritesAnEmptyBody) {
  // The code is followed by a zero length so that what is written reads back:
  // a reader always takes a length after a code other than -1.
  TestAllocator t;
  ResponseAnswer a(t.get());
  a.Select(2);
  EXPECT_EQ(a.GetType(), 2);
  for (const VerdictCase& c : kVerdicts) EXPECT_EQ((a.*c.accessor)(), nullptr);
  const std::string bytes = Encode(a);
  EXPECT_EQ(Hex(bytes), "02 00");
  ResponseAnswer back(t.get());
  const nbx::DecodeResult r = back.Read(bytes.data(), bytes.size());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(back.GetType(), 2);
}

// The inner scope destroys both choices before the counters are read. If the copy shared its bool
// with the original, the reset of a would pull the value from under b and the same block would be
// freed twice.
TEST(ResponseAnswer, CopyIsDeepAndResetFreesTheValue) {
  TestAllocator t;
  {
    ResponseAnswer a(t.get());
    a.Select(4);
    *a.p_probableSpam() = false;
    ResponseAnswer b(a);
    ASSERT_NE(b.p_probableSpam(), nullptr);
    EXPECT_NE(b.p_probableSpam(), a.p_probableSpam());
    EXPECT_FALSE(*b.p_probableSpam());
    a.ResetReadState();
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_EQ(a.p_probableSpam(), nullptr);
    EXPECT_EQ(b.GetType(), 4);
  }
  EXPECT_EQ(t.live(), 0u);
  EXPECT_EQ(t.bad_frees(), 0u);
}

// Selecting code 1 creates an empty list at once, so the body is a lone zero count: 01 01 00. With
// "abc" added, the body is the count 01, the string length 03 and three characters, five bytes in
// all, hence 01 05 01 03 61 62 63.
TEST(ReputationRequest, ListOfQueriesWritesAndReads) {
  TestAllocator t;
  CC_ReputationRequestPacket q(t.get());
  EXPECT_EQ(q.p_Requests(), nullptr);
  q.Select(1);
  ASSERT_NE(q.p_Requests(), nullptr);
  EXPECT_EQ(Hex(Encode(q)), "01 01 00");

  ASSERT_EQ(q.p_Requests()->push_back(nbx::String(t.get(), "abc")), 0);
  EXPECT_EQ(Hex(Encode(q)), "01 05 01 03 61 62 63");

  CC_ReputationRequestPacket back(t.get());
  const std::string bytes = FromHex("01 05 01 03 61 62 63");
  const nbx::DecodeResult r = back.Read(bytes.data(), bytes.size());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 7u);
  ASSERT_NE(back.p_Requests(), nullptr);
  ASSERT_EQ(back.p_Requests()->count(), 1u);
  EXPECT_EQ(Text((*back.p_Requests())[0]), "abc");
}

// The two text forms treat the same query differently: XML escapes the angle bracket as an entity,
// JSON writes it as it is and puts a comma after the last element too. Only the XML is read back,
// and comparing encodings shows that the entity was turned into the character again.
TEST(ReputationRequest, TextForms) {
  TestAllocator t;
  CC_ReputationRequestPacket q(t.get());
  EXPECT_EQ(Xml(q), "<CC_ReputationRequestPacket></CC_ReputationRequestPacket>");
  q.Select(1);
  q.p_Requests()->push_back(nbx::String(t.get(), "a<b"));
  q.p_Requests()->push_back(nbx::String(t.get(), "example.com"));
  const std::string xml = Xml(q);
  EXPECT_EQ(xml,
            "<CC_ReputationRequestPacket>\n"
            "    <p_Requests>\n"
            "        <String>a&lt;b</String>\n"
            "        <String>example.com</String>\n"
            "    </p_Requests>\n"
            "</CC_ReputationRequestPacket>");
  EXPECT_EQ(Json(q),
            "{\n"
            "    \"p_Requests\":{\n"
            "        \"a<b\",\n"
            "        \"example.com\",\n"
            "    }\n"
            "}");

  CC_ReputationRequestPacket back(t.get());
  const nbx::DecodeResult r = back.ReadXml(xml.data(), xml.size(), 0, nullptr);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, xml.size());
  EXPECT_EQ(Encode(back), Encode(q));
}

// Three outcomes of reading XML are kept apart: an unknown child that is closed properly is
// skipped and the old selection dropped, input that ends inside that child asks for more with
// status 1, and a wrong outer element fails with -1.
TEST(ReputationRequest, UnknownChildElementLeavesItEmpty) {
  TestAllocator t;
  CC_ReputationRequestPacket q(t.get());
  q.Select(1);
  const std::string xml =
      "<CC_ReputationRequestPacket>\n    <p_Other>x</p_Other>\n</CC_ReputationRequestPacket>";
  const nbx::DecodeResult r = q.ReadXml(xml.data(), xml.size(), 0, nullptr);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, xml.size());
  EXPECT_TRUE(q.IsEmpty());
  const std::string open = "<CC_ReputationRequestPacket>\n    <p_Other>x";
  EXPECT_EQ(q.ReadXml(open.data(), open.size(), 0, nullptr).status, 1);
  const std::string wrong = "<Other></Other>";
  EXPECT_EQ(q.ReadXml(wrong.data(), wrong.size(), 0, nullptr).status, -1);
}

// The worked answer: verdict p_spam and one part {p_spam, ["abc"]}.
const char* const kAnswerBody = "03 01 01 01 03 01 01 01 03 61 62 63";

// Returns void because the ASSERT macros leave a function with a plain return. They leave only
// this helper, so a caller carries on after a failure here. The part is destroyed on return while
// callers go on to encode the answer, so the list must hold a copy of its own. A second call on
// the same answer would append another part.
void FillAnswer(CC_ReputationResponsePackets& a, ZEPAllocator* alloc) {
  a.p_reputationVerdict.Select(ResponseAnswer::kSpam);
  ReputationResponsePart part(alloc);
  part.p_answerCode.Select(ResponseAnswer::kSpam);
  ASSERT_EQ(part.p_answerStrings.push_back(nbx::String(alloc, "abc")), 0);
  ASSERT_EQ(a.p_responses.push_back(part), 0);
}

// A record has no code or length of its own, only its members in order. The worked bytes are the
// verdict 03 01 01, the part count 01, the part's code 03 01 01, its string count 01 and then 03
// 61 62 63. An empty record is therefore the ten-byte empty code followed by a zero count.
TEST(ReputationResponse, RecordsWriteTheirMembersBackToBack) {
  TestAllocator t;
  CC_ReputationResponsePackets a(t.get());
  EXPECT_EQ(Hex(Encode(a)), std::string(kEmptyCode) + " 00");
  FillAnswer(a, t.get());
  EXPECT_EQ(Hex(Encode(a)), kAnswerBody);

  ReputationResponsePart part(t.get());
  EXPECT_EQ(Hex(Encode(part)), std::string(kEmptyCode) + " 00");

  const std::string bytes = FromHex(kAnswerBody);
  CC_ReputationResponsePackets back(t.get());
  const nbx::DecodeResult r = back.Read(bytes.data(), bytes.size());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, bytes.size());
  EXPECT_EQ(back.p_reputationVerdict.GetType(), 3);
  ASSERT_EQ(back.p_responses.count(), 1u);
  EXPECT_EQ(back.p_responses[0].p_answerCode.GetType(), 3);
  ASSERT_EQ(back.p_responses[0].p_answerStrings.count(), 1u);
  EXPECT_EQ(Text(back.p_responses[0].p_answerStrings[0]), "abc");
}

TEST(ReputationResponse, EverySplitGivesTheSameObjects) {
  TestAllocator t;
  const std::string bytes = FromHex(kAnswerBody);
  // Both ends are included: cut 0 and cut 12 make one of the two pieces empty, and an empty piece
  // must neither fail nor disturb the result.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    CC_ReputationResponsePackets a(t.get());
    const nbx::DecodeResult r = ReadSplit(a, bytes, cut);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.count, bytes.size());
    EXPECT_EQ(Encode(a), bytes);
    // A finished read has to leave the progress state at its start value; otherwise the next read
    // into this object would resume in the middle of a record.
    EXPECT_EQ(a.read_state().phase, 0);
  }
  // Small pieces interrupt a single read many times, which one cut cannot do. With pieces of one
  // byte the reader must resume after each byte of the message.
  for (std::size_t piece = 1; piece <= 4; ++piece) {
    CC_ReputationResponsePackets a(t.get());
    const nbx::DecodeResult r = ReadInPieces(a, bytes, piece);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.count, bytes.size());
    EXPECT_EQ(Encode(a), bytes);
  }
}

TEST(ReputationResponse, TextForms) {
  TestAllocator t;
  CC_ReputationResponsePackets a(t.get());
  FillAnswer(a, t.get());
  const std::string xml = Xml(a);
  EXPECT_EQ(xml,
            "<CC_ReputationResponsePackets>\n"
            "    <p_reputationVerdict>\n"
            "        <p_spam>1</p_spam>\n"
            "    </p_reputationVerdict>\n"
            "    <p_responses>\n"
            "        <ReputationResponsePart>\n"
            "            <p_answerCode>\n"
            "                <p_spam>1</p_spam>\n"
            "            </p_answerCode>\n"
            "            <p_answerStrings>\n"
            "                <String>abc</String>\n"
            "            </p_answerStrings>\n"
            "        </ReputationResponsePart>\n"
            "    </p_responses>\n"
            "</CC_ReputationResponsePackets>");
  // JSON: a record puts a comma after every member, the last one too; a choice
  // puts none after its alternative.
  EXPECT_EQ(Json(a),
            "{\n"
            "    \"p_reputationVerdict\":{\n"
            "        \"p_spam\":1\n"
            "    },\n"
            "    \"p_responses\":{\n"
            // an element of a sequence is written at level 0 after the indentation
            "        {\n"
            "    \"p_answerCode\":{\n"
            "        \"p_spam\":1\n"
            "    },\n"
            "    \"p_answerStrings\":{\n"
            "        \"abc\",\n"
            "    },\n"
            "},\n"
            "    },\n"
            "}");

  // The XML gives back the whole nested answer, and equal encodings compare all levels at once
  // without walking the members.
  CC_ReputationResponsePackets back(t.get());
  const nbx::DecodeResult r = back.ReadXml(xml.data(), xml.size(), 0, nullptr);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, xml.size());
  EXPECT_EQ(Encode(back), Encode(a));
}

// Changes go in two levels down, in a string and a code of a part inside the copied list. A copy
// that was deep only at the top would let them show in the encoding of a.
TEST(ReputationResponse, CopiesAreIndependent) {
  TestAllocator t;
  {
    CC_ReputationResponsePackets a(t.get());
    FillAnswer(a, t.get());
    CC_ReputationResponsePackets b(a);
    b.p_responses[0].p_answerStrings[0].Assign("xyz");
    b.p_responses[0].p_answerCode.Select(ResponseAnswer::kTrusted);
    EXPECT_EQ(Hex(Encode(a)), kAnswerBody);
    EXPECT_EQ(Text(b.p_responses[0].p_answerStrings[0]), "xyz");
  }
  EXPECT_EQ(t.live(), 0u);
  EXPECT_EQ(t.bad_frees(), 0u);
}

// A sink that refuses makes the write end with -1, and the count stays 0 because none of the
// output was accepted.
TEST(ReputationResponse, RefusingSinkStopsTheWrite) {
  TestAllocator t;
  CC_ReputationResponsePackets a(t.get());
  FillAnswer(a, t.get());
  const nbx::EncodeResult r = a.Write(&RefuseSink, nullptr);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.count, 0u);
}

// Covers two failure paths: a Select that cannot allocate, and a read interrupted at successive
// allocations. Each must report by exception and leave an object whose destructor still frees
// exactly what it owns.
TEST(ReputationMessages, RunningOutOfMemoryThrowsAndLeaksNothing) {
  TestAllocator t;
  {
    CC_ReputationRequestPacket q(t.get());
    t.FailAll();
    try {
      q.Select(1);
      ADD_FAILURE() << "no exception";
    } catch (const ZEPErrorException& e) {
      EXPECT_EQ(e.code(), ZEP_ERROR_NO_MEMORY);
    }
    // The failed Select must leave no half-made list behind. Once allocations work again the same
    // object has to accept the same Select.
    EXPECT_EQ(q.p_Requests(), nullptr);
    t.Reset();
    q.Select(1);
    EXPECT_NE(q.p_Requests(), nullptr);
  }
  // Every allocation of a read fails in turn; the objects stay destroyable.
  const std::string bytes = FromHex(kAnswerBody);
  // The step n moves the failure one allocation further on each round. A round without an
  // exception is accepted as well, since n may lie beyond the last allocation the read makes.
  for (std::size_t n = 1; n < 20; ++n) {
    t.Reset();
    t.FailAt(n);
    // Built outside the try block, so an allocation failure in the constructor would escape and
    // fail the test; only the read is allowed to throw.
    CC_ReputationResponsePackets a(t.get());
    try {
      a.Read(bytes.data(), bytes.size());
    } catch (const ZEPErrorException& e) {
      EXPECT_EQ(e.code(), ZEP_ERROR_NO_MEMORY);
    }
  }
  EXPECT_EQ(t.live(), 0u);
  EXPECT_EQ(t.bad_frees(), 0u);
}

}  // namespace
