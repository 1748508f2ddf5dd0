// The JSON-like storage through the node interface: tree shape, values,
// loading, saving, autoSave and the factory's argument checks.
#include <gtest/gtest.h>

#include <string>

#include <storage/json_storage.h>
#include <storage/object_factory.h>
#include <yra/object_root.h>
#include <yra/ref_ptr.h>

#include "storage_test_support.h"

namespace storage {
namespace {

using storage_test::MemoryIO;
using yra::StorageValue;

// Both layout fields are all ones, the bit pattern of the -1 that the text writer's tests use for
// output without spaces or line breaks. Expected texts can therefore be compared byte for byte.
// Flags 0 keeps ':' between name and value.
constexpr JsonStorageOptions kCompact{0xFFFFFFFFu, 0xFFFFFFFFu, 0};

// Every test gets its factory the way a client does: class id to object factory, object factory to
// instance, instance to the second interface. Test bodies keep their storage handles in locals,
// which are gone before TearDown runs, so whatever the locator still counts there is a leak.
class JsonStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    yra::ref_ptr<yra::IObjectFactory> factory;
    ASSERT_EQ(GetStorageObjectFactory(&locator, kClsidJsonStorageFactory, factory.put()), 0);
    ASSERT_EQ(factory->CreateInstance(&locator, IJsonStorageFactoryEx::kIid, ex.put_void()), 0);
    ASSERT_EQ(ex->QueryInterface(IJsonStorageFactory::kIid, first.put_void()), 0);
  }
  // The fixture's own handles must go first, because they hold the references and allocations that
  // the two checks expect to be gone.
  void TearDown() override {
    first.reset();
    ex.reset();
    EXPECT_EQ(locator.refs, 0u);
    EXPECT_TRUE(locator.allocator.live.empty());
  }
  // Loads with the stream attached, since the second argument is false, so Flush can write back to
  // io. On failure the returned pointer is empty, and the code is available only if result was
  // given.
  yra::ref_ptr<yra::IStorage> Load(MemoryIO* io, const JsonStorageOptions* options = &kCompact,
                                   bool autoSave = false, yra::result_t* result = nullptr) {
    yra::ref_ptr<yra::IStorage> s;
    const yra::result_t r = ex->Load(io, false, options, autoSave, s.put());
    if (result) *result = r;
    return s;
  }

  // Declared before the handles and so destroyed after them: a handle left over from a failed
  // SetUp can still reach the locator while it is released.
  storage_test::FakeLocator locator;
  yra::ref_ptr<IJsonStorageFactoryEx> ex;
  yra::ref_ptr<IJsonStorageFactory> first;
};

// The stream holds a valid "{}", so the missing argument is the only ground for each refusal.
TEST_F(JsonStorageTest, FactoryRefusesNullArguments) {
  MemoryIO io("{}");
  yra::ref_ptr<yra::IStorage> s;
  EXPECT_EQ(first->Create(nullptr, nullptr, s.put()), yra::kInvalidArgument);
  EXPECT_EQ(first->Create(&io, nullptr, nullptr), yra::kInvalidArgument);
  EXPECT_EQ(first->Load(nullptr, false, nullptr, s.put()), yra::kInvalidArgument);
  EXPECT_EQ(first->Load(&io, false, nullptr, nullptr), yra::kInvalidArgument);
  EXPECT_EQ(ex->Create(nullptr, nullptr, true, s.put()), yra::kInvalidArgument);
  EXPECT_EQ(ex->Load(nullptr, false, nullptr, true, s.put()), yra::kInvalidArgument);
  void* other = nullptr;
  EXPECT_EQ(ex->QueryInterface(0x12345678, &other), yra::kInterfaceNotSupported);
  // A refused call must leave no reference on the stream, not even in the cases where the stream
  // itself was fine.
  EXPECT_EQ(io.refs, 0u);
}

