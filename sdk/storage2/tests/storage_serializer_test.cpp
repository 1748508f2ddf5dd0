/*
 * Round-trip tests for the storage serializer: records described by MetaInfo tables are written
 * into a storage node, the node's value and child names are checked, and the node is read back
 * into a second object. The fixture's `first` and `second` are two interfaces of one serializer,
 * and type ids found in a document are resolved through the locator's source, so a type has to be
 * registered there before it can be looked up by id. Most tests work on the open XML document; the
 * parameterized ones flush it to XML or JSON text and open that text again.
 */
#include <storage/storage_serializer.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include <storage/json_storage.h>
#include <storage/object_factory.h>
#include <storage/xml_storage.h>
#include <yra/ref_ptr.h>
#include <yra/update_info.h>

#include "test_records.h"

namespace {

using namespace storage_test;
using storage::ObjectRef;
using yra::IStorage;
using yra::StorageValue;

// The elements are plain numbers, so the serializer stores them as values of the "values" node,
// not as child nodes: {5, 6, 7} becomes item_0000, item_0001 and item_0002.
struct Numbers {
  std::vector<std::uint32_t> values;
};
const Ops<Numbers> kNumbersOps;
const VecOps<std::uint32_t> kU32Ops;
// The table carries no count; EndOfTable() closes it and has to stay last. kU32Ops goes with the
// vector flag and gives the serializer its access to the elements.
const FieldDescriptor kNumbersFields[] = {
    Field(0x04, "values", storage::kFieldVector, offsetof(Numbers, values), sizeof(std::vector<std::uint32_t>),
          &kU32Ops),
    EndOfTable(),
};
const MetaInfo kNumbersMeta{0x3001, "Numbers", sizeof(Numbers), kNumbersFields, &kNumbersOps};

// A type whose table holds just the end mark, so an object of it writes its "unique_id" and
// nothing else, or nothing at all when the id is omitted.
struct Empty {};
const Ops<Empty> kEmptyOps;
const FieldDescriptor kEmptyFields[] = {EndOfTable()};
const MetaInfo kEmptyMeta{0x3002, "Empty", sizeof(Empty), kEmptyFields, &kEmptyOps};

// A fixed-length array of two object pointers with their descriptors.
struct TwoPointers {
  // A descriptor with both an object and an allocator owns the object and one reference on the
  // allocator. Both slots start out null, which is a valid state for the destructor.
  yra::DescribedObject items[2] = {};
  ~TwoPointers() {
    for (auto& d : items) {
      // Destroy has to run before Free gives the memory back, and the allocator is released last
      // because Free still needs it.
      if (d.object && d.allocator) {
        d.meta->operations->Destroy(d.object);
        d.allocator->Free(d.object);
      }
      // The reference is given back even when the slot has an allocator but no object.
      if (d.allocator) d.allocator->Release();
    }
  }
};
// Presents a plain array of two descriptors through the vector interface. The array cannot change
// its length, so Resize accepts counts from 0 to 2 without doing anything and refuses 3 or more.
struct FixedPairOps final : yra::VectorOps {
  yra::result_t Resize(void*, std::uint32_t count) const override { return count <= 2 ? 0 : yra::kInvalidArgument; }
  yra::result_t GetSize(void*, std::int32_t* count) const override {
    *count = 2;
    return 0;
  }
  // Hands out the address of the descriptor in the array, not of the object it points to. That
  // lets a reader fill a slot whose object is still null.
  yra::result_t GetAt(void* v, std::uint32_t index, void** element) const override {
    if (index >= 2 || element == nullptr) return yra::kInvalidArgument;
    *element = &static_cast<yra::DescribedObject*>(v)[index];
    return 0;
  }
  yra::result_t GetElementMetaInfo(const MetaInfo** out) const override {
    *out = &kSimpleMeta;
    return 0;
  }
  // The size is that of the descriptor held in the array, in step with GetAt, although
  // GetElementMetaInfo names the type of the object pointed to.
  yra::result_t GetElementSize(std::uint32_t* size) const override {
    *size = sizeof(yra::DescribedObject);
    return 0;
  }
};
const Ops<TwoPointers> kTwoPointersOps;
const FixedPairOps kFixedPairOps;
const FieldDescriptor kTwoPointersFields[] = {
    Field(kSimpleId, "items", storage::kKindPointerByMeta | storage::kFieldFixedArray, offsetof(TwoPointers, items),
          sizeof(TwoPointers::items), &kFixedPairOps),
    EndOfTable(),
};
const MetaInfo kTwoPointersMeta{0x3003, "TwoPointers", sizeof(TwoPointers), kTwoPointersFields, &kTwoPointersOps};

// A vector of described objects of any type.
struct AnyObjects {
  // The ownership rule is the one of TwoPointers: each descriptor with an object and an allocator
  // is destroyed, freed and then releases its reference, in that order.
  std::vector<yra::DescribedObject> items;
  ~AnyObjects() {
    for (auto& d : items) {
      if (d.object && d.allocator) {
        d.meta->operations->Destroy(d.object);
        d.allocator->Free(d.object);
      }
      if (d.allocator) d.allocator->Release();
    }
  }
};
const Ops<AnyObjects> kAnyObjectsOps;
// No element MetaInfo is given here. The elements are descriptors that carry their own, and on
// reading the "unique_id" stored in each element selects the type.
const VecOps<yra::DescribedObject> kDescribedVectorOps;
const FieldDescriptor kAnyObjectsFields[] = {
    Field(kSimpleId, "items", storage::kKindPointerByMeta | storage::kFieldVector, offsetof(AnyObjects, items),
          sizeof(std::vector<yra::DescribedObject>), &kDescribedVectorOps),
    EndOfTable(),
};
const MetaInfo kAnyObjectsMeta{0x3004, "AnyObjects", sizeof(AnyObjects), kAnyObjectsFields, &kAnyObjectsOps};

// Returns the names in the order the storage reports them, so the tests can compare order as well
// as content.
std::vector<std::string> ValueNames(IStorage* node) {
  std::vector<std::string> names;
  std::uint32_t count = 0;
  EXPECT_EQ(node->GetValuesCount(&count), 0);
  for (std::uint32_t i = 0; i < count; ++i) {
    char name[128];
    // `size` goes in as the capacity of the buffer and comes back as the length of the name. It
    // has to be set again on every turn, or the next call would see the previous name's length as
    // its capacity.
    std::uint32_t size = sizeof(name);
    EXPECT_EQ(node->GetValueName(i, name, &size), 0);
    names.emplace_back(name, size);
  }
  return names;
}

std::vector<std::string> NodeNames(IStorage* node) {
  std::vector<std::string> names;
  std::uint32_t count = 0;
  EXPECT_EQ(node->GetNodesCount(&count), 0);
  for (std::uint32_t i = 0; i < count; ++i) {
    char name[128];
    std::uint32_t size = sizeof(name);
    EXPECT_EQ(node->GetNodeName(i, name, &size), 0);
    names.emplace_back(name, size);
  }
  return names;
}

// EXPECT is used because the ASSERT macros need a function that returns void. A failed lookup is
// reported with the name, and the caller still goes on with whatever the pointer holds.
yra::ref_ptr<IStorage> Child(IStorage* node, const char* name) {
  yra::ref_ptr<IStorage> child;
  EXPECT_EQ(node->GetNode(name, child.put()), 0) << name;
  return child;
}

// The value is given the kUInt32 kind before the read. When Get yields no pointer the result is 0,
// so a 0 is meaningful only if the expectation on GetValue held.
std::uint32_t U32(IStorage* node, const char* name) {
  StorageValue v;
  v.Emplace<StorageValue::kUInt32>();
  EXPECT_EQ(node->GetValue(name, &v, nullptr), 0) << name;
  std::uint32_t out = 0;
  if (const auto* p = v.Get<StorageValue::kUInt32>()) out = *p;
  return out;
}

class StorageSerializerTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the test body be skipped, so the bodies can use `xml`, `first` and
  // `second` without checking them.
  void SetUp() override {
    yra::RegisterUpdateInfoDescriptors();
    AddAll(locator.source);
    // AddAll covers the shared records; the types local to these tests and the two update records
    // are added here so that ids read from a document can be resolved to them.
    for (const MetaInfo* m : {&yra::kUpdateInfoMetaInfo, &yra::kFileInfoMetaInfo, &kNumbersMeta, &kEmptyMeta,
                              &kTwoPointersMeta, &kAnyObjectsMeta}) {
      locator.source.Add(m);
    }
    yra::ref_ptr<yra::IObjectFactory> factory;
    ASSERT_EQ(storage::GetStorageObjectFactory(&locator, storage::kClsidXmlStorageFactory, factory.put()), 0);
    ASSERT_EQ(factory->CreateInstance(&locator, storage::IXmlStorageFactory::kIid, xml.put_void()), 0);
    ASSERT_EQ(storage::CreateStorageSerializer(&locator, nullptr, true, storage::kIidStorageSerializer,
                                               first.put_void()),
              0);
    // This is a second interface on the same serializer object, which adds the calls taking flags
    // and an error output. Both references have to go before the object does.
    ASSERT_EQ(first->QueryInterface(storage::kIidStorageSerializerEx, second.put_void()), 0);
  }
  // The references are dropped before the count is read, since blocks still held through them
  // would count as live. Locals of the test body are gone by now, so a nonzero count means a block
  // was not given back.
  void TearDown() override {
    first.reset();
    second.reset();
    xml.reset();
    EXPECT_EQ(locator.allocator.Live(), 0);
  }
  // The document stays tied to `text`: a later Flush on the root writes there. Documents opened in
  // one test therefore share that string, which has to outlive them.
  yra::ref_ptr<IStorage> NewDocument() {
    yra::ref_ptr<IStorage> root;
    EXPECT_EQ(xml->OpenWideText(&text, false, root.put()), 0);
    return root;
  }

