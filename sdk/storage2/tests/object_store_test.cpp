/*
 * Checks an object store laid over a document node, where each stored object is a child node of
 * root. The fixture creates the store over a new document, and its helpers wrap a record and its
 * meta info in an ObjectRef for the call. Tests compare the store's answers with the node tree
 * itself, read through root. A result of 1 is no error here: Contains gives it for an absent name
 * and MoveNext at the end of the children.
 */
#include <storage/object_store.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store_fixture.h"

namespace {

using namespace storage_test;
using storage::IObjectStore;
using storage::IObjectStoreEnumerator;
using storage::ObjectRef;

std::u16string_view View(const yra::string16_t& s) { return s.view(); }

class ObjectStoreTest : public XmlFixture {
 protected:
  void SetUp() override {
    XmlFixture::SetUp();
    ASSERT_EQ(storage::CreateObjectStoreFactory(&locator, storage::kIidObjectStoreFactory, factory.put_void()), 0);
    root = NewDocument();
    ASSERT_EQ(factory->Create(root.get(), store.put()), 0);
  }
  // The members outlive TearDown, so their references are dropped by hand before the base class
  // tears down its part.
  void TearDown() override {
    store.reset();
    factory.reset();
    root.reset();
    XmlFixture::TearDown();
  }
  // The result is handed back unchecked, so that tests can also expect a failure.
  yra::result_t Put(std::u16string_view name, void* data, const MetaInfo* meta) {
    ObjectRef ref{data, meta, nullptr};
    return store->Store(name.data(), static_cast<std::uint32_t>(name.size()), &ref);
  }
  yra::result_t Get(std::u16string_view name, void* data, const MetaInfo* meta) {
    ObjectRef ref{data, meta, nullptr};
    return store->Load(name.data(), static_cast<std::uint32_t>(name.size()), &ref);
  }
  yra::result_t Has(std::u16string_view name) {
    return store->Contains(name.data(), static_cast<std::uint32_t>(name.size()));
  }
  // Asks root directly and not the store, so a test sees what is really in the tree.
  std::uint32_t Children() {
    std::uint32_t count = 0;
    EXPECT_EQ(root->GetNodesCount(&count), 0);
    return count;
  }