// A new node has no shape until its first child arrives. The name "0000" turns "list" into an
// array, a name such as "list" turns the root into an object, and "item", which never gets a
// child, is saved as null.
TEST_F(JsonStorageTest, NodesBecomeArraysOrObjectsAndSaveWithDefaults) {
  MemoryIO io;
  yra::ref_ptr<yra::IStorage> root;
  // Null options select the defaults, which give the indented layout expected below, unlike
  // kCompact.
  ASSERT_EQ(ex->Create(&io, nullptr, false, root.put()), 0);
  yra::ref_ptr<yra::IStorage> list, item, obj;
  ASSERT_EQ(root->CreateNode("list", list.put()), 0);
  ASSERT_EQ(list->CreateNode("0000", item.put()), 0);
  StorageValue v;
  v.Set<StorageValue::kUInt32>(8080);
  ASSERT_EQ(item->SetValue("port", &v, nullptr), 0);
  ASSERT_EQ(root->CreateNode("item", obj.put()), 0);
  v.Set<StorageValue::kWideString>(yra::string16_t(u"a\"b"));
  ASSERT_EQ(root->SetValue("name", &v, nullptr), 0);
  ASSERT_EQ(root->Flush(), 0);
  EXPECT_EQ(io.data,
            "{\n  \"list\": \n      [\n        {\n          \"port\": 8080\n        }\n      ],\n"
            "  \"item\": null,\n  \"name\": \"a\\\"b\"\n}");
  EXPECT_EQ(storage_test::NameOf(item.get()), "0000");
  EXPECT_EQ(storage_test::NameOf(root.get()), "");
  // Starts at a number that no call here should return, so a call that reports success without
  // writing the count is noticed.
  std::uint32_t count = 9;
  EXPECT_EQ(root->GetNodesCount(&count), 0);
  // "list" and "item" both count: a node without a shape is still a node, although it is saved as
  // null.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(root->GetValuesCount(&count), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(obj->GetValuesCount(&count), 0);
  EXPECT_EQ(count, 0u);
  yra::ref_ptr<yra::IStorage> bad;
  // The array holds one element, so position 5 would leave a gap. An array grows only at its end.
  EXPECT_EQ(list->CreateNode("0005", bad.put()), yra::kInvalidArgument);
  EXPECT_EQ(root->CreateNode(nullptr, bad.put()), yra::kInvalidArgument);
}

// With an empty StorageValue the storage picks the kind from the text; a value that already has a
// kind asks for that kind instead. Both ways are covered here.
TEST_F(JsonStorageTest, DetectsKindsOfLoadedTexts) {
  MemoryIO io("{\"u\":4294967295,\"u64\":4294967296,\"neg\":-2147483648,\"d\":1e3,\"s\":\"12\",\"b\":true,"
              "\"w\":abc}");
  yra::ref_ptr<yra::IStorage> root = Load(&io);
  ASSERT_TRUE(root);
  struct Case {
    const char* name;
    // The tags are plain numbers instead of the StorageValue constants, so renumbering the kinds
    // fails here even if all the code is rebuilt with the new numbers.
    std::uint32_t tag;
  } cases[] = {{"u", 9}, {"u64", 10}, {"neg", 6}, {"d", 11}, {"s", 15}, {"b", 2}};
  for (const Case& c : cases) {
    // A fresh value for each round. One kept from the round before would already have a kind and
    // would request it instead of having it detected.
    StorageValue v;
    ASSERT_EQ(root->GetValue(c.name, &v, nullptr), 0) << c.name;
    EXPECT_EQ(v.tag(), c.tag) << c.name;
  }
  StorageValue v;
  // The bare word abc is present but is no number, true or false, so it gives kUnexpected. Only a
  // name that does not exist gives kNotFound.
  EXPECT_EQ(root->GetValue("w", &v, nullptr), yra::kUnexpected);
  EXPECT_EQ(root->GetValue("missing", &v, nullptr), yra::kNotFound);
  // The kind set here is the request. The text -1 is then cut to 16 bits, which gives 65535, and
  // is not refused as out of range.
  v.Emplace<StorageValue::kUInt16>();
  MemoryIO neg("{\"x\":-1}");
  yra::ref_ptr<yra::IStorage> r2 = Load(&neg);
  ASSERT_EQ(r2->GetValue("x", &v, nullptr), 0);
  EXPECT_EQ(*v.Get<StorageValue::kUInt16>(), 65535);
  StorageValue at;
  // Values are numbered from 0 in document order: u, u64, neg, d, s, b, w. Number 5 is therefore
  // "b", and 7 is one past the last.
  ASSERT_EQ(root->GetValueAt(5, &at, nullptr), 0);
  EXPECT_EQ(at.tag(), StorageValue::kBool);
  EXPECT_EQ(root->GetValueAt(7, &at, nullptr), yra::kNotFound);
}

