/*
 * Checks an adapter that keeps values as child nodes of another storage. The tests write through
 * the adapter, then look from both sides: the adapter sorts the children back into values and
 * nodes, while the inner storage shows what was really stored. An empty child counts as a node
 * only if it carries an "empty" marker, and numbered names such as "0001" are stored under the
 * shared name "item" and rebuilt from position. The fixtures make the factory, the inner storage
 * and the adapter in that order and release them in reverse. Some tests run over both XML and the
 * registry, others over XML alone.
 */
#include <storage/values_free_adapter.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <platform/registry.h>
#include <storage/registry_storage.h>
#include <storage/serializer_base.h>
#include <storage/storage_serializer.h>
#include <yra/update_info.h>

#include "store_fixture.h"

namespace {

using namespace storage_test;
using yra::IStorage;
using yra::StorageValue;

StorageValue U32(std::uint32_t v) {
  StorageValue s;
  s.Set<StorageValue::kUInt32>(v);
  return s;
}

// The variant is set to the unsigned 32-bit type before the call, and the value is then read back
// as that type. A failed read returns 0, the same as a stored 0, so a caller that must tell them
// apart passes `result`.
std::uint32_t ReadU32(IStorage* node, const char* name, yra::result_t* result = nullptr) {
  StorageValue v;
  v.Emplace<StorageValue::kUInt32>();
  const yra::result_t r = node->GetValue(name, &v, nullptr);
  if (result) *result = r;
  return r == 0 ? *v.Get<StorageValue::kUInt32>() : 0;
}

// `size` goes in as the buffer's capacity and comes back as the name's length without the
// terminator, so the string is built from exactly that many characters.
std::string ValueName(IStorage* node, std::uint32_t index) {
  char name[64];
  std::uint32_t size = sizeof(name);
  EXPECT_EQ(node->GetValueName(index, name, &size), 0);
  return std::string(name, size);
}

// `values` picks which of the two lists is counted. Called on `inner` it counts what is physically
// stored, called on `adapter` what is presented, and the two differ by design.
std::uint32_t Count(IStorage* node, bool values) {
  std::uint32_t n = 0;
  EXPECT_EQ(values ? node->GetValuesCount(&n) : node->GetNodesCount(&n), 0);
  return n;
}

// The adapter over an XML document and over a registry key.
enum class Back { kXml, kRegistry };

// Each TEST_P of this fixture runs once per backing store, so its expectations must hold for both,
// or branch on GetParam() where the stores differ.
class ValuesFreeTest : public XmlFixture, public ::testing::WithParamInterface<Back> {
 protected:
  void SetUp() override {
    XmlFixture::SetUp();
    // The registry is reset before and after each test, so keys written by one run cannot show up
    // in the counts of the next.
    platform::registry::ResetForTests();
    ASSERT_EQ(storage::CreateValuesFreeAdapterFactory(&locator, storage::kIidValuesFreeAdapterFactory,
                                                      adapters.put_void()),
              0);
    if (GetParam() == Back::kXml) {
      inner = NewDocument();
    } else {
      // The registry factory is local to this branch and released at its end; only the storage it
      // opened is kept, in `inner`.
      yra::ref_ptr<storage::IRegistryStorageFactory> registry;
      ASSERT_EQ(storage::CreateRegistryStorageFactory(&locator, storage::kIidRegistryStorageFactory,
                                                      registry.put_void()),
                0);
      ASSERT_EQ(registry->Open("hkcu\\Software\\Adapter", inner.put(), true), 0);
    }
    ASSERT_EQ(adapters->Create(inner.get(), adapter.put()), 0);
  }
  void TearDown() override {
    // References are dropped in the reverse of the order SetUp made them, and all of them before
    // the registry is reset and the base fixture is torn down.
    adapter.reset();
    inner.reset();
    adapters.reset();
    platform::registry::ResetForTests();
    XmlFixture::TearDown();
  }