  // Declared first and so destroyed last: the pointers below are released while the locator and
  // its allocator still exist.
  TestLocator locator;
  yra::ref_ptr<storage::IXmlStorageFactory> xml;
  yra::ref_ptr<storage::IStorageSerializer> first;
  yra::ref_ptr<storage::IStorageSerializerEx> second;
  yra::string16_t text;
};

// Covers a record with a vector of embedded records. Scalars and strings become values of the
// node, while "files" becomes a child node with one node per element.
TEST_F(StorageSerializerTest, UpdateInfoTreeInXml) {
  UpdateInfo info;
  info.component = u"engine";
  info.release_date = 0x01D9000000000000ull;
  FileInfo file;
  file.filename = u"base.dat";
  file.path = u"bases";
  file.status = 2;
  file.apply_reaction = u"reload";
  file.apply_period = 1234;
  file.file_type = 3;
  file.fix_name = u"fix";
  info.files.push_back(file);

  auto root = NewDocument();
  ASSERT_EQ(first->SerializeData(root.get(), &info, &yra::kUpdateInfoMetaInfo), 0);
  EXPECT_EQ(ValueNames(root.get()), (std::vector<std::string>{"unique_id", "component", "release_date"}));
  EXPECT_EQ(U32(root.get(), "unique_id"), 2574046309u);
  EXPECT_EQ(NodeNames(root.get()), (std::vector<std::string>{"files"}));
  auto files = Child(root.get(), "files");
  // The XML storage keeps names that begin with a digit behind "item_".
  EXPECT_EQ(NodeNames(files.get()), (std::vector<std::string>{"item_0000"}));
  auto element = Child(files.get(), "0000");
  EXPECT_EQ(ValueNames(element.get()),
            (std::vector<std::string>{"unique_id", "filename", "path", "status", "apply_reaction", "apply_period",
                                      "file_type", "fix_name"}));
  EXPECT_EQ(U32(element.get(), "unique_id"), 575390799u);

  UpdateInfo back;
  // An ObjectRef with an object and a MetaInfo but no allocator makes the serializer fill an
  // existing object, here a local that stays owned by the test.
  ObjectRef ref{&back, &yra::kUpdateInfoMetaInfo, nullptr};
  ASSERT_EQ(first->Deserialize(&ref, root.get()), 0);
  EXPECT_TRUE(back.component.view() == info.component.view());
  EXPECT_EQ(back.release_date, info.release_date);
  ASSERT_EQ(back.files.size(), 1u);
  const FileInfo& f = back.files[0];
  EXPECT_TRUE(f.filename.view() == file.filename.view());
  EXPECT_TRUE(f.path.view() == file.path.view());
  EXPECT_EQ(f.status, 2);
  EXPECT_TRUE(f.apply_reaction.view() == file.apply_reaction.view());
  EXPECT_EQ(f.apply_period, 1234u);
  EXPECT_EQ(f.file_type, 3);
  EXPECT_TRUE(f.fix_name.view() == file.fix_name.view());

  // A new object chosen by the stored type id.
  ObjectRef fresh{};
  // With an empty ObjectRef the "unique_id" in the document picks the MetaInfo from the source,
  // and the serializer creates the object and fills in all three members.
  ASSERT_EQ(first->Deserialize(&fresh, root.get()), 0);
  ASSERT_NE(fresh.object, nullptr);
  EXPECT_EQ(fresh.meta, &yra::kUpdateInfoMetaInfo);
  EXPECT_EQ(static_cast<UpdateInfo*>(fresh.object)->files.size(), 1u);
  // The caller owns the created object and one allocator reference. Destroy comes before Free, and
  // Release comes last because Free goes through the allocator.
  fresh.meta->operations->Destroy(fresh.object);
  fresh.allocator->Free(fresh.object);
  fresh.allocator->Release();
}

