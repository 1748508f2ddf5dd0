/*
 * Checks the XML and JSON text forms of scalars, strings, octets and digests, and the XML readers
 * that take them back. Writers send small pieces to a sink and return the byte count; with a null
 * sink they only measure. The level sets the indentation and the name sets the tag or key, with a
 * null name selecting a default that depends on the function. Readers must get the same level and
 * name as the writer, and answer 0 for a complete element, 1 for input that ends too early and -1
 * for input that does not fit.
 */
#include "nbx/text.h"

#include <gtest/gtest.h>

#include <string>

#include "nbx/string.h"
#include "test_sink.h"
#include "wutils/testing/test_allocator.h"

namespace {

using nbx_testing::AppendSink;
using nbx_testing::RefuseSink;
using zep_testing::TestAllocator;

// Runs a writer against a collecting sink and returns the text. It also holds the writer to
// success and to a count equal to the bytes delivered, so callers need to compare only the text.
template <class F>
std::string Capture(F&& write, std::size_t* count = nullptr) {
  std::string out;
  const nbx::EncodeResult r = write(&AppendSink, &out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, out.size());
  if (count != nullptr) *count = r.count;
  return out;
}

TEST(NbxText, Indentation) {
  EXPECT_EQ(Capture([](auto s, void* u) { return nbx::WriteIndent(0, s, u); }), "\n");
  EXPECT_EQ(Capture([](auto s, void* u) { return nbx::WriteIndent(2, s, u); }), "\n        ");
  // The size is one newline plus four spaces a level: 1 + 4 * 3 = 13, and 161 at level 40.
  EXPECT_EQ(nbx::WriteIndent(3, nullptr, nullptr).count, 13u);
  EXPECT_EQ(nbx::WriteIndent(40, nullptr, nullptr).count, 161u);
  EXPECT_EQ(Capture([](auto s, void* u) { return nbx::WriteIndent(40, s, u); }),
            "\n" + std::string(160, ' '));
  EXPECT_EQ(nbx::XmlIndentSize(2), 9u);
}

struct ScalarCase {
  const char* what;
  std::string expected;
  // A plain function pointer, so the lambdas in the table cannot capture; each carries its own
  // value, level and name. This lets one case run with a collecting sink and again with a null
  // one.
  nbx::EncodeResult (*write)(nbx::WriteSink, void*);
};

// At level 0 these forms start without the newline that WriteIndent(0) gives. A null name picks
// the type's tag in XML, while in JSON it leaves out the key for integers but gives "bool" for
// booleans, where an empty name is needed to drop it.
const ScalarCase kScalars[] = {
    {"uint64 42 named count", "<count>42</count>",
     [](nbx::WriteSink s, void* u) { return nbx::WriteXmlUInt64(42, s, u, 0, "count"); }},
    {"uint64 42 at level 2", "\n        <count>42</count>",
     [](nbx::WriteSink s, void* u) { return nbx::WriteXmlUInt64(42, s, u, 2, "count"); }},
    {"uint64 default tag", "<uint64-t>18446744073709551615</uint64-t>",
     [](nbx::WriteSink s, void* u) { return nbx::WriteXmlUInt64(UINT64_MAX, s, u, 0, nullptr); }},
    {"int64 -5 default tag", "<int64-t>-5</int64-t>",
     [](nbx::WriteSink s, void* u) { return nbx::WriteXmlInt64(-5, s, u, 0, nullptr); }},
    {"bool default tag", "<bool>1</bool>",
     [](nbx::WriteSink s, void* u) { return nbx::WriteXmlBool(true, s, u, 0, nullptr); }},
    {"json uint64 no key", "42",
     [](nbx::WriteSink s, void* u) { return nbx::WriteJsonUInt64(42, s, u, 0, nullptr); }},
    {"json uint64 key", "\n    \"n\":42",
     [](nbx::WriteSink s, void* u) { return nbx::WriteJsonUInt64(42, s, u, 1, "n"); }},
    {"json int64", "\"r\":-7",
     [](nbx::WriteSink s, void* u) { return nbx::WriteJsonInt64(-7, s, u, 0, "r"); }},
    {"json bool default key", "\"bool\":0",
     [](nbx::WriteSink s, void* u) { return nbx::WriteJsonBool(false, s, u, 0, nullptr); }},
    {"json bool empty name", "1",
     [](nbx::WriteSink s, void* u) { return nbx::WriteJsonBool(true, s, u, 0, ""); }},
    {"octets default tag", "<raw>a&#x01;</raw>",
     [](nbx::WriteSink s, void* u) { return nbx::WriteXmlOctets("a\x01", 2, s, u, 0, nullptr); }},
    {"json octets", "\"blob\":\"notsupported\"",
     [](nbx::WriteSink s, void* u) { return nbx::WriteJsonOctets(s, u, 0, "blob"); }},
    {"decorated", "<x>",
     [](nbx::WriteSink s, void* u) { return nbx::WriteDecorated("<", "x", ">", s, u); }},
};

TEST(NbxText, ScalarForms) {
  for (const auto& c : kScalars) {
    EXPECT_EQ(Capture(c.write), c.expected) << c.what;
    // The measured size must match the written text, since a caller may use it to size a buffer
    // beforehand.
    EXPECT_EQ(c.write(nullptr, nullptr).count, c.expected.size()) << c.what;
  }
}

TEST(NbxText, StringForms) {
  TestAllocator t;
  nbx::String s(t.get(), "a<b&c");
  EXPECT_EQ(Capture([&](auto k, void* u) { return s.WriteXml(k, u, 0, "s"); }),
            "<s>a&lt;b&amp;c</s>");
  EXPECT_EQ(Capture([&](auto k, void* u) { return s.WriteJson(k, u, 0, "s"); }),
            "\"s\":\"a<b&c\"");
  // In XML the control byte 1B becomes an entity and '>' is escaped, while tab, quote, backslash,
  // 7F and FF pass through unchanged.
  nbx::String ctl(t.get(), "\x1b\t>\"\\\x7f\xff");
  EXPECT_EQ(Capture([&](auto k, void* u) { return ctl.WriteXml(k, u, 1, nullptr); }),
            "\n    <String>&#x1B;\t&gt;\"\\\x7f\xff</String>");
  EXPECT_EQ(Capture([&](auto k, void* u) { return ctl.WriteJson(k, u, 0, nullptr); }),
            "\"\\x1B\t>\\x22\\\x7f\xff\"");
  // The explicit length is needed because a zero byte would otherwise end the literal and leave an
  // empty string.
  nbx::String zero(t.get(), "\0", 1);
  EXPECT_EQ(Capture([&](auto k, void* u) { return zero.WriteXml(k, u, 0, "z"); }),
            "<z>&#x00;</z>");

  // Octets share the String tag and the XML escaping of text, but their JSON form is a fixed
  // placeholder that does not carry the content.
  nbx::OctetString o(t.get(), "\x01<", 2);
  EXPECT_EQ(Capture([&](auto k, void* u) { return o.WriteXml(k, u, 0, nullptr); }),
            "<String>&#x01;&lt;</String>");
  EXPECT_EQ(Capture([&](auto k, void* u) { return o.WriteJson(k, u, 0, "blob"); }),
            "\"blob\":\"notsupported\"");

  // A plain Atom has no content to write: XML gives an empty element and JSON an empty value.
  nbx::Atom atom;
  EXPECT_EQ(Capture([&](auto k, void* u) { return atom.WriteXml(k, u, 0, nullptr); }), "<Atom/>");
  EXPECT_EQ(Capture([&](auto k, void* u) { return atom.WriteJson(k, u, 1, "a"); }),
            "\n    \"a\":\"\"");
}

TEST(NbxText, DigestForms) {
  nbx::RAW_MD5Signature d;
  d.bytes[0] = '<';
  d.bytes[1] = 'A';
  std::string expected = "<RAW_MD5Signature>&lt;A";
  // The 14 bytes left at zero each appear as an entity, so the digest is written in full length
  // and does not stop at the first zero.
  for (int i = 2; i < 16; ++i) expected += "&#x00;";
  expected += "</RAW_MD5Signature>";
  EXPECT_EQ(Capture([&](auto k, void* u) { return nbx::WriteXmlDigest(d, k, u, 0, nullptr); }),
            expected);
  EXPECT_EQ(Capture([&](auto k, void* u) { return nbx::WriteJsonDigest(d, k, u, 0, nullptr); }),
            "\"RAW_MD5Signature\":\"notsupported\"");
  // Digests are write-only in XML: reading is refused even for the writer's own output.
  EXPECT_EQ(nbx::ReadXmlRaw(d.bytes, 16, expected.data(), expected.size(), 0, nullptr).status, -1);
}

TEST(NbxText, EveryRefusedPieceIsAFailure) {
  TestAllocator t;
  nbx::String s(t.get(), "ab");
  const nbx::EncodeResult r = s.WriteXml(&RefuseSink, nullptr, 0, "s");
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(nbx::WriteXmlUInt64(1, &RefuseSink, nullptr, 0, "n").status, -1);
  EXPECT_EQ(nbx::WriteJsonUInt64(1, &RefuseSink, nullptr, 0, nullptr).status, -1);
  EXPECT_EQ(nbx::WriteIndent(1, &RefuseSink, nullptr).status, -1);

  // Refusal inside the contents: the count holds the bytes accepted before.
  nbx_testing::Budget b{4, {}, 0};  // "<", "s", ">", "a"
  const nbx::EncodeResult mid = s.WriteXml(&nbx_testing::BudgetSink, &b, 0, "s");
  EXPECT_EQ(mid.status, -1);
  EXPECT_EQ(mid.count, 4u);
  EXPECT_EQ(b.accepted, "<s>a");
  EXPECT_EQ(b.calls, 5u);  // nothing is offered after the refusal
}

TEST(NbxText, ReadDecorated) {
  const char* start = nullptr;
  // The count covers both delimiters, 1 + 3 + 1 = 5, while start is set to the text between them.
  // It points into the input and is not terminated, hence the explicit length 3 below.
  nbx::DecodeResult r = nbx::ReadDecorated("<", &start, ">", "<abc>rest", 9);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 5u);
  EXPECT_EQ(std::string(start, 3), "abc");
  EXPECT_EQ(nbx::ReadDecorated("<", &start, ">", "", 0).status, 1);
  // A partly matching prefix is unfinished input and not a mismatch, so the answer is 1.
  r = nbx::ReadDecorated("</", &start, ">", "<", 1);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.count, 1u);  // never beyond the input
  r = nbx::ReadDecorated("<", &start, ">", "<abc", 4);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.count, 4u);
}