// JSON has no byte or date type, so both are saved as quoted strings: bytes as two-digit hex
// separated by spaces, and the "no time" date as an empty string.
TEST_F(JsonStorageTest, BytesAndDatesRoundTrip) {
  MemoryIO io;
  yra::ref_ptr<yra::IStorage> root;
  ASSERT_EQ(ex->Create(&io, &kCompact, false, root.put()), 0);
  StorageValue v;
  yra::ByteVector bytes;
  bytes.push_back(0x0A);
  bytes.push_back(0xFF);
  v.Set<StorageValue::kByteVector>(bytes);
  ASSERT_EQ(root->SetValue("bytes", &v, nullptr), 0);
  v.Set<StorageValue::kDateTime>(StorageValue::kNoTime);
  ASSERT_EQ(root->SetValue("when", &v, nullptr), 0);
  ASSERT_EQ(root->Flush(), 0);
  EXPECT_EQ(io.data, "{\"bytes\":\"0a ff\",\"when\":\"\"}");
  StorageValue back;
  // The saved text is quoted, and an empty value would come back as a wide string. Presetting the
  // kind is what turns the text back into bytes.
  back.Emplace<StorageValue::kByteVector>();
  ASSERT_EQ(root->GetValue("bytes", &back, nullptr), 0);
  ASSERT_EQ(back.Get<StorageValue::kByteVector>()->size(), 2u);
  EXPECT_EQ((*back.Get<StorageValue::kByteVector>())[1], 0xFF);
  std::uint64_t when = 0;
  // With a reference the result goes straight into when, and the value keeps its reference flag.
  // The start value 0 differs from what the test expects to find there.
  back.SetReference<StorageValue::kDateTime>(&when);
  ASSERT_EQ(root->GetValue("when", &back, nullptr), 0);
  EXPECT_EQ(when, StorageValue::kNoTime);
  EXPECT_EQ(back.tag(), StorageValue::kDateTime | StorageValue::kRefFlag);
}

TEST_F(JsonStorageTest, UniqueIdIsDroppedWhenAsked) {
  MemoryIO io;
  JsonStorageOptions options = kCompact;
  // Flag 1 makes the storage drop "unique_id". Setting it still reports success, so callers need
  // not know about the option, but nothing is stored.
  options.flags = 1;
  yra::ref_ptr<yra::IStorage> root;
  ASSERT_EQ(ex->Create(&io, &options, false, root.put()), 0);
  StorageValue v;
  v.Set<StorageValue::kUInt32>(5);
  EXPECT_EQ(root->SetValue("unique_id", &v, nullptr), 0);
  EXPECT_EQ(root->GetValue("unique_id", &v, nullptr), yra::kNotFound);
  // Only the exact name is meant; a longer name that begins the same way is an ordinary value.
  EXPECT_EQ(root->SetValue("unique_idx", &v, nullptr), 0);
  // The low byte is now 0, so "unique_id" is kept and the name is followed by "=>". The two
  // settings work independently of each other.
  options.flags = 0x0100;  // second byte: arrows
  MemoryIO io2;
  yra::ref_ptr<yra::IStorage> arrows;
  ASSERT_EQ(ex->Create(&io2, &options, false, arrows.put()), 0);
  // v still holds 5 here: the lookup that ended in kNotFound did not change it, as the saved text
  // shows.
  ASSERT_EQ(arrows->SetValue("unique_id", &v, nullptr), 0);
  ASSERT_EQ(arrows->Flush(), 0);
  EXPECT_EQ(io2.data, "{\"unique_id\"=>5}");
}