TEST_F(StorageSerializerTest, EmptyTableAndOmittedUniqueId) {
  Empty empty;
  auto root = NewDocument();
  // The same ref serves for writing and reading, since the object exists already and the calls
  // with an ObjectRef need no more than its address and type.
  ObjectRef ref{&empty, &kEmptyMeta, nullptr};
  ASSERT_EQ(first->Serialize(&ref, root.get()), 0);
  EXPECT_EQ(ValueNames(root.get()), (std::vector<std::string>{"unique_id"}));
  auto other = NewDocument();
  ASSERT_EQ(second->Serialize(&ref, other.get(), storage::kStorageOmitUniqueId, nullptr), 0);
  EXPECT_TRUE(ValueNames(other.get()).empty());
  EXPECT_TRUE(NodeNames(other.get()).empty());
  // Without its "unique_id" the object reads only when it is not asked for.
  EXPECT_EQ(second->Deserialize(&ref, other.get(), 0, nullptr), yra::kPlatformFileNotFound);
  EXPECT_EQ(second->Deserialize(&ref, other.get(), storage::kStorageOmitUniqueId, nullptr), 0);
  // A null node is reported as a result code and does not crash the call.
  IStorage* none = nullptr;
  EXPECT_EQ(first->Serialize(&ref, none), yra::kUnknownException);
}