// Count and value are compared only when status is 0; in the other rows they are fillers.
struct ReadCase {
  std::string input;
  std::int32_t level;
  const char* name;
  std::int32_t status;
  std::size_t count;
  std::uint64_t value;
};

TEST(NbxText, ReadUInt64Elements) {
  // Digits are read up to the first other character, so "4x" gives 4, but text without a leading
  // digit is refused. The count spans indentation and both tags and stops there: "\n    <n>7</n>"
  // is 5 + 3 + 1 + 4 = 13, leaving "tail" unread.
  const ReadCase cases[] = {
      {"<uint64-t>42</uint64-t>", 0, nullptr, 0, 23, 42},
      {"<uint64-t>4x</uint64-t>", 0, nullptr, 0, 23, 4},
      {"<other>42</other>", 0, nullptr, -1, 0, 0},
      {"<uint64-t>42", 0, nullptr, 1, 0, 0},
      {"<uint64-t>", 0, nullptr, 1, 0, 0},
      {"<uint64-t>x</uint64-t>", 0, nullptr, -1, 0, 0},
      {"\n    <n>7</n>tail", 1, "n", 0, 13, 7},
      {"\n    <n", 1, "n", 1, 0, 0},
      {"\n  ", 1, "n", 1, 0, 0},
      {"<count>9</count>", 0, "cou", 0, 16, 9},  // a tag that begins with the name
  };
  for (const auto& c : cases) {
    std::uint64_t v = 0;
    const nbx::DecodeResult r =
        nbx::ReadXmlUInt64(&v, c.input.data(), c.input.size(), c.level, c.name);
    EXPECT_EQ(r.status, c.status) << c.input;
    if (c.status == 0) {
      EXPECT_EQ(r.count, c.count) << c.input;
      EXPECT_EQ(v, c.value) << c.input;
    }
    EXPECT_LE(r.count, c.input.size()) << c.input;
  }
  std::int64_t i = 0;
  const std::string neg = "<int64-t>-5</int64-t>";
  EXPECT_EQ(nbx::ReadXmlInt64(&i, neg.data(), neg.size(), 0, nullptr).status, 0);
  EXPECT_EQ(i, -5);
  bool b = false;
  // A nonzero number other than 1 also reads as true.
  const std::string yes = "<bool>3</bool>";
  EXPECT_EQ(nbx::ReadXmlBool(&b, yes.data(), yes.size(), 0, nullptr).status, 0);
  EXPECT_TRUE(b);
}