  yra::ref_ptr<storage::IObjectStoreFactory> factory;
  yra::ref_ptr<yra::IStorage> root;
  yra::ref_ptr<IObjectStore> store;
};

TEST_F(ObjectStoreTest, StoreLoadContainsRemove) {
  Simple simple{42};
  ASSERT_EQ(Put(u"first", &simple, &kSimpleMeta), 0);
  Simple back;
  ASSERT_EQ(Get(u"first", &back, &kSimpleMeta), 0);
  EXPECT_EQ(back.a, 42u);
  EXPECT_EQ(Has(u"first"), 0);
  EXPECT_EQ(Has(u"second"), 1);
  EXPECT_EQ(Get(u"second", &back, &kSimpleMeta), yra::kPlatformPathNotFound);
  const std::u16string_view name = u"first";
  // 5 is the length of "first"; the name is passed as pointer and length.
  EXPECT_EQ(store->Remove(name.data(), 5), 0);
  EXPECT_EQ(Has(u"first"), 1);
  EXPECT_EQ(store->Remove(name.data(), 5), yra::kPlatformPathNotFound);
}

TEST_F(ObjectStoreTest, StoreReplacesTheWholeChild) {
  Outer outer{{1, 2}, 3};
  ASSERT_EQ(Put(u"x", &outer, &kOuterMeta), 0);
  Simple simple{5};
  ASSERT_EQ(Put(u"x", &simple, &kSimpleMeta), 0);
  EXPECT_EQ(Children(), 1u);
  yra::ref_ptr<yra::IStorage> child;
  ASSERT_EQ(root->GetNode("x", child.put()), 0);
  // Starts at 9 so that the expected 0 can only come from the call.
  std::uint32_t nodes = 9;
  ASSERT_EQ(child->GetNodesCount(&nodes), 0);
  EXPECT_EQ(nodes, 0u);  // the old "inner" is gone
  Outer back;
  // The child now holds a Simple, so a load with the meta info of Outer is refused.
  EXPECT_EQ(Get(u"x", &back, &kOuterMeta), yra::kNotMatched);
}

TEST_F(ObjectStoreTest, FailedStoreLeavesNoChild) {
  Simple simple{5};
  ASSERT_EQ(Put(u"y", &simple, &kSimpleMeta), 0);
  // Without meta info the store fails, and the earlier "y" is lost as well: a failed replacement
  // does not bring the old object back.
  EXPECT_EQ(Put(u"y", &simple, nullptr), yra::kMetaInfoNotFound);
  EXPECT_EQ(Has(u"y"), 1);
  EXPECT_EQ(Put(u"z", &simple, nullptr), yra::kMetaInfoNotFound);
  EXPECT_EQ(Children(), 0u);
}

TEST_F(ObjectStoreTest, ClearRemovesEveryChild) {
  EXPECT_EQ(store->Clear(), 0);
  Simple simple{1};
  for (const char16_t* name : {u"a", u"b", u"c"}) ASSERT_EQ(Put(name, &simple, &kSimpleMeta), 0);
  EXPECT_EQ(Children(), 3u);
  EXPECT_EQ(store->Clear(), 0);
  EXPECT_EQ(Children(), 0u);
}

TEST_F(ObjectStoreTest, EnumeratorWalksTheChildren) {
  yra::ref_ptr<IObjectStoreEnumerator> e;
  ASSERT_EQ(store->Enumerate(e.put()), 0);
  yra::string16_t name;
  Simple back;
  ObjectRef ref{&back, &kSimpleMeta, nullptr};
  // A new enumerator stands before the first child, so both reads fail until MoveNext has
  // succeeded.
  EXPECT_EQ(e->GetName(&name), yra::kInvalidIndex);
  EXPECT_EQ(e->Get(&name, &ref), yra::kInvalidIndex);

  Simple one{1};
  Simple two{2};
  ASSERT_EQ(Put(u"caf\u00E9", &one, &kSimpleMeta), 0);
  ASSERT_EQ(Put(u"z\u4E2D", &two, &kSimpleMeta), 0);
  // The enumerator was made while the store was empty and still finds both children, so it reads
  // the tree as it goes and not a snapshot.
  EXPECT_EQ(e->MoveNext(), 0);
  ASSERT_EQ(e->GetName(&name), 0);
  EXPECT_EQ(View(name), std::u16string_view(u"caf\u00E9"));
  EXPECT_EQ(e->MoveNext(), 0);
  ASSERT_EQ(e->Get(&name, &ref), 0);
  EXPECT_EQ(View(name), std::u16string_view(u"z\u4E2D"));
  EXPECT_EQ(back.a, 2u);
  EXPECT_EQ(e->MoveNext(), 1);
  // Reset goes back to before the first child, so the name is unreadable again until the next
  // MoveNext.
  ASSERT_EQ(e->Reset(), 0);
  EXPECT_EQ(e->GetName(&name), yra::kInvalidIndex);
  EXPECT_EQ(e->MoveNext(), 0);

  // The enumerator keeps the store (and its lock) alive.
  store.reset();
  ASSERT_EQ(e->GetName(&name), 0);
  EXPECT_EQ(View(name), std::u16string_view(u"caf\u00E9"));
  EXPECT_EQ(storage::IObjectStore::kIid, storage::kIidObjectStore);
  e.reset();
}

TEST_F(ObjectStoreTest, NamesAndNullArguments) {
  // U+00E9 becomes C3 A9 and U+4E2D becomes E4 B8 AD. The lone surrogate D800 is not refused but
  // written as the three bytes ED A0 80.
  EXPECT_EQ(storage::WideToUtf8(u"a\u00E9\u4E2D\xD800", 4), std::string("a\xC3\xA9\xE4\xB8\xAD\xED\xA0\x80"));
  EXPECT_EQ(View(storage::NodeNameToObject("a\xC3\xA9\xE4\xB8\xAD", 6)), std::u16string_view(u"a\u00E9\u4E2D"));
  // A four-byte sequence turns into a single "?", and conversion goes on with the character after
  // it.
  EXPECT_EQ(View(storage::NodeNameToObject("\xF0\x9F\x98\x80x", 5)), std::u16string_view(u"?x"));
  EXPECT_EQ(store->Enumerate(nullptr), yra::kInvalidArgument);
  yra::ref_ptr<IObjectStore> other;
  EXPECT_EQ(factory->Create(nullptr, other.put()), yra::kInvalidArgument);
  EXPECT_EQ(factory->Create(root.get(), nullptr), yra::kInvalidArgument);
  // A locator that cannot make the serializer.
  locator.classes.clear();
  EXPECT_EQ(factory->Create(root.get(), other.put()), yra::kInterfaceNotSupported);
  EXPECT_EQ(other.get(), nullptr);
}

}  // namespace