TEST_F(StorageSerializerTest, PlainContainers) {
  Numbers numbers;
  numbers.values = {5, 6, 7};
  auto root = NewDocument();
  ASSERT_EQ(first->SerializeData(root.get(), &numbers, &kNumbersMeta), 0);
  auto values = Child(root.get(), "values");
  EXPECT_EQ(ValueNames(values.get()), (std::vector<std::string>{"item_0000", "item_0001", "item_0002"}));
  Numbers back;
  // DeserializeData takes the address of the object pointer. As the pointer is already set, the
  // data goes into `back` itself.
  void* data = &back;
  ASSERT_EQ(first->DeserializeData(root.get(), &data, &kNumbersMeta), 0);
  EXPECT_EQ(back.values, numbers.values);

  // A node without values leaves the container as it was.
  auto emptyDoc = NewDocument();
  Numbers none;
  ASSERT_EQ(first->SerializeData(emptyDoc.get(), &none, &kNumbersMeta), 0);
  // `data` still points to `back`, which holds 5, 6, 7 from the first read. Reading an empty
  // container does not clear it, so a caller who needs an exact copy has to start with an empty
  // object.
  ASSERT_EQ(first->DeserializeData(emptyDoc.get(), &data, &kNumbersMeta), 0);
  EXPECT_EQ(back.values, numbers.values);

  Numbers many;
  // 10001 elements have the indexes 0 to 10000. The four digits in a name are a minimum width, so
  // the last index widens the name to item_10000 and is not cut.
  many.values.assign(10001, 1);
  auto big = NewDocument();
  ASSERT_EQ(first->SerializeData(big.get(), &many, &kNumbersMeta), 0);
  auto bigValues = Child(big.get(), "values");
  char name[16];
  std::uint32_t size = sizeof(name);
  ASSERT_EQ(bigValues->GetValueName(10000, name, &size), 0);
  EXPECT_EQ(std::string(name, size), "item_10000");
}

