/*
 * Checks PersistentStorage twice over: against fakes that record what reaches them, and against
 * the real XML storage writing into a temporary folder. In the fake tests a locator hands out a
 * factory, the factory hands out one recording storage, and the object under test sits on top and
 * passes calls down. Results come back up the same way, so both directions can be compared.
 * Reference counts and the module's object count, read before and after, show that a finished or
 * failed object leaves nothing held. Services are registered before Create and unregistered once
 * the storages made from them are gone.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <storage/xml_storage.h>
#include <updater/persistent_storage.h>
#include <yra/to_string.h>

#include "updater_fixture.h"

namespace {

using updater::IPersistentStorage;
using updater::PersistentStorage;
using updater_test::FakeLocator;

// An inner storage that records each call and answers a code of its own.
class RecordingStorage final : public yra::IStorage {
 public:
  // Only counts and never deletes, because the object is a plain member of the factory. The count
  // may therefore fall to 0 and still be read by a test.
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override { return --refs; }
  // Refuses every interface, so the object under test gets nothing more than the IStorage pointer
  // that OpenFile hands it.
  yra::result_t QueryInterface(yra::iid_t, void** out) override {
    *out = nullptr;
    return yra::kInterfaceNotSupported;
  }
  // Stores the text and returns the code untouched. The overrides below each use a different code,
  // some small and positive, some with the high bit set, so a call sent to the wrong method, or a
  // result folded to 0, shows up in the comparison.
  yra::result_t Note(std::string call, yra::result_t r) {
    calls.push_back(std::move(call));
    return r;
  }
  yra::result_t CreateNode(const char* n, yra::IStorage** c) override { return Note("CreateNode " + Ptr(n, c), 11); }
  yra::result_t RemoveNode(const char* n) override { return Note(std::string("RemoveNode ") + n, 12); }
  yra::result_t GetNode(std::uint32_t i, yra::IStorage** c) override {
    return Note("GetNode#" + std::to_string(i) + Ptr("", c), yra::MakeResult(0x80010103u));
  }
  yra::result_t GetNode(const char* n, yra::IStorage** c) override { return Note("GetNode " + Ptr(n, c), 14); }
  yra::result_t GetName(char* b, std::uint32_t* s) override { return Note("GetName " + Ptr("", b) + Ptr("", s), 15); }
  yra::result_t GetNodesCount(std::uint32_t* c) override { return Note("GetNodesCount" + Ptr("", c), 16); }
  yra::result_t GetNodeName(std::uint32_t i, char* b, std::uint32_t* s) override {
    return Note("GetNodeName#" + std::to_string(i) + Ptr("", b) + Ptr("", s), yra::MakeResult(0x80000044u));
  }
  yra::result_t GetValuesCount(std::uint32_t* c) override { return Note("GetValuesCount" + Ptr("", c), 18); }
  yra::result_t GetValueName(std::uint32_t i, char* b, std::uint32_t* s) override {
    return Note("GetValueName#" + std::to_string(i) + Ptr("", b) + Ptr("", s), 19);
  }
  yra::result_t SetValue(const char* n, const yra::StorageValue* v, yra::ValueTextConverter* c) override {
    return Note("SetValue " + Ptr(n, v) + Ptr("", c), yra::MakeResult(0x80000046u));
  }
  yra::result_t GetValueAt(std::uint32_t i, yra::StorageValue* v, yra::ValueTextConverter* c) override {
    return Note("GetValueAt#" + std::to_string(i) + Ptr("", v) + Ptr("", c), 21);
  }
  yra::result_t GetValue(const char* n, yra::StorageValue* v, yra::ValueTextConverter* c) override {
    return Note("GetValue " + Ptr(n, v) + Ptr("", c), yra::MakeResult(0x80010102u));
  }
  yra::result_t Flush() override { return Note("Flush", 23); }

  // Turns a pointer into its decimal address after the name, so two texts are equal only if the
  // very same pointer was passed: GetNode(7, p) is kept as "GetNode#7@" and the address of p.
  // Nothing is dereferenced, so any pointer will do. It is public and static so that a test can
  // build the expected text in the same way.
  static std::string Ptr(const char* name, const void* p) {
    return std::string(name) + "@" + std::to_string(reinterpret_cast<std::uintptr_t>(p));
  }
  std::vector<std::string> calls;
  int refs = 0;
};

// Hands out its one inner storage through OpenFile, while the other ways of opening answer
// kNotImplemented. Its own counts are constants, since its lifetime is that of the fixture or of
// the test's stack frame, and a release never reports 0.
class FakeXmlFactory final : public storage::IXmlStorageFactory {
 public:
  std::uint32_t AddRef() override { return 2; }
  std::uint32_t Release() override { return 1; }
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    if (iid == 0 || iid == kIid) {
      *out = this;
      return 0;
    }
    *out = nullptr;
    return yra::kInterfaceNotSupported;
  }
  yra::result_t OpenText(const char*, yra::IStorage**) override { return yra::kNotImplemented; }
  // Notes the path and the mode before it picks a result, so they are known after a failed open
  // too. There are three outcomes: a failing openResult is returned, answerWithoutStorage gives
  // success with the output left untouched, and otherwise the inner storage is handed over.
  yra::result_t OpenFile(const yra::string16_t* path, bool readOnly, yra::IStorage** out) override {
    openedPath = qm_sdk::ToUtf8(*path);
    openedReadOnly = readOnly;
    if (yra::Failed(openResult)) return openResult;
    if (answerWithoutStorage) return 0;
    // The receiver owns this reference. It takes the inner count from 0 to 1, and the tests expect
    // 0 again once the receiver is gone.
    inner.AddRef();
    *out = &inner;
    return 0;
  }
  yra::result_t OpenIO(yra::IIO*, bool, yra::IStorage**) override { return yra::kNotImplemented; }
  yra::result_t OpenWideText(yra::string16_t*, bool, yra::IStorage**) override { return yra::kNotImplemented; }

  RecordingStorage inner;
  std::string openedPath;
  // Starts as true so that reading false after Create proves the open asked for write access.
  bool openedReadOnly = true;
  yra::result_t openResult = 0;
  bool answerWithoutStorage = false;
};

// Both forms of the folder, with and without a closing slash, must give the same path with a
// single separator.
TEST(PersistentStoragePath, JoinsTheFileName) {
  EXPECT_EQ(updater::MakePersistentStoragePath("/u"), "/u/persistent_storage.xml");
  EXPECT_EQ(updater::MakePersistentStoragePath("/u/"), "/u/persistent_storage.xml");
}

class PersistentStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The interface list is passed as a begin and end pair, so iids + 1 marks the end of this
    // one-element array.
    const std::uint32_t iids[] = {storage::IXmlStorageFactory::kIid};
    ASSERT_EQ(locator_.RegisterService(0x624D978Fu, iids, iids + 1, &factory_), 0);
  }
  // Runs before the members are destroyed, so the locator lets go of the factory while both still
  // exist.
  void TearDown() override { locator_.UnregisterService(0x624D978Fu); }
  FakeXmlFactory factory_;
  FakeLocator locator_;
};

TEST_F(PersistentStorageTest, OpensTheFileWritable) {
  auto storage = PersistentStorage::Create(&locator_, "/u/persistent_storage.xml");
  EXPECT_EQ(factory_.openedPath, "/u/persistent_storage.xml");
  EXPECT_FALSE(factory_.openedReadOnly);
  EXPECT_EQ(factory_.inner.refs, 1);
  EXPECT_EQ(storage->AddRef(), 2u) << "the creator holds the first reference";
  EXPECT_EQ(storage->Release(), 1u);
  // Drops the creator's reference, the last one after the balanced AddRef and Release above, so
  // the object is destroyed here and the two counts below can be checked.
  storage.reset();
  EXPECT_EQ(factory_.inner.refs, 0) << "the inner storage goes with the last reference";
  EXPECT_EQ(locator_.Refs(), 1) << "the locator reference went with the object";
}

TEST_F(PersistentStorageTest, AnswersOnlyItsOwnInterface) {
  auto storage = PersistentStorage::Create(&locator_, "/p.xml");
  struct Case {
    std::uint32_t iid;
    bool answered;
  } cases[] = {{0, true}, {0x0EECD30Au, true}, {0xFCBEDE64u, false}, {0x570372FAu, false}, {1, false}};
  for (const Case& c : cases) {
    // A non-null start value, so that a refusal passes only if QueryInterface itself writes null.
    void* out = reinterpret_cast<void*>(1);
    const yra::result_t r = storage->QueryInterface(c.iid, &out);
    if (c.answered) {
      EXPECT_EQ(r, 0);
      // The output is an untyped pointer, so it has to be compared with the address of the
      // interface part, which need not equal that of the whole object.
      EXPECT_EQ(out, static_cast<IPersistentStorage*>(storage.get()));
      // A successful query added a reference. Without this release the object would outlive the
      // test.
      storage->Release();
    } else {
      EXPECT_EQ(r, yra::kInterfaceNotSupported) << std::hex << c.iid;
      EXPECT_EQ(out, nullptr);
    }
  }
}

TEST_F(PersistentStorageTest, ForwardsEveryCallUnchanged) {
  auto storage = PersistentStorage::Create(&locator_, "/p.xml");
  yra::IStorage* s = storage.get();
  // Stays null, because the recording storage writes no node. The codes 11 and 14 must come back
  // even though there is no child.
  yra::IStorage* child = nullptr;
  char buffer[4];
  std::uint32_t size = 4;
  yra::StorageValue value;
  auto* converter = reinterpret_cast<yra::ValueTextConverter*>(&value);  // only its address is compared
  using R = RecordingStorage;
  // The calls run while this table is being built, and a braced list is evaluated from left to
  // right. Entry i here therefore belongs to the i-th recorded call, and a new case may go
  // anywhere in the list.
  struct Case {
    yra::result_t result;
    yra::result_t expected;
    std::string call;
  } cases[] = {
      {s->CreateNode("n", &child), 11, "CreateNode " + R::Ptr("n", &child)},
      {s->RemoveNode("gone"), 12, "RemoveNode gone"},
      {s->GetNode(7u, &child), yra::MakeResult(0x80010103u), "GetNode#7" + R::Ptr("", &child)},
      {s->GetNode("x", &child), 14, "GetNode " + R::Ptr("x", &child)},
      {s->GetName(buffer, &size), 15, "GetName " + R::Ptr("", buffer) + R::Ptr("", &size)},
      {s->GetNodesCount(&size), 16, "GetNodesCount" + R::Ptr("", &size)},
      {s->GetNodeName(3, buffer, &size), yra::MakeResult(0x80000044u),
       "GetNodeName#3" + R::Ptr("", buffer) + R::Ptr("", &size)},
      {s->GetValuesCount(&size), 18, "GetValuesCount" + R::Ptr("", &size)},
      {s->GetValueName(4, buffer, &size), 19, "GetValueName#4" + R::Ptr("", buffer) + R::Ptr("", &size)},
      {s->SetValue("v", &value, converter), yra::MakeResult(0x80000046u),
       "SetValue " + R::Ptr("v", &value) + R::Ptr("", converter)},
      {s->GetValueAt(5, &value, nullptr), 21, "GetValueAt#5" + R::Ptr("", &value) + R::Ptr("", nullptr)},
      {s->GetValue("w", &value, converter), yra::MakeResult(0x80010102u),
       "GetValue " + R::Ptr("w", &value) + R::Ptr("", converter)},
      {s->Flush(), 23, "Flush"},
  };
  // Must stop the test on a mismatch, since the loop indexes both lists together. It also shows
  // that Create made no recorded call on the inner storage and that each of the 13 calls was
  // passed down once.
  ASSERT_EQ(factory_.inner.calls.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].result, cases[i].expected) << cases[i].call;
    EXPECT_EQ(factory_.inner.calls[i], cases[i].call);
  }
}

TEST_F(PersistentStorageTest, OpenFailureThrowsItsCodeAndLeavesNothing) {
  factory_.openResult = yra::MakeResult(0x80000059u);
  const std::int32_t before = yra::detail::ModuleObjectCount();
  // A file given as the update folder.
  const std::filesystem::path root = updater_test::MakeTempFolder("persistent_storage_");
  const std::string file = (root / "upd").string();
  std::ofstream(file) << "not a folder";
  // The message names the file, and the update folder when it is missing or
  // is no folder.
  const struct Case {
    // The folder of "/p.xml" is the root, which exists, so its message ends after the path. The
    // other two add the reason found by looking at the parent folder. The result code is the
    // factory's in all three.
    std::string path, message;
  } cases[] = {
      {"/p.xml", "Can not open the update storage '/p.xml'"},
      {"/no/such/update/folder/p.xml",
       "Can not open the update storage '/no/such/update/folder/p.xml': the update folder '/no/such/update/folder' "
       "does not exist"},
      {file + "/p.xml",
       "Can not open the update storage '" + file + "/p.xml': the update folder '" + file + "' is not a folder"},
  };
  for (const Case& c : cases) {
    try {
      PersistentStorage::Create(&locator_, c.path);
      FAIL() << "no exception";
    } catch (const yra::CheckResultFailedException& e) {
      EXPECT_EQ(e.GetResult(), yra::MakeResult(0x80000059u));
      EXPECT_EQ(qm_sdk::ToUtf8(e.Message()), c.message);
    }
  }
  std::filesystem::remove_all(root);
  // After three failed opens the object count is back where it began and only the locator's own
  // reference remains, so each unfinished object was destroyed.
  EXPECT_EQ(yra::detail::ModuleObjectCount(), before);
  EXPECT_EQ(locator_.Refs(), 1);
}

// The factory reports 0 but gives no storage. The error therefore has to come from Create, which
// must answer kUnexpected rather than return an object with nothing beneath it.
TEST_F(PersistentStorageTest, OpenedWithoutAStorageIsAFailure) {
  factory_.answerWithoutStorage = true;
  const std::int32_t before = yra::detail::ModuleObjectCount();
  try {
    PersistentStorage::Create(&locator_, "/p.xml");
    FAIL() << "no exception";
  } catch (const yra::CheckResultFailedException& e) {
    EXPECT_EQ(e.GetResult(), yra::kUnexpected);
  }
  EXPECT_EQ(yra::detail::ModuleObjectCount(), before);
  EXPECT_EQ(locator_.Refs(), 1);
}

// Uses no fixture, because the fixture would register the factory. The exception has to carry the
// id of the interface that was not found.
TEST(PersistentStorageLookup, NoXmlFactoryIsAGetInterfaceFailure) {
  FakeLocator locator;
  try {
    PersistentStorage::Create(&locator, "/p.xml");
    FAIL() << "no exception";
  } catch (const yra::GetInterfaceException& e) {
    EXPECT_EQ(e.GetIid(), 0x570372FAu);
  }
  EXPECT_EQ(locator.Refs(), 1);
}

TEST(PersistentStorageLiveCount, CountsWhileAlive) {
  FakeXmlFactory factory;
  FakeLocator locator;
  const std::uint32_t iids[] = {storage::IXmlStorageFactory::kIid};
  ASSERT_EQ(locator.RegisterService(0x624D978Fu, iids, iids + 1, &factory), 0);
  // Read after the fakes are made, so that only the storage can account for the step of one.
  const std::int32_t before = yra::detail::ModuleObjectCount();
  auto storage = PersistentStorage::Create(&locator, "/p.xml");
  EXPECT_EQ(yra::detail::ModuleObjectCount(), before + 1);
  storage.reset();
  EXPECT_EQ(yra::detail::ModuleObjectCount(), before);
  locator.UnregisterService(0x624D978Fu);
}

// Over the real XML storage: what the library writes reaches the file.
TEST(PersistentStorageXml, KeepsValuesInTheFile) {
  namespace fs = std::filesystem;
  const fs::path dir = updater_test::MakeTempFolder("persistent_xml_");
  const std::string path = updater::MakePersistentStoragePath(dir.string());
  FakeLocator locator;
  ASSERT_EQ(storage::RegisterStorageServices(&locator), 0);
  {
    // The inner scope ends the storage and its node before the file is read and opened again, so
    // the second object can know the value only from the file.
    auto storage = PersistentStorage::Create(&locator, path);
    yra::ref_ptr<yra::IStorage> node;
    ASSERT_EQ(storage->CreateNode("refresh", node.put()), 0);
    yra::StorageValue v;
    v.Set<yra::StorageValue::kInt32>(-3);
    ASSERT_EQ(node->SetValue("last_result", &v, nullptr), 0);
    ASSERT_EQ(storage->Flush(), 0);
  }
  EXPECT_NE(updater_test::ReadFile(path).find("<refresh last_result="), std::string::npos) << updater_test::ReadFile(path);
  {
    auto storage = PersistentStorage::Create(&locator, path);
    yra::ref_ptr<yra::IStorage> node;
    ASSERT_EQ(storage->GetNode("refresh", node.put()), 0);
    yra::StorageValue v;
    v.Emplace<yra::StorageValue::kInt32>();
    ASSERT_EQ(node->GetValue("last_result", &v, nullptr), 0);
    EXPECT_EQ(*v.Get<yra::StorageValue::kInt32>(), -3);
  }
  // An element that is never closed. The text is replaced only after both storages are gone, so
  // neither can write over it, and opening it must throw instead of starting with an empty
  // storage.
  updater_test::WriteFile(path, "<not xml");
  EXPECT_THROW(PersistentStorage::Create(&locator, path), yra::CheckResultFailedException);
  storage::UnregisterStorageServices(&locator);
  fs::remove_all(dir);
}

// Every node handle, however it was got, is the storage's own (it answers
// only 0 and IStorage, where the XML storage's handles also answer their
// position and flags interfaces), so no call reaches the document past the
// storage's lock.
TEST(PersistentStorageXml, EveryNodeIsItsOwnHandle) {
  namespace fs = std::filesystem;
  const fs::path dir = updater_test::MakeTempFolder("persistent_nodes_");
  FakeLocator locator;
  ASSERT_EQ(storage::RegisterStorageServices(&locator), 0);
  {
    auto storage = PersistentStorage::Create(&locator, updater::MakePersistentStoragePath(dir.string()));
    // Six handles for two elements: three reach "refresh" and three reach its child, by creation,
    // by name and by index. Index 0 is certain in both places because each parent has a single
    // node.
    yra::ref_ptr<yra::IStorage> made, byName, byIndex, child, childByName, childByIndex;
    ASSERT_EQ(storage->CreateNode("refresh", made.put()), 0);
    ASSERT_EQ(storage->GetNode("refresh", byName.put()), 0);
    ASSERT_EQ(storage->GetNode(0u, byIndex.put()), 0);
    ASSERT_EQ(byName->CreateNode("child", child.put()), 0);
    ASSERT_EQ(byIndex->GetNode("child", childByName.put()), 0);
    ASSERT_EQ(made->GetNode(0u, childByIndex.put()), 0);
    const struct {
      const char* how;
      yra::IStorage* node;
    } nodes[] = {{"CreateNode", made.get()},          {"GetNode by name", byName.get()},
                 {"GetNode by index", byIndex.get()}, {"CreateNode of a node", child.get()},
                 {"GetNode by name of a node", childByName.get()},
                 {"GetNode by index of a node", childByIndex.get()}};
    for (const auto& n : nodes) {
      void* out = nullptr;
      EXPECT_EQ(n.node->QueryInterface(yra::IStorage::kIid, &out), 0) << n.how;
      EXPECT_EQ(out, n.node) << n.how;
      if (out != nullptr) n.node->Release();
      EXPECT_EQ(n.node->QueryInterface(0, &out), 0) << n.how;
      if (out != nullptr) n.node->Release();
      // The last id is the one the storage object itself answers, so a node must not pass for the
      // whole storage.
      for (const std::uint32_t iid : {yra::kIidNodePosition, storage::IXmlStorageFlags::kIid, 0x0EECD30Au}) {
        out = reinterpret_cast<void*>(1);
        EXPECT_EQ(n.node->QueryInterface(iid, &out), yra::kInterfaceNotSupported) << n.how << " " << std::hex << iid;
        EXPECT_EQ(out, nullptr) << n.how;
      }
    }
    // Handles of one element all reach it.
    yra::StorageValue v;
    v.Set<yra::StorageValue::kInt32>(5);
    ASSERT_EQ(childByIndex->SetValue("n", &v, nullptr), 0);
    // Replaces the 5 set above, so that the value compared below comes from the storage and is not
    // left over in v.
    v.Emplace<yra::StorageValue::kInt32>();
    ASSERT_EQ(child->GetValue("n", &v, nullptr), 0);
    EXPECT_EQ(*v.Get<yra::StorageValue::kInt32>(), 5);
  }
  storage::UnregisterStorageServices(&locator);
  fs::remove_all(dir);
}

}  // namespace