// Setting an empty value means removal. "b" sits between two other members, so the saved text also
// shows that its comma goes with it.
TEST_F(JsonStorageTest, EmptyValueRemovesTheMemberAndTheFileStaysReadable) {
  MemoryIO io("{\"a\":\"1\",\"b\":2,\"c\":{}}");
  yra::ref_ptr<yra::IStorage> root = Load(&io);
  ASSERT_TRUE(root);
  StorageValue empty;
  EXPECT_EQ(root->SetValue("b", &empty, nullptr), 0);
  EXPECT_EQ(root->SetValue("c", &empty, nullptr), 0);  // a node, not a value: stays
  // Removing a name that does not exist counts as success.
  EXPECT_EQ(root->SetValue("zz", &empty, nullptr), 0);
  StorageValue object;
  // A null object still has the object kind, so it is not taken for an empty value and does not
  // remove anything. It has no text form and is refused.
  object.AdoptObject(nullptr);
  EXPECT_EQ(root->SetValue("o", &object, nullptr), yra::kInvalidType);
  ASSERT_EQ(root->Flush(), 0);
  EXPECT_EQ(io.data, "{\"a\":\"1\",\"c\":{}}");
  // The stream was just written, so it is rewound for the next load to read the document from its
  // start.
  io.pos = 0;
  yra::result_t r = -1;
  yra::ref_ptr<yra::IStorage> again = Load(&io, &kCompact, false, &r);
  EXPECT_EQ(r, 0);
}

// A failed save must leave the document changed and ready for another try. The second Flush
// succeeds without a new SetValue.
TEST_F(JsonStorageTest, SaveReplacesTheStreamOnlyAfterRendering) {
  MemoryIO io("{\"a\":\"1\"}");
  yra::ref_ptr<yra::IStorage> root = Load(&io);
  StorageValue v;
  v.Set<StorageValue::kInt32>(-3);
  ASSERT_EQ(root->SetValue("a", &v, nullptr), 0);
  io.writeFailure = yra::kPlatformSharingViolation;
  EXPECT_EQ(root->Flush(), yra::kPlatformSharingViolation);
  io.writeFailure = 0;
  ASSERT_EQ(root->Flush(), 0);
  // The new text has 8 bytes and the old one had 9, so a save that only wrote over the beginning
  // would leave a stray brace at the end.
  EXPECT_EQ(io.data, "{\"a\":-3}");
  // The failed attempt never got as far as flushing the stream, so just the successful save is
  // counted.
  EXPECT_EQ(io.flushes, 1);
}

// The save belongs to the release of the last handle of any node, not to the release of the root.
// Three cases follow: a document only read, one changed through a child that outlives the root,
// and a new one.
TEST_F(JsonStorageTest, AutoSaveOnLastReleaseOnlyWhenChanged) {
  MemoryIO io("{\"a\":\"1\"}");
  {
    yra::ref_ptr<yra::IStorage> root = Load(&io, &kCompact, true);
    ASSERT_TRUE(root);
  }
  EXPECT_EQ(io.writes, 0);
  // The load above moved the position, and nothing was written that would have changed the text,
  // so a rewind is enough to load it again.
  io.pos = 0;
  yra::ref_ptr<yra::IStorage> child;
  {
    yra::ref_ptr<yra::IStorage> root = Load(&io, &kCompact, true);
    ASSERT_EQ(root->CreateNode("n", child.put()), 0);
  }
  EXPECT_EQ(io.writes, 0);  // the child keeps the document alive
  StorageValue v;
  v.Set<StorageValue::kBool>(false);
  ASSERT_EQ(child->SetValue("f", &v, nullptr), 0);
  // This was the last handle on the document. Its release writes the text and then lets go of the
  // stream, which is why refs is 0 afterwards.
  child.reset();
  EXPECT_EQ(io.data, "{\"a\":\"1\",\"n\":{\"f\":false}}");
  EXPECT_EQ(io.refs, 0u);

  // A created document is saved even if nobody touched it, because its stream does not hold a
  // readable document yet. An untouched root is written as an empty object.
  MemoryIO fresh;
  { yra::ref_ptr<yra::IStorage> created;
    ASSERT_EQ(ex->Create(&fresh, &kCompact, true, created.put()), 0); }
  EXPECT_EQ(fresh.data, "{}");
}

