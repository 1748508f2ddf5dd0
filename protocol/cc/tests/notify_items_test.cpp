/*
 * Checks the notify item, which holds one of twelve alternatives or none, and the rule record that
 * one alternative lists. Select(tag) creates the empty value, the accessor of that alternative
 * returns it while the others return null, and the tests fill it through that pointer. On the wire
 * an item is its tag, the byte length of the value and the value. An item with nothing selected is
 * a lone code of -1. The tests follow items through bytes, XML and JSON, through reads split over
 * several calls, and through copies.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "cc_test_util.h"
#include "nbx_cc/notify_items.h"
#include "wutils/testing/test_allocator.h"

namespace {

using namespace cc_testing;
using namespace nbx;
using zep_testing::TestAllocator;

// The code -1 as a 64-bit two's complement number, seven bits a byte. Neither a length nor a value
// follows it.
const char* const kEmptyCode = "FF FF FF FF FF FF FF FF FF 01";

// Every alternative: tag, name, and what Select creates (by its empty form).
struct AltCase {
  std::int32_t tag;
  const char* name;
  const char* empty_bytes;  // the item right after Select(tag)
};

// Every new value takes one byte, 00, whether it is a number or the count of an empty list, string
// or map. That is why each row reads tag, length 01, 00.
const AltCase kAlts[] = {
    {1, "sender_ip", "01 01 00"},
    {2, "b_sender_ip", "02 01 00"},
    {3, "status", "03 01 00"},
    {4, "method", "04 01 00"},
    {5, "rate", "05 01 00"},
    {6, "application_id", "06 01 00"},
    {7, "application_version_maj", "07 01 00"},
    {8, "application_version_min", "08 01 00"},
    {9, "application_version_build", "09 01 00"},
    {10, "system_os", "0A 01 00"},
    {11, "rules", "0B 01 00"},
    {12, "lua_notify_strings", "0C 01 00"},
};

// True when the accessor for tag is the only one that is not null. A tag outside 1 to 12, such as
// -1, matches no position, so the function then asks that all accessors return null.
bool HasOnly(const CC_Notify2Item& i, std::int32_t tag) {
  // The order must follow the tags, because position k - 1 is compared with tag k.
  const bool present[] = {i.sender_ip() != nullptr,
                          i.b_sender_ip() != nullptr,
                          i.status() != nullptr,
                          i.method() != nullptr,
                          i.rate() != nullptr,
                          i.application_id() != nullptr,
                          i.application_version_maj() != nullptr,
                          i.application_version_min() != nullptr,
                          i.application_version_build() != nullptr,
                          i.system_os() != nullptr,
                          i.rules() != nullptr,
                          i.lua_notify_strings() != nullptr};
  for (std::int32_t k = 1; k <= 12; ++k)
    if (present[k - 1] != (k == tag)) return false;
  return true;
}

TEST(Notify2Item, EveryAlternativeIsCreatedEmptyUnderItsTag) {
  TestAllocator t;
  for (const AltCase& c : kAlts) {
    SCOPED_TRACE(c.name);
    CC_Notify2Item item(t.get());
    item.Select(c.tag);
    EXPECT_EQ(item.GetType(), c.tag);
    EXPECT_TRUE(HasOnly(item, c.tag));
    const std::string bytes = Encode(item);
    EXPECT_EQ(Hex(bytes), c.empty_bytes);
    // A second item that was never selected, so the alternative it ends up with can come only from
    // the tag in the bytes.
    CC_Notify2Item back(t.get());
    const DecodeResult r = back.Read(bytes.data(), bytes.size());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.count, bytes.size());
    EXPECT_TRUE(HasOnly(back, c.tag));
  }
  CC_Notify2Item none(t.get());
  EXPECT_TRUE(HasOnly(none, -1));
  EXPECT_EQ(Hex(Encode(none)), kEmptyCode);
  EXPECT_STREQ(none.TypeName(), "CC_Notify2Item");
}

TEST(Notify2Item, WorkedIntegerForms) {
  TestAllocator t;
  CC_Notify2Item item(t.get());
  item.Select(CC_Notify2Item::kStatus);
  *item.status() = 5;
  EXPECT_EQ(Hex(Encode(item)), "03 01 05");
  // Selecting again on the same item drops the status and creates a rate; the next encoding
  // carries tag 05 only.
  item.Select(CC_Notify2Item::kRate);
  *item.rate() = -1;
  const std::string rate = Encode(item);
  // Length 0A counts the ten bytes of the signed value. They are the same bytes as the empty code,
  // and only their place after a tag and a length tells them apart.
  EXPECT_EQ(Hex(rate), "05 0A FF FF FF FF FF FF FF FF FF 01");
  CC_Notify2Item back(t.get());
  ASSERT_EQ(back.Read(rate.data(), rate.size()).status, 0);
  ASSERT_NE(back.rate(), nullptr);
  EXPECT_EQ(*back.rate(), -1);
  EXPECT_EQ(Xml(back), "<CC_Notify2Item>\n    <rate>-1</rate>\n</CC_Notify2Item>");
  // No comma follows the single member here, whereas the rule record below writes one after its
  // last field.
  EXPECT_EQ(Json(back), "{\n    \"rate\":-1\n}");
}

TEST(Notify2Item, RuleAndListForms) {
  TestAllocator t;
  CC_Notify2Item item(t.get());
  item.Select(CC_Notify2Item::kRules);
  CC_ExecutedRule rule(t.get());
  rule.rule_id.Assign("abc");
  rule.weight_added = 2;
  ASSERT_EQ(item.rules()->push_back(rule), 0);
  // Length 6 covers the list count 01, the string length 03 with its three letters, and the weight
  // 02. The rule itself has no length of its own.
  EXPECT_EQ(Hex(Encode(item)), "0B 06 01 03 61 62 63 02");

  item.Select(CC_Notify2Item::kSenderIp);
  item.sender_ip()->push_back(300);
  // The length counts bytes, not elements: one element, 300, gives 01 AC 02, which is three bytes.
  EXPECT_EQ(Hex(Encode(item)), "01 03 01 AC 02");

  item.Select(CC_Notify2Item::kSystemOs);
  item.system_os()->Assign("os");
  EXPECT_EQ(Hex(Encode(item)), "0A 03 02 6F 73");

  item.Select(CC_Notify2Item::kLuaNotifyStrings);
  item.lua_notify_strings()->Set(String(t.get(), "k2"), String(t.get(), "v"));
  item.lua_notify_strings()->Set(String(t.get(), "k1"), String(t.get(), "w"));
  // k1 comes out before k2 although it was set later, so the bytes do not depend on the order of
  // the Set calls. Length 0B is 1 for the count plus 3 + 2 for each of the two pairs.
  EXPECT_EQ(Hex(Encode(item)), "0C 0B 02 02 6B 31 01 77 02 6B 32 01 76");
}

TEST(ExecutedRule, FormsAndNegativeWeight) {
  TestAllocator t;
  CC_ExecutedRule rule(t.get());
  EXPECT_STREQ(rule.TypeName(), "CC_ExecutedRule");
  EXPECT_EQ(Hex(Encode(rule)), "00 00");
  rule.rule_id.Assign("R1");
  rule.weight_added = -3;
  const std::string bytes = Encode(rule);
  // The low seven bits of -3 are 7D, which with the continuation bit give FD; the sign fills the
  // rest of the ten bytes.
  EXPECT_EQ(Hex(bytes), "02 52 31 FD FF FF FF FF FF FF FF FF 01");
  // Covers cuts inside the string as well as inside the ten-byte number, where a half-read value
  // must be carried over to the next call.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    CC_ExecutedRule back(t.get());
    const DecodeResult r = ReadSplit(back, bytes, cut);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Text(back.rule_id), "R1");
    EXPECT_EQ(back.weight_added, -3);
  }
  const std::string xml = Xml(rule);
  EXPECT_EQ(xml,
            "<CC_ExecutedRule>\n    <rule_id>R1</rule_id>\n    <weight_added>-3</weight_added>\n"
            "</CC_ExecutedRule>");
  EXPECT_EQ(Json(rule), "{\n    \"rule_id\":\"R1\",\n    \"weight_added\":-3,\n}");
  CC_ExecutedRule back(t.get());
  EXPECT_EQ(back.ReadXml(xml.data(), xml.size(), 0, nullptr).status, 0);
  EXPECT_EQ(Encode(back), bytes);
}

TEST(Notify2Item, ListOfItemsWithAnEmptyOne) {
  TestAllocator t;
  SequenceOF<CC_Notify2Item> list(t.get());
  CC_Notify2Item item(t.get());
  item.Select(CC_Notify2Item::kStatus);
  list.push_back(item);
  // An empty item keeps its place in the list. Its code ends it, so the reader must not look for a
  // length after it.
  list.push_back(CC_Notify2Item(t.get()));
  const std::string bytes = Encode(list);
  EXPECT_EQ(Hex(bytes), std::string("02 03 01 00 ") + kEmptyCode);
  SequenceOF<CC_Notify2Item> back(t.get());
  // The same list is read into again for every piece size, without a reset. The count stays 2, so
  // a new read replaces the elements of the finished one instead of adding to them.
  for (std::size_t piece = 1; piece <= bytes.size(); ++piece) {
    const DecodeResult r = ReadInPieces(back, bytes, piece);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(back.count(), 2u);
    EXPECT_EQ(back[0].GetType(), 3);
    EXPECT_TRUE(back[1].IsEmpty());
  }
}

TEST(Notify2Item, ValueArrivingInTwoCallsKeepsWhatWasRead) {
  TestAllocator t;
  CC_Notify2Item item(t.get());
  const std::string bytes = FromHex("01 04 03 01 02 03");  // sender_ip (1, 2, 3)
  // The four bytes are the tag, the length, the count 3 and the first element. Status 1 asks for
  // more input, and the element already read can be seen through the accessor.
  DecodeResult r = item.Read(bytes.data(), 4);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.count, 4u);
  ASSERT_NE(item.sender_ip(), nullptr);
  EXPECT_EQ(item.sender_ip()->count(), 1u);
  // The caller passes only what was not consumed and must use the same item, which remembers that
  // two elements are still due.
  r = item.Read(bytes.data() + 4, 2);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 2u);
  ASSERT_EQ(item.sender_ip()->count(), 3u);
  EXPECT_EQ((*item.sender_ip())[2], 3u);

  CC_Notify2Item text(t.get());
  const std::string os = FromHex("0A 06 05 6C 69 6E 75 78");
  // This cut falls inside a string, after two of its five letters.
  r = text.Read(os.data(), 5);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.count, 5u);
  r = text.Read(os.data() + 5, 3);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Text(*text.system_os()), "linux");
}

// Three names share the start application_version_, so matching by a prefix could select the wrong
// alternative.
TEST(Notify2Item, XmlSelectsTheAlternativeByItsWholeName) {
  TestAllocator t;
  struct XmlCase {
    const char* xml;
    std::int32_t tag;
    std::uint64_t value;
  } cases[] = {
      {"<CC_Notify2Item>\n    <application_version_build>7</application_version_build>\n"
       "</CC_Notify2Item>",
       9, 7},
      {"<CC_Notify2Item>\n    <application_version_min>8</application_version_min>\n"
       "</CC_Notify2Item>",
       8, 8},
      {"<CC_Notify2Item>\n    <application_version_maj>1</application_version_maj>\n"
       "</CC_Notify2Item>",
       7, 1},
      {"<CC_Notify2Item>\n    <status>5</status>\n</CC_Notify2Item>", 3, 5},
  };
  for (const XmlCase& c : cases) {
    SCOPED_TRACE(c.xml);
    CC_Notify2Item item(t.get());
    const DecodeResult r = item.ReadXml(c.xml, std::strlen(c.xml), 0, nullptr);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.count, std::strlen(c.xml));
    EXPECT_EQ(item.GetType(), c.tag);
    // Writing the item again checks the value along with the name.
    EXPECT_EQ(Xml(item), c.xml);
  }
  CC_Notify2Item item(t.get());
  const std::string status = cases[3].xml;
  ASSERT_EQ(item.ReadXml(status.data(), status.size(), 0, nullptr).status, 0);
  EXPECT_EQ(*item.status(), 5u);
}

TEST(Notify2Item, XmlRoundTripsExceptTheMap) {
  TestAllocator t;
  CC_Notify2Item item(t.get());
  item.Select(CC_Notify2Item::kRules);
  CC_ExecutedRule rule(t.get());
  rule.rule_id.Assign("a&b");
  rule.weight_added = 4;
  item.rules()->push_back(rule);
  // Level 1 indents the whole item by one step. The read below is given the same level.
  const std::string xml = Xml(item, 1);
  // The ampersand in the rule id is escaped on writing and has to be turned back on reading for
  // the bytes to agree.
  EXPECT_EQ(xml,
            "\n    <CC_Notify2Item>"
            "\n        <rules>"
            "\n            <CC_ExecutedRule>"
            "\n                <rule_id>a&amp;b</rule_id>"
            "\n                <weight_added>4</weight_added>"
            "\n            </CC_ExecutedRule>"
            "\n        </rules>"
            "\n    </CC_Notify2Item>");
  CC_Notify2Item back(t.get());
  const DecodeResult r = back.ReadXml(xml.data(), xml.size(), 1, nullptr);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, xml.size());
  EXPECT_EQ(Encode(back), Encode(item));

  item.Select(CC_Notify2Item::kLuaNotifyStrings);
  item.lua_notify_strings()->Set(String(t.get(), "k"), String(t.get(), "v"));
  const std::string map_xml = Xml(item);
  EXPECT_EQ(map_xml,
            "<CC_Notify2Item>\n    <lua_notify_strings>\n        <item>\n"
            "            <key>k</key>\n            <value>v</value>\n        </item>\n"
            "    </lua_notify_strings>\n</CC_Notify2Item>");
  // Maps can be written as XML but not read from it: the item's own output is refused with -1, so
  // this alternative can't be stored as XML and loaded again.
  EXPECT_EQ(back.ReadXml(map_xml.data(), map_xml.size(), 0, nullptr).status, -1);
}

TEST(Notify2Item, CopyIsDeep) {
  TestAllocator t;
  {
    CC_Notify2Item item(t.get());
    item.Select(CC_Notify2Item::kSystemOs);
    item.system_os()->Assign("one");
    // The copy gets a string of its own. Were it shared, assigning to the copy would change the
    // original, and both destructors would free it.
    CC_Notify2Item copy(item);
    copy.system_os()->Assign("two");
    EXPECT_EQ(Text(*item.system_os()), "one");
    EXPECT_EQ(Text(*copy.system_os()), "two");
  }
  EXPECT_EQ(t.live(), 0u);
  EXPECT_EQ(t.bad_frees(), 0u);
}

}  // namespace