  yra::ref_ptr<storage::IValuesFreeAdapterFactory> adapters;
  // Kept beside the adapter so that tests can inspect the stored tree directly, without the
  // adapter's sorting into values and nodes.
  yra::ref_ptr<IStorage> inner;
  yra::ref_ptr<IStorage> adapter;
};

TEST_P(ValuesFreeTest, ValuesBecomeChildNodesAndAreReplacedInPlace) {
  const StorageValue colour = U32(7);
  ASSERT_EQ(adapter->SetValue("colour", &colour, nullptr), 0);
  // The same child is seen from both sides: one node and no values on the inner storage, one value
  // and no nodes through the adapter.
  EXPECT_EQ(Count(inner.get(), false), 1u);
  EXPECT_EQ(Count(inner.get(), true), 0u);
  EXPECT_EQ(Count(adapter.get(), true), 1u);
  EXPECT_EQ(Count(adapter.get(), false), 0u);
  EXPECT_EQ(ValueName(adapter.get(), 0), "colour");
  EXPECT_EQ(ReadU32(adapter.get(), "colour"), 7u);
  const StorageValue again = U32(8);
  ASSERT_EQ(adapter->SetValue("colour", &again, nullptr), 0);
  // Still one inner child: a second write under the same name must reuse the child and not add a
  // sibling, which an XML tree would accept.
  EXPECT_EQ(Count(inner.get(), false), 1u);
  EXPECT_EQ(ReadU32(adapter.get(), "colour"), 8u);
  StorageValue at;
  at.Emplace<StorageValue::kUInt32>();
  ASSERT_EQ(adapter->GetValueAt(0, &at, nullptr), 0);
  EXPECT_EQ(*at.Get<StorageValue::kUInt32>(), 8u);
  yra::result_t r = 0;
  // A missing value, by name or by an index past the end, gives the file-not-found code; a missing
  // node gives path-not-found instead, as the XML tests below show.
  ReadU32(adapter.get(), "missing", &r);
  EXPECT_EQ(r, yra::kPlatformFileNotFound);
  EXPECT_EQ(adapter->GetValueAt(1, &at, nullptr), yra::kPlatformFileNotFound);
}

TEST_P(ValuesFreeTest, NodesCarryTheEmptyMarkerUntilFilled) {
  yra::ref_ptr<IStorage> sub;
  ASSERT_EQ(adapter->CreateNode("sub", sub.put()), 0);
  yra::ref_ptr<IStorage> innerSub;
  ASSERT_EQ(inner->GetNode("sub", innerSub.put()), 0);
  StorageValue marker;
  marker.Emplace<StorageValue::kInt32>();
  // Read through the inner node, because the marker is a real value there while the adapter leaves
  // it out of its own counts. It is the 32-bit signed number 1 under the name "empty".
  ASSERT_EQ(innerSub->GetValue("empty", &marker, nullptr), 0);
  EXPECT_EQ(*marker.Get<StorageValue::kInt32>(), 1);
  EXPECT_EQ(Count(adapter.get(), false), 1u);
  EXPECT_EQ(Count(adapter.get(), true), 0u);
  yra::ref_ptr<IStorage> deeper;
  ASSERT_EQ(sub->CreateNode("deeper", deeper.put()), 0);
  // Giving "sub" a child of its own takes the marker away, since the node is no longer empty and
  // can be recognised by its content.
  EXPECT_NE(innerSub->GetValue("empty", &marker, nullptr), 0);
  char name[16];
  std::uint32_t size = sizeof(name);
  ASSERT_EQ(sub->GetName(name, &size), 0);
  EXPECT_EQ(std::string(name, size), "sub");

  // "unique_id" stays on the inner node and is value 0.
  const StorageValue id = U32(99);
  ASSERT_EQ(sub->SetValue("unique_id", &id, nullptr), 0);
  const StorageValue other = U32(5);
  ASSERT_EQ(sub->SetValue("other", &other, nullptr), 0);
  EXPECT_EQ(ReadU32(innerSub.get(), "unique_id"), 99u);
  // The two values come from different places: "unique_id" is a value on the inner node, "other" a
  // child node. "deeper" is the one remaining child, counted as a node below.
  EXPECT_EQ(Count(sub.get(), true), 2u);
  EXPECT_EQ(ValueName(sub.get(), 0), "unique_id");
  EXPECT_EQ(ValueName(sub.get(), 1), "other");
  EXPECT_EQ(Count(sub.get(), false), 1u);
}

TEST_P(ValuesFreeTest, WithoutMarkersAnEmptyChildCountsAsValue) {
  yra::ref_ptr<yra::IStorageFlags> flags;
  ASSERT_EQ(adapter->QueryInterface(yra::kIidStorageFlags, flags.put_void()), 0);
  // With this flag CreateNode leaves no marker, so nothing distinguishes a new empty node from a
  // stored value, and the counts list it as a value. GetNode still finds it by name.
  ASSERT_EQ(flags->SetFlags(storage::kValuesFreeNoEmptyMarker), 0);
  yra::ref_ptr<IStorage> plain;
  ASSERT_EQ(adapter->CreateNode("plain", plain.put()), 0);
  EXPECT_EQ(Count(adapter.get(), true), 1u);
  EXPECT_EQ(Count(adapter.get(), false), 0u);
  yra::ref_ptr<IStorage> found;
  EXPECT_EQ(adapter->GetNode("plain", found.put()), 0);
}

TEST_P(ValuesFreeTest, ObjectsThroughTheStorageSerializer) {
  yra::RegisterUpdateInfoDescriptors();
  // The locator's source is a table keyed by type id. The file descriptor is added as well because
  // the record holds a vector of those elements.
  locator.source.Add(&yra::kUpdateInfoMetaInfo);
  locator.source.Add(&yra::kFileInfoMetaInfo);
  UpdateInfo info;
  info.component = u"engine";
  FileInfo file;
  file.filename = u"a.dat";
  file.status = 4;
  info.files.push_back(file);
  info.files.push_back(file);
  // Only the file name is changed, so both elements keep status 4. That lets the last check hold
  // for either store, whichever element the registry kept.
  info.files[1].filename = u"b.dat";
  yra::ref_ptr<storage::IStorageSerializer> serializer;
  ASSERT_EQ(storage::CreateStorageSerializerInstance(&locator, storage::kIidStorageSerializer, serializer.put_void()),
            0);
  ASSERT_EQ(serializer->SerializeData(adapter.get(), &info, &yra::kUpdateInfoMetaInfo), 0);
  UpdateInfo back;
  // `data` already points at `back`, so the serializer fills this record in place, and the checks
  // below read `back` itself.
  void* data = &back;
  ASSERT_EQ(serializer->DeserializeData(adapter.get(), &data, &yra::kUpdateInfoMetaInfo), 0);
  EXPECT_TRUE(back.component.view() == info.component.view());
  if (GetParam() == Back::kXml) {
    // Elements named by number share the inner name "item"; the registry
    // keeps one key per name, so only the XML tree holds both.
    ASSERT_EQ(back.files.size(), 2u);
    EXPECT_TRUE(back.files[1].filename.view() == std::u16string_view(u"b.dat"));
  } else {
    // At least one element must be there before files[0] is read below.
    ASSERT_GE(back.files.size(), 1u);
  }
  EXPECT_EQ(back.files[0].status, 4);
}

INSTANTIATE_TEST_SUITE_P(Backs, ValuesFreeTest, ::testing::Values(Back::kXml, Back::kRegistry));

// The same set-up over an XML document alone, for cases that need several siblings with one inner
// name. It is also the base of the list tests further down.
class ValuesFreeXmlTest : public XmlFixture {
 protected:
  void SetUp() override {
    XmlFixture::SetUp();
    ASSERT_EQ(storage::CreateValuesFreeAdapterFactory(&locator, storage::kIidValuesFreeAdapterFactory,
                                                      adapters.put_void()),
              0);
    inner = NewDocument();
    ASSERT_EQ(adapters->Create(inner.get(), adapter.put()), 0);
  }
  void TearDown() override {
    adapter.reset();
    inner.reset();
    adapters.reset();
    XmlFixture::TearDown();
  }
  yra::ref_ptr<storage::IValuesFreeAdapterFactory> adapters;
  yra::ref_ptr<IStorage> inner;
  yra::ref_ptr<IStorage> adapter;
};

TEST_F(ValuesFreeXmlTest, NumberedValuesShareTheItemName) {
  const StorageValue a = U32(1);
  const StorageValue b = U32(2);
  ASSERT_EQ(adapter->SetValue("0000", &a, nullptr), 0);
  ASSERT_EQ(adapter->SetValue("0001", &b, nullptr), 0);
  EXPECT_EQ(Count(inner.get(), false), 2u);
  char name[16];
  std::uint32_t size = sizeof(name);
  // The second stored child is also called "item"; the number in "0001" is not kept in the inner
  // name. The adapter presents the names from the order of the "item" children, giving "0000" and
  // "0001".
  ASSERT_EQ(inner->GetNodeName(1, name, &size), 0);
  EXPECT_EQ(std::string(name, size), "item");
  EXPECT_EQ(ValueName(adapter.get(), 0), "0000");
  EXPECT_EQ(ValueName(adapter.get(), 1), "0001");
  EXPECT_EQ(ReadU32(adapter.get(), "0001"), 2u);
  // Read after "0001" on purpose: the lookup must go by number and not by which child was reached
  // last.
  EXPECT_EQ(ReadU32(adapter.get(), "0000"), 1u);
}

TEST_F(ValuesFreeXmlTest, ManyChildrenAreCached) {
  for (int i = 0; i < 40; ++i) {
    yra::ref_ptr<IStorage> child;
    ASSERT_EQ(adapter->CreateNode(storage::IndexName(static_cast<std::uint32_t>(i)).c_str(), child.put()), 0);
    const StorageValue v = U32(static_cast<std::uint32_t>(i));
    // A value inside each child makes it a node by content, and its number lets the lookups below
    // prove which child they returned.
    ASSERT_EQ(child->SetValue("n", &v, nullptr), 0);
  }
  EXPECT_EQ(Count(adapter.get(), false), 40u);
  yra::ref_ptr<IStorage> last;
  ASSERT_EQ(adapter->GetNode(39u, last.put()), 0);
  EXPECT_EQ(ReadU32(last.get(), "n"), 39u);
  char name[16];
  std::uint32_t size = sizeof(name);
  ASSERT_EQ(last->GetName(name, &size), 0);
  // Index 39 and the name "0039" must lead to the same child, although its inner name is "item".
  EXPECT_EQ(std::string(name, size), "0039");
  yra::ref_ptr<IStorage> byName;
  ASSERT_EQ(adapter->GetNode("0039", byName.put()), 0);
  EXPECT_EQ(ReadU32(byName.get(), "n"), 39u);
  // The valid indexes are 0 to 39, so 40 is the first one past the end.
  EXPECT_EQ(adapter->GetNode(40u, last.put()), yra::kPlatformPathNotFound);
  yra::ref_ptr<IStorage> more;
  ASSERT_EQ(adapter->CreateNode("later", more.put()), 0);
  // Adding and removing after the lists were read must show in the count at once: 40, then 41,
  // then 40 again.
  EXPECT_EQ(Count(adapter.get(), false), 41u);
  ASSERT_EQ(adapter->RemoveNode("0000"), 0);
  EXPECT_EQ(Count(adapter.get(), false), 40u);
}

// Changes through an adapter whose inner node has a few children (lists made
// on each call) and one with 40 (cached lists): what a call changes is seen
// at once by every later call, whichever way the lists are kept.
struct ListedCase {
  // Also the index the next new value gets. It must be at least 3, because RemovedValueIsGone
  // removes value 1 and then expects value children - 1 to be a different one that survives.
  std::uint32_t children;
  bool numbered;  // values named "0000", "0001", ... (inner name "item")
};

// SetUp stores the number i under NameOf(i) at index i, so a test can predict the name, position
// and content of any value from i alone.
class ValuesFreeListsTest : public ValuesFreeXmlTest, public ::testing::WithParamInterface<ListedCase> {
 protected:
  void SetUp() override {
    ValuesFreeXmlTest::SetUp();
    for (std::uint32_t i = 0; i < GetParam().children; ++i) {
      const StorageValue v = U32(i);
      ASSERT_EQ(adapter->SetValue(NameOf(i).c_str(), &v, nullptr), 0);
    }
    // Besides checking the start state, this asks for the value list before the test body changes
    // anything, so a list that is not refreshed afterwards would be noticed.
    ASSERT_EQ(Count(adapter.get(), true), GetParam().children);
  }
  std::string NameOf(std::uint32_t i) const {
    // For i = 1 this gives "0001" or "v0001". The "v" stops the name from being taken as a number,
    // so the child keeps its own inner name instead of "item".
    return GetParam().numbered ? storage::IndexName(i) : "v" + storage::IndexName(i);
  }
  std::vector<std::string> ValueNames() {
    std::vector<std::string> names;
    for (std::uint32_t i = 0, n = Count(adapter.get(), true); i < n; ++i) names.push_back(ValueName(adapter.get(), i));
    return names;
  }
};

TEST_P(ValuesFreeListsTest, NewValueIsReadBackAtOnce) {
  const std::uint32_t n = GetParam().children;
  const StorageValue fresh = U32(777);
  ASSERT_EQ(adapter->SetValue("fresh", &fresh, nullptr), 0);
  EXPECT_EQ(ReadU32(adapter.get(), "fresh"), 777u);
  EXPECT_EQ(Count(adapter.get(), true), n + 1);
  // A new value goes to the end, after the n values at indexes 0 to n - 1, whether those are named
  // or numbered.
  EXPECT_EQ(ValueName(adapter.get(), n), "fresh");
  // Replacing it in place keeps one child.
  const StorageValue again = U32(778);
  ASSERT_EQ(adapter->SetValue("fresh", &again, nullptr), 0);
  EXPECT_EQ(ReadU32(adapter.get(), "fresh"), 778u);
  EXPECT_EQ(Count(adapter.get(), true), n + 1);
}

TEST_P(ValuesFreeListsTest, NodeMadeWithoutMarkerIsFoundByName) {
  yra::ref_ptr<yra::IStorageFlags> flags;
  ASSERT_EQ(adapter->QueryInterface(yra::kIidStorageFlags, flags.put_void()), 0);
  ASSERT_EQ(flags->SetFlags(storage::kValuesFreeNoEmptyMarker), 0);
  // The lists are made before the node exists.
  yra::ref_ptr<IStorage> probe;
  // This failed lookup comes first so that "made" is later searched for in lists that once lacked
  // it.
  EXPECT_EQ(adapter->GetNode("made", probe.put()), yra::kPlatformPathNotFound);
  yra::ref_ptr<IStorage> made;
  ASSERT_EQ(adapter->CreateNode("made", made.put()), 0);
  yra::ref_ptr<IStorage> found;
  ASSERT_EQ(adapter->GetNode("made", found.put()), 0);
  EXPECT_EQ(Count(adapter.get(), true), GetParam().children + 1);
}

TEST_P(ValuesFreeListsTest, RemovedValueIsGone) {
  const std::uint32_t n = GetParam().children;
  const std::string gone = NameOf(1);
  if (GetParam().numbered) {
    // A number names the n-th "item" node child; value children are not
    // among them, so nothing is removed.
    EXPECT_EQ(adapter->RemoveNode(gone.c_str()), yra::kPlatformPathNotFound);
    EXPECT_EQ(Count(adapter.get(), true), n);
    EXPECT_EQ(ReadU32(adapter.get(), gone.c_str()), 1u);
    return;
  }
  // A value is removed with RemoveNode, since underneath it is a child node. With n = 3 this
  // leaves "v0000" and "v0002".
  ASSERT_EQ(adapter->RemoveNode(gone.c_str()), 0);
  EXPECT_EQ(Count(adapter.get(), true), n - 1);
  yra::result_t r = 0;
  ReadU32(adapter.get(), gone.c_str(), &r);
  EXPECT_EQ(r, yra::kPlatformFileNotFound);
  const std::vector<std::string> names = ValueNames();
  // The count alone would not show which value went, so the names are checked too.
  EXPECT_EQ(std::count(names.begin(), names.end(), gone), 0);
  EXPECT_EQ(ReadU32(adapter.get(), NameOf(n - 1).c_str()), n - 1);
  StorageValue last;
  last.Emplace<StorageValue::kUInt32>();
  // The indexes close up after the removal: with n = 3 the valid ones are now 0 and 1, and index 2
  // is past the end.
  EXPECT_EQ(adapter->GetValueAt(n - 1, &last, nullptr), yra::kPlatformFileNotFound);
}

TEST_P(ValuesFreeListsTest, EmptyNameMakesANewChildAndNullIsTheInnerNodes) {
  const std::uint32_t n = GetParam().children;
  const StorageValue v = U32(555);
  // An empty name does not replace anything; it adds a child with the inner name "item".
  ASSERT_EQ(adapter->SetValue("", &v, nullptr), 0);
  EXPECT_EQ(Count(adapter.get(), true), n + 1);
  EXPECT_EQ(ReadU32(adapter.get(), NameOf(0).c_str()), 0u);
  // The new child is an "item" child: it comes after the numbered ones.
  const std::string presented = GetParam().numbered ? storage::IndexName(n) : "0000";
  EXPECT_EQ(ValueName(adapter.get(), n), presented);
  EXPECT_EQ(ReadU32(adapter.get(), presented.c_str()), 555u);
  // The XML node refuses a node without a name, and nothing changes.
  const StorageValue w = U32(666);
  EXPECT_EQ(adapter->SetValue(nullptr, &w, nullptr), yra::kUnknownException);
  EXPECT_EQ(Count(adapter.get(), true), n + 1);
  EXPECT_EQ(ReadU32(adapter.get(), NameOf(0).c_str()), 0u);
}

// A child handed out by the adapter (or by one of its children) changes what
// the child is in the parent's lists when something is written into it: the
// parent's lists follow, cached or not.
TEST_P(ValuesFreeListsTest, WritesThroughHandedOutChildrenReachTheParentsLists) {
  const std::uint32_t n = GetParam().children;
  yra::ref_ptr<yra::IStorageFlags> flags;
  ASSERT_EQ(adapter->QueryInterface(yra::kIidStorageFlags, flags.put_void()), 0);
  ASSERT_EQ(flags->SetFlags(storage::kValuesFreeNoEmptyMarker), 0);
  yra::ref_ptr<IStorage> made;
  ASSERT_EQ(adapter->CreateNode("made", made.put()), 0);
  EXPECT_EQ(Count(adapter.get(), true), n + 1);  // empty and unmarked: a value
  EXPECT_EQ(Count(adapter.get(), false), 0u);
  const StorageValue v = U32(5);
  // The write goes through `made`, not through `adapter`, yet it turns the child from a value into
  // a node in the parent's lists: the values drop from n + 1 to n and the nodes rise from 0 to 1.
  ASSERT_EQ(made->SetValue("inside", &v, nullptr), 0);
  EXPECT_EQ(Count(adapter.get(), true), n);
  EXPECT_EQ(Count(adapter.get(), false), 1u);
  char name[16];
  std::uint32_t size = sizeof(name);
  // Node indexes count nodes only, so "made" has index 0 even though n values were stored before
  // it.
  ASSERT_EQ(adapter->GetNodeName(0, name, &size), 0);
  EXPECT_EQ(std::string(name, size), "made");

  // An empty child found by name and given a node of its own becomes a node.
  yra::ref_ptr<IStorage> other;
  ASSERT_EQ(adapter->CreateNode("other", other.put()), 0);
  // Dropping the reference from CreateNode makes the next change go through an object that GetNode
  // handed out, the other way to obtain a child.
  other.reset();
  EXPECT_EQ(Count(adapter.get(), true), n + 1);
  yra::ref_ptr<IStorage> found;
  ASSERT_EQ(adapter->GetNode("other", found.put()), 0);
  yra::ref_ptr<IStorage> deeper;
  ASSERT_EQ(found->CreateNode("deeper", deeper.put()), 0);
  EXPECT_EQ(Count(adapter.get(), true), n);
  EXPECT_EQ(Count(adapter.get(), false), 2u);
  // A grandchild's writes change nothing in the parent's lists.
  ASSERT_EQ(deeper->SetValue("leaf", &v, nullptr), 0);
  EXPECT_EQ(Count(adapter.get(), true), n);
  EXPECT_EQ(Count(adapter.get(), false), 2u);
}

// Crosses few and many children with both ways of naming. The generated names, such as "3Named"
// and "40Numbered", must stay unique and hold only letters, digits and underscores, as GoogleTest
// requires.
INSTANTIATE_TEST_SUITE_P(Lists, ValuesFreeListsTest,
                         ::testing::Values(ListedCase{3, false}, ListedCase{3, true}, ListedCase{40, false},
                                           ListedCase{40, true}),
                         [](const ::testing::TestParamInfo<ListedCase>& info) {
                           return std::to_string(info.param.children) + (info.param.numbered ? "Numbered" : "Named");
                         });

TEST_F(ValuesFreeXmlTest, TruncatingNameCopyAndPositions) {
  yra::ref_ptr<IStorage> child;
  ASSERT_EQ(adapter->CreateNode("abcdefghij", child.put()), 0);
  char name[4];
  std::uint32_t size = sizeof(name);
  // A buffer that is too small is not an error: 4 bytes take "abc" and the terminator, and `size`
  // comes back as 3, the characters copied.
  ASSERT_EQ(adapter->GetNodeName(0, name, &size), 0);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(std::string(name), "abc");
  size = 0;
  // Without a buffer the call reports the space needed, terminator included: 10 characters plus 1
  // gives 11. This differs from the call above, where the length leaves the terminator out.
  ASSERT_EQ(adapter->GetNodeName(0, nullptr, &size), 0);
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(adapter->GetNodeName(1, nullptr, &size), yra::kPlatformFileNotFound);
  yra::ref_ptr<yra::INodePosition> position;
  EXPECT_EQ(adapter->QueryInterface(yra::kIidNodePosition, position.put_void()), 0);
  std::uint32_t row = 9, column = 9;
  // Only the result code is checked here; the row and column are not compared with expected
  // values.
  EXPECT_EQ(position->GetPosition(&row, &column), 0);
  yra::ref_ptr<IStorage> nothing;
  EXPECT_EQ(adapters->Create(nullptr, nothing.put()), yra::kInvalidArgument);
}

}  // namespace