TEST_F(JsonStorageTest, DetachedLoadAndBadDocuments) {
  MemoryIO io("{\"a\":\"1\"}");
  yra::ref_ptr<yra::IStorage> root;
  // The second argument true cuts the document off from its stream after reading. Flush then has
  // no target, and autoSave, although requested, writes nothing.
  ASSERT_EQ(ex->Load(&io, true, nullptr, true, root.put()), 0);
  EXPECT_EQ(root->Flush(), yra::kInvalidState);
  root.reset();
  EXPECT_EQ(io.writes, 0);
  EXPECT_EQ(io.refs, 0u);

  // A string or null parses well but cannot be a root, which must be a container. Input that ends
  // where a value is due gives kInvalidState, and a wrong character there gives kUnexpected.
  struct Case {
    const char* text;
    yra::result_t code;
  } cases[] = {{"\"text\"", yra::kUnexpected}, {"null", yra::kUnexpected}, {"", yra::kInvalidState},
               {"[1,", yra::kInvalidState},     {"{\"a\":}", yra::kUnexpected}};
  for (const Case& c : cases) {
    MemoryIO bad(c.text);
    yra::result_t r = 0;
    yra::ref_ptr<yra::IStorage> s = Load(&bad, &kCompact, true, &r);
    EXPECT_EQ(r, c.code) << c.text;
    EXPECT_FALSE(s);
    // autoSave was on, so this shows that a failed load never writes over the text it could not
    // read.
    EXPECT_EQ(bad.writes, 0);
    EXPECT_EQ(bad.refs, 0u);
  }
}