TEST_F(StorageSerializerTest, KeyNamedElementsAndEveryKind) {
  Everything e;
  // Named has a key field, so its elements are named by their keys, "alpha" and "beta", in place
  // of a running number.
  e.named.resize(2);
  e.named[0].key = u"alpha";
  e.named[0].value = 1;
  e.named[1].key = u"beta";
  e.named[1].value = 2;
  e.narrow = "text";
  e.wide = u"w\u00E9";
  e.i64 = -5;
  e.variant.Set<StorageValue::kUInt32>(7);
  e.inlinePair = {-3, 4};
  // Create with a null source makes a new object in memory from the test allocator, so TearDown
  // would notice if the object were not freed.
  Simple* child = static_cast<Simple*>(kSimpleMeta.operations->Create(nullptr, &locator.allocator));
  child->a = 9;
  // The descriptor built next owns one allocator reference, which is released when the child is
  // dropped. Without this AddRef that release would take away a reference nobody added.
  locator.allocator.AddRef();
  e.child = yra::DescribedObject{child, &kSimpleMeta, &locator.allocator};
  auto root = NewDocument();
  ASSERT_EQ(first->SerializeData(root.get(), &e, &kEverythingMeta), 0);
  auto named = Child(root.get(), "named");
  EXPECT_EQ(NodeNames(named.get()), (std::vector<std::string>{"alpha", "beta"}));
  // The key is missing from the element's values because it is already kept as the node's name;
  // reading takes it back from there.
  EXPECT_EQ(ValueNames(Child(named.get(), "alpha").get()), (std::vector<std::string>{"unique_id", "value"}));
  // A variant is written as two values: its content under the field's name and its kind under the
  // name with "_type" added. The kind is needed to restore the same alternative on reading.
  EXPECT_EQ(U32(root.get(), "variant_type"), 9u);
  EXPECT_EQ(U32(root.get(), "variant"), 7u);
  EXPECT_EQ(U32(Child(root.get(), "child").get(), "a"), 9u);

  Everything back;
  void* data = &back;
  ASSERT_EQ(first->DeserializeData(root.get(), &data, &kEverythingMeta), 0);
  ASSERT_EQ(back.named.size(), 2u);
  EXPECT_TRUE(back.named[0].key.view() == std::u16string_view(u"alpha"));
  EXPECT_EQ(back.named[1].value, 2u);
  EXPECT_EQ(std::string(back.narrow.c_str()), "text");
  EXPECT_TRUE(back.wide.view() == e.wide.view());
  EXPECT_EQ(back.i64, -5);
  EXPECT_EQ(*back.variant.Get<StorageValue::kUInt32>(), 7u);
  EXPECT_EQ(back.inlinePair.x, -3);
  ASSERT_NE(back.child.object, nullptr);
  EXPECT_EQ(static_cast<Simple*>(back.child.object)->a, 9u);
}

// Position matters in a fixed array, so a null pointer still gets a node, though one without
// values. In a vector null pointers are left out instead.
TEST_F(StorageSerializerTest, FixedArrayOfPointersWithANullFirst) {
  TwoPointers two;
  Simple* s = static_cast<Simple*>(kSimpleMeta.operations->Create(nullptr, &locator.allocator));
  s->a = 3;
  locator.allocator.AddRef();
  two.items[1] = yra::DescribedObject{s, &kSimpleMeta, &locator.allocator};
  auto root = NewDocument();
  ASSERT_EQ(first->SerializeData(root.get(), &two, &kTwoPointersMeta), 0);
  auto items = Child(root.get(), "items");
  EXPECT_EQ(NodeNames(items.get()), (std::vector<std::string>{"item_0000", "item_0001"}));
  EXPECT_TRUE(ValueNames(Child(items.get(), "0000").get()).empty());
  TwoPointers back;
  void* data = &back;
  ASSERT_EQ(first->DeserializeData(root.get(), &data, &kTwoPointersMeta), 0);
  // The empty node reads back as null and the object stays at index 1, so the positions survive
  // the round trip.
  EXPECT_EQ(back.items[0].object, nullptr);
  ASSERT_NE(back.items[1].object, nullptr);
  EXPECT_EQ(static_cast<Simple*>(back.items[1].object)->a, 3u);
}

