#include <gtest/gtest.h>

#include <string>

#include "codec_helpers.h"
#include "test_sink.h"
#include "nbx/testing/sample_messages.h"
#include "wutils/testing/test_allocator.h"

namespace {

using nbx_testing::Json;
using nbx_testing::Xml;
using zep_testing::TestAllocator;
using namespace nbx_test;

TEST(NbxCompositeText, ChoiceXmlAndJson) {
  TestAllocator t;
  LibraryItem item(t.get());
  item.Select(4);
  *item.p_loaderMajorVersion() = 5;
  EXPECT_EQ(Xml(item),
            "<ZepDllInfoItem>\n    <p_loaderMajorVersion>5</p_loaderMajorVersion>\n</ZepDllInfoItem>");
  EXPECT_EQ(Json(item), "{\n    \"p_loaderMajorVersion\":5\n}");

  Verdict empty(t.get());
  EXPECT_EQ(Xml(empty), "<ResponseAnswer></ResponseAnswer>");
  EXPECT_EQ(Json(empty, 0, "v"), "\"v\":{}");
  Verdict unknown(t.get());
  unknown.Select(2);
  EXPECT_EQ(Xml(unknown), "<ResponseAnswer>\n</ResponseAnswer>");
  Verdict spam(t.get());
  spam.Select(3);
  EXPECT_EQ(Xml(spam, 1, "verdict"),
            "\n    <verdict>\n        <p_spam>1</p_spam>\n    </verdict>");
  EXPECT_EQ(Json(spam, 1, "verdict"), "\n    \"verdict\":{\n        \"p_spam\":1\n    }");
}

TEST(NbxCompositeText, RecordSequenceAndMapForms) {
  TestAllocator t;
  Part part(t.get());
  part.p_answerCode.Select(1);
  part.p_answerStrings.push_back(nbx::String(t.get(), "a<b"));
  EXPECT_EQ(Xml(part),
            "<ReputationResponsePart>"
            "\n    <p_answerCode>\n        <p_trusted>1</p_trusted>\n    </p_answerCode>"
            "\n    <p_answerStrings>\n        <String>a&lt;b</String>\n    </p_answerStrings>"
            "\n</ReputationResponsePart>");
  EXPECT_EQ(Json(part),
            "{"
            "\n    \"p_answerCode\":{\n        \"p_trusted\":1\n    },"
            "\n    \"p_answerStrings\":{\n        \"a<b\",\n    },"
            "\n}");

  Part empty(t.get());
  EXPECT_EQ(Xml(empty),
            "<ReputationResponsePart>"
            "\n    <p_answerCode></p_answerCode>"
            "\n    <p_answerStrings></p_answerStrings>"
            "\n</ReputationResponsePart>");

  nbx::SequenceOF<std::uint64_t> ints(t.get());
  ints.push_back(7);
  EXPECT_EQ(Xml(ints), "<SequenceOF>\n    <uint64-t>7</uint64-t>\n</SequenceOF>");
  EXPECT_EQ(Json(ints), "{\n    7,\n}");
  nbx::SequenceOF<nbx::RAW_MD5Signature> digests(t.get());
  digests.push_back(nbx::RAW_MD5Signature());
  EXPECT_EQ(Json(digests), "{\n    \"RAW_MD5Signature\":\"notsupported\",\n}");

  nbx::MapOF<nbx::String, nbx::String> m(t.get());
  m.Set(nbx::String(t.get(), "k"), nbx::String(t.get(), "v"));
  EXPECT_EQ(Xml(m, 0, "lua_strings"),
            "<lua_strings>\n    <item>\n        <key>k</key>\n        <value>v</value>\n    </item>\n</lua_strings>");
  EXPECT_EQ(Json(m), "{\n    \"k\":\"v\",\n}");
  nbx::MapOF<nbx::String, nbx::String> none(t.get());
  EXPECT_EQ(Xml(none), "<MapOF></MapOF>");
  const std::string xml = Xml(m);
  EXPECT_EQ(m.ReadXml(xml.data(), xml.size(), 0, nullptr).status, -1);
}

TEST(NbxCompositeText, XmlRoundTrips) {
  TestAllocator t;
  Packet p(t.get());
  p.Select(8);
  Answer* a = p.reputation_response();
  a->p_reputationVerdict.Select(4);
  Part part(t.get());
  part.p_answerCode.Select(2);  // unknown in text: read back empty
  part.p_answerStrings.push_back(nbx::String(t.get(), "first & <second>"));
  part.p_answerStrings.push_back(nbx::String(t.get(), ""));
  a->p_responses.push_back(part);
  Part second(t.get());
  a->p_responses.push_back(second);
  for (int level : {0, 2}) {
    const std::string xml = Xml(p, level);
    Packet back(t.get());
    const nbx::DecodeResult r = back.ReadXml(xml.data(), xml.size(), level, nullptr);
    ASSERT_EQ(r.status, 0) << xml;
    EXPECT_EQ(r.count, xml.size());
    ASSERT_EQ(back.GetType(), 8);
    const Answer* b = back.reputation_response();
    EXPECT_EQ(b->p_reputationVerdict.GetType(), 4);
    ASSERT_EQ(b->p_responses.count(), 2u);
    EXPECT_EQ(b->p_responses[0].p_answerStrings.count(), 2u);
    EXPECT_STREQ(b->p_responses[0].p_answerStrings[0].c_str(), "first & <second>");
    EXPECT_TRUE(b->p_responses[0].p_answerCode.IsEmpty());  // the text form carries no unknown code
  }
  // A truncated document never reads past its end.
  const std::string xml = Xml(p);
  for (std::size_t cut = 0; cut < xml.size(); cut += 3) {
    Packet back(t.get());
    const nbx::DecodeResult r = back.ReadXml(xml.data(), cut, 0, nullptr);
    EXPECT_NE(r.status, 0) << cut;
    EXPECT_LE(r.count, cut);
  }
}

TEST(NbxCompositeText, ChoiceXmlSelectsByTheWholeName) {
  TestAllocator t;
  Packet p(t.get());
  p.Select(4);
  p.request2()->push_back(nbx::String(t.get(), "x"));
  const std::string xml = Xml(p);
  Packet back(t.get());
  ASSERT_EQ(back.ReadXml(xml.data(), xml.size(), 0, nullptr).status, 0);
  EXPECT_EQ(back.GetType(), 4);
  ASSERT_NE(back.request2(), nullptr);

  const std::string unknown =
      "<CC_Packet>\n    <mystery><a>1</a></mystery>\n</CC_Packet>";
  back.Select(1);
  const nbx::DecodeResult r = back.ReadXml(unknown.data(), unknown.size(), 0, nullptr);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, unknown.size());
  EXPECT_TRUE(back.IsEmpty());
  const std::string no_end = "<CC_Packet>\n    <mystery><a>1</a>";
  EXPECT_EQ(back.ReadXml(no_end.data(), no_end.size(), 0, nullptr).status, 1);
  const std::string wrong = "<Other></Other>";
  EXPECT_EQ(back.ReadXml(wrong.data(), wrong.size(), 0, nullptr).status, -1);
}