TEST_F(JsonStorageTest, NodeLookupsAndRemoval) {
  MemoryIO io("{\"arr\":[\"t\",{\"k\":\"v\"},[]],\"text\":\"x\"}");
  yra::ref_ptr<yra::IStorage> root = Load(&io);
  yra::ref_ptr<yra::IStorage> arr, second, none;
  ASSERT_EQ(root->GetNode("arr", arr.put()), 0);
  EXPECT_EQ(root->GetNode("text", none.put()), yra::kNotFound);
  EXPECT_EQ(root->GetNode("zzz", none.put()), yra::kNotFound);
  // Numbers count nodes only and skip values. The array holds the text "t", an object and an
  // array, so node 0 is the element at position 1, and its name is "0001".
  ASSERT_EQ(arr->GetNode(0u, second.put()), 0);
  EXPECT_EQ(storage_test::NameOf(second.get()), "0001");
  char name[8];
  // On entry size is the room in the buffer, on success the length of the name without its
  // terminator: 8 goes in and 4 comes out for "0002".
  std::uint32_t size = sizeof(name);
  ASSERT_EQ(arr->GetNodeName(1, name, &size), 0);
  EXPECT_EQ(std::string(name, size), "0002");
  // Four characters would fit, but the terminator needs a fifth byte.
  size = 4;
  EXPECT_EQ(arr->GetNodeName(1, name, &size), yra::kBufferTooSmall);
  // A null buffer with size 0 asks for the space needed. The answer, 5, includes the terminator,
  // unlike the length reported after a copy.
  size = 0;
  ASSERT_EQ(arr->GetNodeName(1, nullptr, &size), 0);
  EXPECT_EQ(size, 5u);
  StorageValue v;
  ASSERT_EQ(second->GetValue("k", &v, nullptr), 0);
  EXPECT_EQ(*v.Get<StorageValue::kWideString>(), yra::string16_t(u"v"));
  // The size is set again inside the call because the query above left 5 in it. Value 0 is "text",
  // since "arr" is a node and is not counted.
  EXPECT_EQ(root->GetValueName(0, name, &(size = sizeof(name))), 0);
  EXPECT_EQ(std::string(name, size), "text");

  ASSERT_EQ(root->RemoveNode("arr"), 0);
  // Handles on a removed member read as missing and stay safe.
  EXPECT_EQ(second->GetValue("k", &v, nullptr), yra::kNotFound);
  std::uint32_t count = 7;
  // Counting on a removed node succeeds with 0, while looking up a value in it gives kNotFound.
  EXPECT_EQ(arr->GetNodesCount(&count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(root->RemoveNode("arr"), yra::kNotFound);
}

// Handles find their members by name and walks go on from the last step;
// both must see every change made through any handle.
TEST_F(JsonStorageTest, WalksAndLookupsFollowChangesMadeThroughOtherHandles) {
  std::string text = "{\"obj\":{";
  // The keys run from k0 to k79 and then again from k0 to k19, while the values run from 0 to 99.
  // So k5 occurs twice, first with "5" and later with "85".
  for (int i = 0; i < 100; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i % 80) + "\":\"" + std::to_string(i) + "\"";
  text += ",\"sub\":{\"x\":\"first\"},\"sub\":{\"x\":\"second\"}},\"arr\":[";
  for (int i = 0; i < 100; ++i) text += (i ? ",{\"id\":\"" : "{\"id\":\"") + std::to_string(i) + "\"}";
  text += "]}";
  MemoryIO io(text);
  yra::ref_ptr<yra::IStorage> root = Load(&io);
  ASSERT_TRUE(root);
  yra::ref_ptr<yra::IStorage> obj, obj2, arr, arr2;
  ASSERT_EQ(root->GetNode("obj", obj.put()), 0);
  ASSERT_EQ(root->GetNode("obj", obj2.put()), 0);
  ASSERT_EQ(root->GetNode("arr", arr.put()), 0);
  ASSERT_EQ(root->GetNode("arr", arr2.put()), 0);
  // Gives "-" for any failure, so a missing value shows up as a plain text difference. The cast is
  // enough because all texts used here are ASCII.
  auto text16 = [](yra::IStorage* node, const char* name) {
    StorageValue v;
    if (node->GetValue(name, &v, nullptr) != 0) return std::string("-");
    std::string out;
    for (char16_t c : *v.Get<StorageValue::kWideString>()) out += static_cast<char>(c);
    return out;
  };
  auto valueAt = [](yra::IStorage* node, std::uint32_t index) {
    StorageValue v;
    if (node->GetValueAt(index, &v, nullptr) != 0) return std::string("-");
    std::string out;
    for (char16_t c : *v.Get<StorageValue::kWideString>()) out += static_cast<char>(c);
    return out;
  };
  auto count = [](yra::IStorage* node, bool nodes) {
    std::uint32_t n = 0;
    EXPECT_EQ(nodes ? node->GetNodesCount(&n) : node->GetValuesCount(&n), 0);
    return n;
  };
  // Number 90 is the second k10. Reading by number reaches later duplicates that a lookup by name
  // never returns. It also leaves a walk position behind, which the changes below must not let go
  // stale.
  EXPECT_EQ(valueAt(obj.get(), 90), "90");
  EXPECT_EQ(text16(obj.get(), "k5"), "5") << "the first of equal keys";
  EXPECT_EQ(count(obj.get(), false), 100u);
  EXPECT_EQ(count(arr.get(), true), 100u);

  // A child handle from a walk by number reads the first member of its name.
  yra::ref_ptr<yra::IStorage> sub;
  ASSERT_EQ(obj->GetNode(1u, sub.put()), 0);
  EXPECT_EQ(text16(sub.get(), "x"), "first");

  yra::ref_ptr<yra::IStorage> seventy;
  ASSERT_EQ(arr->GetNode(70u, seventy.put()), 0);
  EXPECT_EQ(text16(seventy.get(), "id"), "70");
  // Removing through another handle shifts the positions: the handle named
  // "0070" now stands for the next element.
  ASSERT_EQ(arr2->RemoveNode("0000"), 0);
  EXPECT_EQ(count(arr.get(), true), 99u);
  EXPECT_EQ(text16(seventy.get(), "id"), "71");
  yra::ref_ptr<yra::IStorage> last;
  // Of 99 elements the last has number 98, and it is the one that was at position 99 before the
  // removal.
  ASSERT_EQ(arr->GetNode(98u, last.put()), 0);
  EXPECT_EQ(text16(last.get(), "id"), "99");
  EXPECT_EQ(arr->GetNode(99u, last.put()), yra::kNotFound);

  // Values removed and set through another handle.
  StorageValue empty;
  // Removes only the first k5, at number 5. The lookup by name then finds the one with "85", and
  // every later value moves down by one, so "90" is now number 89.
  ASSERT_EQ(obj2->SetValue("k5", &empty, nullptr), 0);
  EXPECT_EQ(text16(obj.get(), "k5"), "85");
  EXPECT_EQ(count(obj.get(), false), 99u);
  EXPECT_EQ(valueAt(obj.get(), 89), "90");
  StorageValue v;
  v.Set<StorageValue::kWideString>(yra::string16_t(u"new"));
  // A new name goes to the end. The 99 remaining values have the numbers 0 to 98, so "late"
  // becomes 99; the two "sub" nodes are not counted.
  ASSERT_EQ(obj2->SetValue("late", &v, nullptr), 0);
  EXPECT_EQ(valueAt(obj.get(), 99), "new");
  EXPECT_EQ(text16(obj.get(), "late"), "new");

  // A removed member reads as missing through every handle on it.
  ASSERT_EQ(root->RemoveNode("arr"), 0);
  EXPECT_EQ(text16(seventy.get(), "id"), "-");
  EXPECT_EQ(count(arr.get(), true), 0u);
}

// Reading every member of a long outside document by number goes once along
// each container, not once per member.
TEST_F(JsonStorageTest, LongDocumentsAreWalkedMemberByMember) {
  // Starting from the front for each number would take about 100000 * 100000 / 2, or five billion,
  // steps for each kind of access. Going on from the last step takes about 100000.
  constexpr int kMembers = 100000;
  std::string text = "{\"obj\":{";
  for (int i = 0; i < kMembers; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"v\"";
  text += "},\"arr\":[";
  for (int i = 0; i < kMembers; ++i) text += i ? ",{\"a\":\"1\"}" : "{\"a\":\"1\"}";
  text += "]}";
  MemoryIO io(text);
  yra::ref_ptr<yra::IStorage> root = Load(&io);
  ASSERT_TRUE(root);
  yra::ref_ptr<yra::IStorage> obj, arr;
  ASSERT_EQ(root->GetNode("obj", obj.put()), 0);
  ASSERT_EQ(root->GetNode("arr", arr.put()), 0);
  // Failures are counted and checked once at the end, so a broken walk gives one message and not
  // several hundred thousand.
  int wrong = 0;
  for (int i = 0; i < kMembers; ++i) {
    char name[32];
    std::uint32_t size = sizeof(name);
    // The name is compared as a C string, so this also relies on the terminator that GetValueName
    // writes.
    if (obj->GetValueName(static_cast<std::uint32_t>(i), name, &size) != 0 || "k" + std::to_string(i) != name) ++wrong;
    StorageValue v;
    if (obj->GetValueAt(static_cast<std::uint32_t>(i), &v, nullptr) != 0) ++wrong;
    yra::ref_ptr<yra::IStorage> element;
    StorageValue a;
    // The element's handle must find its own place in the array again to read "a", so this covers
    // the lookup behind a handle as well as the walk by number.
    if (arr->GetNode(static_cast<std::uint32_t>(i), element.put()) != 0 || element->GetValue("a", &a, nullptr) != 0)
      ++wrong;
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace storage