TEST_F(StorageSerializerTest, StrictReadingAndTheErrorChain) {
  auto root = NewDocument();
  Outer outer{{1, 2}, 3};
  ASSERT_EQ(first->SerializeData(root.get(), &outer, &kOuterMeta), 0);
  auto inner = Child(root.get(), "inner");
  StorageValue empty;
  // "y" is now missing from the inner node while the rest of the document stays intact.
  ASSERT_EQ(inner->SetValue("y", &empty, nullptr), 0);  // removes it

  // The sevens show which fields were touched: x becomes 1 and tail becomes 3, while y has no
  // stored value and keeps its 7.
  Outer back{{7, 7}, 7};
  ObjectRef ref{&back, &kOuterMeta, nullptr};
  ASSERT_EQ(second->Deserialize(&ref, root.get(), 0, nullptr), 0);
  EXPECT_EQ(back.inner.x, 1);
  EXPECT_EQ(back.inner.y, 7);
  EXPECT_EQ(back.tail, 3u);

  storage::ISerializationError* error = nullptr;
  // The same document fails in strict mode, where a missing value is an error. The call hands back
  // an error object that the test has to release.
  ASSERT_EQ(second->Deserialize(&ref, root.get(), storage::kStorageStrict, &error), yra::kPlatformFileNotFound);
  ASSERT_NE(error, nullptr);
  yra::string16_t description;
  ASSERT_EQ(error->GetDescription(&description), 0);
  EXPECT_TRUE(description.view() == std::u16string_view(u"Value not found"));
  yra::ref_ptr<storage::IStorageSerializationErrorInfo> info;
  // The chain starts at the innermost place: first field "y" of type Pair, then, through GetNext,
  // the field "inner" that contains it.
  ASSERT_EQ(error->QueryInterface(storage::kIidStorageSerializationErrorInfo, info.put_void()), 0);
  storage::FieldErrorInfo field;
  ASSERT_EQ(info->GetFieldInfo(&field), 0);
  EXPECT_EQ(std::string(field.fieldName.c_str()), "y");
  EXPECT_EQ(std::string(field.typeName.c_str()), "Pair");
  yra::ref_ptr<IStorage> node;
  ASSERT_EQ(info->GetNode(node.put()), 0);
  EXPECT_EQ(node.get() != nullptr, true);
  yra::ref_ptr<storage::IStorageSerializationErrorInfo> next;
  ASSERT_EQ(info->GetNext(next.put()), 0);
  ASSERT_EQ(next->GetFieldInfo(&field), 0);
  EXPECT_EQ(std::string(field.fieldName.c_str()), "inner");
  yra::ref_ptr<storage::IStorageSerializationErrorInfo> end;
  // The end of the chain is a result of 1, not an error code, whereas a null output pointer is
  // refused as an invalid argument.
  EXPECT_EQ(next->GetNext(end.put()), 1);
  EXPECT_EQ(next->GetNext(nullptr), yra::kInvalidArgument);
  error->Release();
}

TEST_F(StorageSerializerTest, ElementsOfUnknownTypesAreSkippedUnlessStrict) {
  auto root = NewDocument();
  auto items = yra::ref_ptr<IStorage>();
  ASSERT_EQ(root->CreateNode("items", items.put()), 0);
  StorageValue id;
  id.Set<StorageValue::kUInt32>(0x3001);  // written below, then made unknown
  for (const char* name : {"0000", "0001"}) {
    yra::ref_ptr<IStorage> element;
    ASSERT_EQ(items->CreateNode(name, element.put()), 0);
    StorageValue typeId;
    // 0x7777 is registered nowhere, so the first element cannot be resolved, while the second is
    // an ordinary Simple. Both carry the same field "a", so the id alone makes the difference.
    typeId.Set<StorageValue::kUInt32>(std::string(name) == "0000" ? 0x7777u : kSimpleId);
    ASSERT_EQ(element->SetValue("unique_id", &typeId, nullptr), 0);
    StorageValue a;
    a.Set<StorageValue::kUInt32>(11);
    ASSERT_EQ(element->SetValue("a", &a, nullptr), 0);
  }
  StorageValue top;
  top.Set<StorageValue::kUInt32>(kAnyObjectsMeta.object_id);
  // The document is built by hand, and reading with flags 0 requires a "unique_id", so the root
  // needs one too.
  ASSERT_EQ(root->SetValue("unique_id", &top, nullptr), 0);

  AnyObjects any;
  ObjectRef ref{&any, &kAnyObjectsMeta, nullptr};
  ASSERT_EQ(second->Deserialize(&ref, root.get(), 0, nullptr), 0);
  // The skipped element keeps its slot as a null descriptor: two nodes give two items, with the
  // known object at index 1.
  ASSERT_EQ(any.items.size(), 2u);
  EXPECT_EQ(any.items[0].object, nullptr);
  ASSERT_NE(any.items[1].object, nullptr);
  EXPECT_EQ(static_cast<Simple*>(any.items[1].object)->a, 11u);

  // A separate target keeps the strict read apart from the objects already held in `any`. The
  // result is the code that the source returns for an id it does not know.
  AnyObjects strict;
  ObjectRef strictRef{&strict, &kAnyObjectsMeta, nullptr};
  EXPECT_EQ(second->Deserialize(&strictRef, root.get(), storage::kStorageStrict, nullptr), yra::kMetaInfoNotFound);
}

// The storages the updater offers the update library beside the serializer
// (JSON) and the one the settings files use (XML): what the serializer writes
// into a new document is saved as text, opened again and read back.
enum class Text { kXml, kJson };