TEST(NbxCompositeText, SequenceXmlReadsEveryElementWhateverItsTag) {
  TestAllocator t;
  const std::string xml =
      "<a_long_sequence_tag>\n    <uint64-t>1</uint64-t>\n    <uint64-t>22</uint64-t>\n</a_long_sequence_tag>";
  nbx::SequenceOF<std::uint64_t> s(t.get());
  const nbx::DecodeResult r = s.ReadXml(xml.data(), xml.size(), 0, "a_long");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, xml.size());
  ASSERT_EQ(s.count(), 2u);
  EXPECT_EQ(s[1], 22u);
  nbx::SequenceOF<nbx::RAW_MD5Signature> d(t.get());
  d.push_back(nbx::RAW_MD5Signature());
  const std::string dx = Xml(d);
  EXPECT_EQ(d.ReadXml(dx.data(), dx.size(), 0, nullptr).status, -1);
}

// Sequences and maps in both text forms: a sink that refuses one piece and
// would take the later ones is called no more after the refusal, whichever
// piece it refuses, and holds exactly the text before it.
TEST(NbxCompositeText, SequencesAndMapsStopAtTheFirstRefusal) {
  TestAllocator t;
  nbx::SequenceOF<std::uint64_t> numbers(t.get());
  numbers.push_back(1);
  numbers.push_back(22);
  nbx::SequenceOF<nbx::String> texts(t.get());
  texts.push_back(nbx::String(t.get(), "a<b"));
  texts.push_back(nbx::String(t.get(), "c"));
  nbx::MapOF<nbx::String, nbx::String> map(t.get());
  map.Set(nbx::String(t.get(), "k"), nbx::String(t.get(), "v&"));
  map.Set(nbx::String(t.get(), "l"), nbx::String(t.get(), "w"));
  const struct {
    const char* name;
    const nbx::Atom* value;
  } table[] = {{"numbers", &numbers}, {"texts", &texts}, {"map", &map}};
  for (const auto& row : table) {
    for (const bool xml : {true, false}) {
      SCOPED_TRACE(std::string(row.name) + (xml ? " xml" : " json"));
      auto write = [&](nbx::WriteSink sink, void* user) {
        return xml ? row.value->WriteXml(sink, user, 1, "v") : row.value->WriteJson(sink, user, 1, "v");
      };
      nbx_testing::RefuseOnce all{static_cast<std::size_t>(-1), {}, 0};
      ASSERT_EQ(write(&nbx_testing::RefuseOnceSink, &all).status, 0);
      const std::string full = all.accepted;
      for (std::size_t refused = 0; refused < all.calls; ++refused) {
        nbx_testing::RefuseOnce once{refused, {}, 0};
        const nbx::EncodeResult r = write(&nbx_testing::RefuseOnceSink, &once);
        EXPECT_EQ(r.status, -1) << refused;
        EXPECT_EQ(once.calls, refused + 1) << "called after refusing piece " << refused;
        EXPECT_EQ(once.accepted, full.substr(0, once.accepted.size())) << refused;
        EXPECT_EQ(r.count, once.accepted.size()) << refused;
      }
    }
  }
}

TEST(NbxCompositeText, RefusingSinksFailTextWriters) {
  TestAllocator t;
  Packet p(t.get());
  p.Select(7);
  p.reputation_request()->Select(1);
  p.reputation_request()->p_Requests()->push_back(nbx::String(t.get(), "abc"));
  const std::string xml = Xml(p);
  for (std::size_t budget = 0;; ++budget) {
    nbx_testing::Budget b{budget, {}, 0};
    const nbx::EncodeResult r = p.WriteXml(&nbx_testing::BudgetSink, &b, 0, nullptr);
    if (r.status == 0) break;
    EXPECT_EQ(r.count, b.accepted.size());
    EXPECT_EQ(b.accepted, xml.substr(0, b.accepted.size()));
    ASSERT_LT(budget, 200u);
  }
  EXPECT_EQ(p.WriteJson(&nbx_testing::RefuseSink, nullptr, 0, nullptr).status, -1);
}

}  // namespace