TEST(NbxText, ElementTextLimit) {
  // 254 zeros and a 1 make 255 characters, the longest text accepted here; 256 are refused
  // although their value would be just 0.
  const std::string ok = "<n>" + std::string(254, '0') + "1</n>";
  std::uint64_t v = 0;
  EXPECT_EQ(nbx::ReadXmlUInt64(&v, ok.data(), ok.size(), 0, "n").status, 0);
  EXPECT_EQ(v, 1u);
  const std::string too_long = "<n>" + std::string(256, '0') + "</n>";
  EXPECT_EQ(nbx::ReadXmlUInt64(&v, too_long.data(), too_long.size(), 0, "n").status, -1);
}

TEST(NbxText, ReadsNoFurtherThanTheGivenLength) {
  // The bytes past the given length would complete the element; they must not be used.
  const std::string text = "<uint64-t>42</uint64-t>";
  for (std::size_t cut = 0; cut < text.size(); ++cut) {
    std::uint64_t v = 0;
    const nbx::DecodeResult r = nbx::ReadXmlUInt64(&v, text.data(), cut, 0, nullptr);
    EXPECT_NE(r.status, 0) << cut;
    EXPECT_LE(r.count, cut);
  }
  TestAllocator t;
  const std::string s = "<s>abc</s>";
  for (std::size_t cut = 0; cut < s.size(); ++cut) {
    // A fresh string for each cut keeps an unfinished attempt from affecting the next one.
    nbx::String str(t.get());
    const nbx::DecodeResult r = str.ReadXml(s.data(), cut, 0, "s");
    EXPECT_NE(r.status, 0) << cut;
    EXPECT_LE(r.count, cut);
  }
}