class TextRoundTripTest : public StorageSerializerTest, public ::testing::WithParamInterface<Text> {
 protected:
  void SetUp() override {
    // The base has to run first, because it registers the types and prepares the locator from
    // which the JSON factory is made.
    StorageSerializerTest::SetUp();
    yra::ref_ptr<yra::IObjectFactory> factory;
    ASSERT_EQ(storage::GetStorageObjectFactory(&locator, storage::kClsidJsonStorageFactory, factory.put()), 0);
    ASSERT_EQ(factory->CreateInstance(&locator, storage::IJsonStorageFactory::kIid, json.put_void()), 0);
  }
  void TearDown() override {
    // Released before the base runs, since the base ends by checking that no block is live.
    json.reset();
    StorageSerializerTest::TearDown();
  }

  // Writes `object` into a new document and keeps the saved text.
  yra::result_t Save(const ObjectRef& object) {
    yra::ref_ptr<IStorage> root;
    if (GetParam() == Text::kXml) {
      // The string is emptied first because an earlier Save in the same test may have left its
      // document there.
      text = yra::string16_t();
      root = NewDocument();
    } else {
      // Both members are reset together. If `at` kept its old position, the next write would start
      // there and leave a gap in front of the new text.
      saved.bytes.clear();
      saved.at = 0;
      EXPECT_EQ(json->Create(&saved, nullptr, root.put()), 0);
    }
    const yra::result_t r = second->Serialize(&object, root.get(), 0, nullptr);
    if (r == 0) {
      // The text reaches `text` or `saved` through this Flush; until then the data is in the open
      // document. After a failed Serialize nothing is flushed and the result goes to the caller.
      EXPECT_EQ(root->Flush(), 0);
    }
    return r;
  }
  // Opens a saved text (or the given one) and reads it into `object`.
  yra::result_t Load(ObjectRef* object, const char* given = nullptr) {
    yra::ref_ptr<IStorage> root;
    if (GetParam() == Text::kXml) {
      if (given) {
        EXPECT_EQ(xml->OpenText(given, root.put()), 0);
      } else {
        EXPECT_EQ(xml->OpenWideText(&text, true, root.put()), 0);
      }
    } else {
      // A separate stream is used because the position of `saved` stands where writing ended, and
      // reading has to begin at the start.
      StringIO in(given ? std::string(given) : saved.bytes);
      EXPECT_EQ(json->Load(&in, true, nullptr, root.put()), 0);
    }
    // The expectations above do not stop the function, so a failed open has to be caught here
    // before the root is used.
    if (!root) return yra::kUnexpected;
    return second->Deserialize(object, root.get(), 0, nullptr);
  }
  std::string SavedText() {
    if (GetParam() == Text::kJson) return saved.bytes;
    std::string narrow;
    // Each character is cut to its low byte. That is enough for finding ASCII names and for
    // failure messages, but other characters do not survive.
    for (char16_t c : text.view()) narrow.push_back(static_cast<char>(c));
    return narrow;
  }

  yra::ref_ptr<storage::IJsonStorageFactory> json;
  StringIO saved;
};

yra::DescribedObject NewSimple(TestLocator& locator, std::uint32_t a) {
  Simple* s = static_cast<Simple*>(kSimpleMeta.operations->Create(nullptr, &locator.allocator));
  s->a = a;
  // This reference belongs to the returned descriptor, so whoever holds the descriptor has to free
  // the object and release the allocator.
  locator.allocator.AddRef();
  return yra::DescribedObject{s, &kSimpleMeta, &locator.allocator};
}