TEST(NbxText, StringXmlReadingDecodesTheWritersEntities) {
  TestAllocator t;
  nbx::String s(t.get());
  const std::string amp = "<s>a&amp;b</s>";
  nbx::DecodeResult r = s.ReadXml(amp.data(), amp.size(), 0, "s");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, amp.size());
  EXPECT_EQ(std::string(s.c_str(), s.GetLength()), "a&b");

  // Round trip over all 256 byte values, so bytes written as entities and bytes written raw must
  // both come back, the zero byte included.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  nbx::String src(t.get(), all.data(), all.size());
  std::string xml;
  src.WriteXml(&AppendSink, &xml, 2, "blob");
  nbx::String back(t.get());
  r = back.ReadXml(xml.data(), xml.size(), 2, "blob");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, xml.size());
  EXPECT_EQ(std::string(back.c_str(), back.GetLength()), all);

  const std::string open = "<s>abc";
  r = s.ReadXml(open.data(), open.size(), 0, "s");
  EXPECT_EQ(r.status, 1);
  // Unlike a short varint, an unterminated element counts its whole input as consumed.
  EXPECT_EQ(r.count, open.size());
  const std::string wrong = "<t>abc</t>";
  EXPECT_EQ(s.ReadXml(wrong.data(), wrong.size(), 0, "s").status, -1);
  // An ampersand that starts no known entity is an error and is not kept as text.
  const std::string bad_entity = "<s>a&b</s>";
  EXPECT_EQ(s.ReadXml(bad_entity.data(), bad_entity.size(), 0, "s").status, -1);
  // The string still exists from the reads above, so a length of 0 shows that an empty element
  // leaves no earlier text behind.
  const std::string dflt = "<String></String>";
  EXPECT_EQ(s.ReadXml(dflt.data(), dflt.size(), 0, nullptr).status, 0);
  EXPECT_EQ(s.GetLength(), 0u);

  nbx::OctetString o(t.get());
  // Accepts lower-case hex digits, and an entity for FF, which the writer sends raw.
  const std::string oct = "<String>&#x01;&#xff;</String>";
  EXPECT_EQ(o.ReadXml(oct.data(), oct.size(), 0, nullptr).status, 0);
  EXPECT_EQ(std::string(o.c_str(), o.GetLength()), "\x01\xff");
}

}  // namespace