// Elements named by a key that lies in an inline object: the name comes from
// the key's own place, and reading sets the key there and nowhere else.
TEST_P(TextRoundTripTest, KeyInsideAnInlineObjectNamesTheElement) {
  Shelf shelf;
  shelf.labelled.resize(2);
  shelf.labelled[0].weight = 1;
  shelf.labelled[0].label.key = u"alpha";
  shelf.labelled[0].label.value = 10;
  shelf.labelled[1].weight = 2;
  shelf.labelled[1].label.key = u"beta";
  shelf.labelled[1].label.value = 20;
  shelf.last = 9;
  ASSERT_EQ(Save(ObjectRef{&shelf, &kShelfMeta, nullptr}), 0);
  const std::string saved = SavedText();
  EXPECT_NE(saved.find("alpha"), std::string::npos) << saved;
  EXPECT_NE(saved.find("beta"), std::string::npos) << saved;

  Shelf back;
  ObjectRef ref{&back, &kShelfMeta, nullptr};
  ASSERT_EQ(Load(&ref), 0) << saved;
  ASSERT_EQ(back.labelled.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back.labelled[i].weight, shelf.labelled[i].weight);
    EXPECT_TRUE(back.labelled[i].label.key.view() == shelf.labelled[i].label.key.view());
    EXPECT_EQ(back.labelled[i].label.value, shelf.labelled[i].label.value);
  }
  EXPECT_EQ(back.last, 9u);

  // Outside text naming elements the same way reads into new elements.
  const char* outside = GetParam() == Text::kXml
                            ? "<root unique_id=\"4129\" last=\"3\"><labelled><gamma unique_id=\"4128\" "
                              "weight=\"7\" value=\"70\" /></labelled></root>"
                            : "{\"unique_id\": 4129, \"last\": 3, \"labelled\": {\"gamma\": "
                              "{\"unique_id\": 4128, \"weight\": 7, \"value\": 70}}}";
  // In the text above "value" stands beside "weight", because the fields of an inline object lie
  // in the node of the object around it. The key "gamma" appears just as the element's name.
  Shelf read;
  ObjectRef readRef{&read, &kShelfMeta, nullptr};
  ASSERT_EQ(Load(&readRef, outside), 0);
  ASSERT_EQ(read.labelled.size(), 1u);
  EXPECT_EQ(read.labelled[0].weight, 7u);
  EXPECT_TRUE(read.labelled[0].label.key.view() == std::u16string_view(u"gamma"));
  EXPECT_EQ(read.labelled[0].label.value, 70u);
  EXPECT_EQ(read.last, 3u);
}

// A vector of object pointers with null elements: the null ones are left
// out, the others read back in their order.
TEST_P(TextRoundTripTest, NullPointersOfAVectorAreLeftOut) {
  const struct {
    const char* name;
    std::vector<int> values;  // -1: a null pointer
  } table[] = {
      {"null in the middle", {3, -1, 5}},
      {"null first", {-1, 4}},
      {"null last", {6, 7, -1}},
      {"nulls only", {-1, -1}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    Shelf shelf;
    std::vector<std::uint32_t> expected;
    for (int v : row.values) {
      // The row {3, -1, 5} pushes three descriptors, the middle one empty, and expects {3, 5}
      // back. For {-1, -1} the expected list is empty.
      shelf.pointers.push_back(v < 0 ? yra::DescribedObject{} : NewSimple(locator, static_cast<std::uint32_t>(v)));
      if (v >= 0) expected.push_back(static_cast<std::uint32_t>(v));
    }
    ASSERT_EQ(Save(ObjectRef{&shelf, &kShelfMeta, nullptr}), 0);
    Shelf back;
    ObjectRef ref{&back, &kShelfMeta, nullptr};
    ASSERT_EQ(Load(&ref), 0) << SavedText();
    std::vector<std::uint32_t> got;
    for (const yra::DescribedObject& p : back.pointers) {
      ASSERT_NE(p.object, nullptr);
      ASSERT_EQ(p.meta, &kSimpleMeta);
      got.push_back(static_cast<Simple*>(p.object)->a);
    }
    EXPECT_EQ(got, expected) << SavedText();
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, TextRoundTripTest, ::testing::Values(Text::kXml, Text::kJson),
                         [](const ::testing::TestParamInfo<Text>& info) {
                           return info.param == Text::kXml ? std::string("Xml") : std::string("Json");
                         });

TEST_F(StorageSerializerTest, FactoryMakesTheSecondInterface) {
  yra::ref_ptr<storage::IStorageSerializerFactory> factory;
  ASSERT_EQ(storage::CreateStorageSerializerFactory(&locator, storage::kIidStorageSerializerFactory,
                                                    factory.put_void()),
            0);
  yra::ref_ptr<storage::IStorageSerializerEx> made;
  // The call takes no interface id, so the output pointer has to be of the interface the factory
  // makes, IStorageSerializerEx.
  ASSERT_EQ(factory->Create(nullptr, true, made.put_void()), 0);
  Simple s{4};
  ObjectRef ref{&s, &kSimpleMeta, nullptr};
  auto root = NewDocument();
  ASSERT_EQ(made->Serialize(&ref, root.get(), 0, nullptr), 0);
  EXPECT_EQ(U32(root.get(), "a"), 4u);
  void* other = nullptr;
  EXPECT_EQ(made->QueryInterface(0x1234, &other), yra::kInterfaceNotSupported);
}

}  // namespace
