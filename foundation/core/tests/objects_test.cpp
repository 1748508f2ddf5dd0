/*
 * Checks reference-counted objects from creation to destruction, then objects made by a separately
 * loaded module. Thing, which implements two interfaces, is the subject of most tests; the
 * factories build it, and the fakes from test_support.h record references and live blocks, so a
 * leak shows up as a number that is not back at zero. An object from SimpleObjectFactory::New
 * starts with one reference, which the test has to give back. Tests on ModuleObjectCount compare
 * against a baseline taken first, because the count belongs to the whole test binary.
 */
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <platform/dynlib.h>

#include <yra/allocate.h>
#include <yra/exception.h>
#include <yra/interface_query.h>
#include <yra/object.h>
#include <yra/object_root.h>
#include <yra/ref_ptr.h>
#include <yra/to_string.h>

#include "test_module_iface.h"
#include "test_support.h"

// Huge requests must come back as null, not stop the sanitized run.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  // The sanitizer runtime finds this hook by its exact C name, hence extern C, default visibility
  // and the used attribute. FailureIsBadAllocation needs the option, since by default an oversized
  // request ends the process instead of failing.
  return "allocator_may_return_null=1";
}
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

using yra::MakeResult;

struct IThing : yra::IObject {
  static constexpr yra::iid_t kIid = 0x12345678;
  virtual int Value() = 0;
};
struct IOther : yra::IObject {
  static constexpr yra::iid_t kIid = 0x0BADF00D;
  virtual int Other() = 0;
};

// Each interface brings its own IObject base, so a Thing holds two of them at different addresses.
// A pointer must therefore be cast to one definite interface before it becomes void*.
class Thing : public IThing, public IOther, public yra::ObjectRootEx<> {
 public:
  // The throw comes after the ObjectRootEx base is built with the locator, so a failed
  // construction has a base to unwind as well as memory to return. The factory test below checks
  // both through the fakes.
  explicit Thing(yra::IServiceLocator* locator, bool fail = false) : ObjectRootEx(locator) {
    if (fail) throw yra::CheckResultFailedException("thing.cpp", 9, MakeResult(0x8000006B));
  }
  int Value() override { return 7; }
  int Other() override { return 8; }
  // Id 0 and IThing share one answer, which gives the object a single identity address. Each
  // static_cast moves the pointer to the matching part; returning plain this would make callers
  // use the wrong vtable. No reference is taken here.
  void* FindInterface(yra::iid_t iid) noexcept {
    if (iid == 0 || iid == IThing::kIid) return static_cast<IThing*>(this);
    if (iid == IOther::kIid) return static_cast<IOther*>(this);
    return nullptr;
  }
};

// Modules built apart call each other through these slots: the order is the
// contract. A pointer to a virtual member holds 1 + the slot's byte offset.
template <class PMF>
std::size_t SlotOf(PMF pmf) {
  std::uintptr_t raw = 0;
  // Only the first word of the member pointer is copied; the second holds the adjustment of this.
  // With 8-byte pointers, slot 3 is stored as 1 + 24 = 25, and (25 - 1) / 8 gives 3 again.
  std::memcpy(&raw, &pmf, sizeof raw);
  return (raw - 1) / sizeof(void*);
}

TEST(Interfaces, SlotOrder) {
  EXPECT_EQ(SlotOf(&yra::IObject::AddRef), 0u);
  EXPECT_EQ(SlotOf(&yra::IObject::Release), 1u);
  EXPECT_EQ(SlotOf(&yra::IObject::QueryInterface), 2u);
  // IObject fills slots 0 to 2, so the first method an interface adds lands in slot 3. A new
  // virtual in IObject would shift every derived slot.
  EXPECT_EQ(SlotOf(&yra::IObjectFactory::CreateInstance), 3u);
  EXPECT_EQ(SlotOf(&yra::IServiceLocator::GetInterface), 3u);
  EXPECT_EQ(SlotOf(&yra::IAllocator::Allocate), 3u);
  EXPECT_EQ(SlotOf(&yra::IAllocator::Reallocate), 4u);
  EXPECT_EQ(SlotOf(&yra::IAllocator::Free), 5u);
  EXPECT_EQ(SlotOf(&yra::ITracer::AllocRecord), 3u);
  EXPECT_EQ(SlotOf(&yra::ITracer::SubmitRecord), 4u);
  // The ids are spelled out as numbers so that changing a constant in a header fails here, since a
  // lookup matches on nothing but the number.
  EXPECT_EQ(yra::kIidServiceLocator, 0x84B5BC07u);
  EXPECT_EQ(yra::kIidAllocator, 0x9CCA5603u);
  EXPECT_EQ(yra::kIidTracer, 0x6EF3329Bu);
  EXPECT_EQ(yra::kIidObjectFactory, 0x80077A33u);
  EXPECT_EQ(yra::kIidObjectFactoryRegistry, 0x0FF1D94Du);
  EXPECT_EQ(yra::kIidServiceRegistry, 0x8E3F07A2u);
}

TEST(Objects, QueryInterfaceAnswersItsIds) {
  auto* thing = yra::SimpleObjectFactory::New<Thing>(nullptr);
  // A non-null marker tells an output that was left alone from one that was cleared.
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(thing->QueryInterface(0x999, &out), MakeResult(0x80000001));
  EXPECT_EQ(out, reinterpret_cast<void*>(0x1));  // left as it was
  EXPECT_EQ(thing->QueryInterface(0, &out), 0);
  EXPECT_EQ(out, static_cast<void*>(static_cast<IThing*>(thing)));
  // One reference from New plus one from the successful query; the refused query added none.
  EXPECT_EQ(thing->RefCount(), 2u);
  void* other = nullptr;
  // This query brings the count to 3, and the releases below then return 2, 1 and 0.
  EXPECT_EQ(thing->QueryInterface(IOther::kIid, &other), 0);
  EXPECT_EQ(static_cast<IOther*>(other)->Other(), 8);
  EXPECT_EQ(static_cast<IOther*>(other)->Release(), 2u);  // one count behind both parts
  EXPECT_EQ(thing->Release(), 1u);
  EXPECT_EQ(thing->Release(), 0u);
}

TEST(Objects, FirstReleaseDestroysAndModuleCountFollows) {
  const std::int32_t before = yra::detail::ModuleObjectCount();
  auto* thing = yra::SimpleObjectFactory::New<Thing>(nullptr);
  EXPECT_EQ(yra::detail::ModuleObjectCount(), before + 1);
  // The result reads like a status code: 1 means objects are still alive, 0 means the module may
  // go.
  EXPECT_EQ(yra::CanUnloadModule(), 1);
  EXPECT_EQ(thing->Release(), 0u);
  EXPECT_EQ(yra::detail::ModuleObjectCount(), before);
  EXPECT_EQ(yra::CanUnloadModule(), before == 0 ? 0 : 1);
}

TEST(Objects, ObjectRootHoldsItsLocator) {
  yra_test::FakeLocator locator;
  auto* thing = yra::SimpleObjectFactory::New<Thing>(&locator);
  EXPECT_EQ(locator.refs, 1u);
  EXPECT_EQ(thing->GetServiceLocator(), &locator);
  thing->Release();
  EXPECT_EQ(locator.refs, 0u);
}

// Threads share objects: counts change atomically and the last Release
// destroys exactly once.
TEST(ObjectsConcurrency, SharedReferencesAndModuleCount) {
  const std::int32_t before = yra::detail::ModuleObjectCount();
  auto* shared = yra::SimpleObjectFactory::New<Thing>(nullptr);
  std::vector<std::thread> threads;
  // Every iteration gives back what it takes, so after 8 * 2000 = 16000 rounds both counts must be
  // where they began. The creator's own reference keeps the shared object alive throughout.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([shared] {
      for (int i = 0; i < 2000; ++i) {
        shared->AddRef();
        auto* own = yra::SimpleObjectFactory::New<Thing>(nullptr);
        void* part = nullptr;
        shared->QueryInterface(IOther::kIid, &part);
        static_cast<IOther*>(part)->Release();
        own->Release();
        shared->Release();
      }
    });
  }
  // The counts are settled only once all threads have ended.
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared->RefCount(), 1u);
  EXPECT_EQ(yra::detail::ModuleObjectCount(), before + 1);
  EXPECT_EQ(shared->Release(), 0u);
  EXPECT_EQ(yra::detail::ModuleObjectCount(), before);
}

TEST(Allocate, ProcessHeapOrAllocator) {
  // A null allocator selects the process heap. The same argument has to go to Deallocate, so that
  // a block returns to where it came from.
  void* block = yra::Allocate(nullptr, 64);
  ASSERT_NE(block, nullptr);
  yra::Deallocate(nullptr, block);

  yra_test::CountingAllocator allocator;
  block = yra::Allocate(&allocator, 32);
  EXPECT_EQ(allocator.live.size(), 1u);
  yra::Deallocate(&allocator, block);
  EXPECT_TRUE(allocator.live.empty());
  EXPECT_EQ(allocator.foreignFrees, 0);
}

TEST(Allocate, FailureIsBadAllocation) {
  try {
    yra::Allocate(nullptr, std::numeric_limits<std::size_t>::max() - 64);
    FAIL() << "the heap gave an impossible block";
  } catch (const std::bad_alloc& e) {
    // The text matters beyond this test: the factory copies it into its trace record, which
    // LocatorObjectFactory's test compares in full.
    EXPECT_STREQ(e.what(), "bad allocation");
  }
  yra_test::CountingAllocator refusing;
  refusing.failAll = true;
  EXPECT_THROW(yra::Allocate(&refusing, 1), std::bad_alloc);
}

TEST(GetInterface, GivesTheServiceOrRaises) {
  yra_test::CountingAllocator allocator;
  yra_test::FakeLocator locator;
  locator.allocator = &allocator;
  yra::IAllocator* a = yra::GetInterface<yra::IAllocator>(&locator);
  EXPECT_EQ(a, &allocator);
  // The caller receives a reference of its own and must release it.
  EXPECT_EQ(allocator.refs, 1u);
  a->Release();

  // The code the locator answers with for an absent service has to reach the exception unchanged,
  // next to the id that was asked for.
  locator.missingCode = MakeResult(0x8000004C);
  try {
    yra::GetInterface<yra::ITracer>(&locator);
    FAIL();
  } catch (const yra::GetInterfaceException& e) {
    EXPECT_EQ(e.GetIid(), 0x6EF3329Bu);
    EXPECT_EQ(e.GetResult(), MakeResult(0x8000004C));
    EXPECT_EQ(qm_sdk::ToUtf8(e.GetDescription()), "0x8000004c (Not found): iid = 0x6ef3329b");
  }
  EXPECT_THROW(yra::GetInterface<yra::ITracer>(nullptr), yra::GetInterfaceException);
}

TEST(QueryInterfaceCast, GivesTheInterfaceOrRaises) {
  auto* thing = yra::SimpleObjectFactory::New<Thing>(nullptr);
  // The last argument is the caller's line number, which the exception reports. The form further
  // down also takes an explicit id, here one that Thing doesn't answer to.
  IOther* other = yra::QueryInterfaceCast<IOther>(static_cast<IThing*>(thing), 40);
  EXPECT_EQ(other->Other(), 8);
  other->Release();
  try {
    yra::QueryInterfaceCast<IOther>(static_cast<IThing*>(thing), 0xFE614BF3, 55);
    FAIL();
  } catch (const yra::BadQueryInterfaceException& e) {
    EXPECT_EQ(e.Line(), 55);
    EXPECT_EQ(e.GetIid(), 0xFE614BF3u);
  }
  // Reaching zero at once shows that the failed cast left no reference behind.
  EXPECT_EQ(thing->Release(), 0u);
}

TEST(LocatorObjectFactory, UsesTheLocatorsAllocatorAndTracesFailures) {
  yra_test::CountingAllocator allocator;
  yra_test::RecordingTracer tracer;
  yra_test::FakeLocator locator;
  locator.allocator = &allocator;
  locator.tracer = &tracer;
  const std::int32_t before = yra::detail::ModuleObjectCount();

  yra::Object<Thing, yra::LocatorObjectFactory>* thing = nullptr;
  // The locator is passed twice: first for the factory's own use, then as the first argument of
  // Thing's constructor.
  ASSERT_EQ(yra::LocatorObjectFactory::Create<Thing>(&locator, &thing, &locator), 0);
  EXPECT_EQ(allocator.live.size(), 1u);
  EXPECT_EQ(thing->Value(), 7);
  EXPECT_EQ(thing->Release(), 0u);
  EXPECT_TRUE(allocator.live.empty());
  EXPECT_EQ(allocator.refs, 0u);
  EXPECT_EQ(locator.refs, 0u);

  // The exception must not leave Create. It turns into the code it carries, and the output is
  // cleared, so the stale pointer to the object destroyed above can't be used again.
  EXPECT_EQ(yra::LocatorObjectFactory::Create<Thing>(&locator, &thing, &locator, true), MakeResult(0x8000006B));
  EXPECT_EQ(thing, nullptr);
  EXPECT_TRUE(allocator.live.empty());
  EXPECT_EQ(yra::detail::ModuleObjectCount(), before);
  ASSERT_EQ(tracer.records.size(), 1u);
  // The record combines the exception's name, its code with text, and the file and line given in
  // Thing's constructor.
  EXPECT_EQ(tracer.records[0],
            "Exception during object construction: CheckResultFailedException - 0x8000006b (Not initialized). "
            "At thing.cpp(9) ");

  // Here the allocation itself fails, before any constructor runs; it is reported as out of memory
  // and traced too.
  allocator.failAll = true;
  EXPECT_EQ(yra::LocatorObjectFactory::Create<Thing>(&locator, &thing, &locator), MakeResult(0x80000041));
  EXPECT_EQ(tracer.records.back(), "Exception during object construction: bad allocation");
  EXPECT_EQ(allocator.refs, 0u);
}

TEST(GenericObjectFactory, UnknownIidDestroysTheNewObject) {
  yra_test::CountingAllocator allocator;
  yra_test::FakeLocator locator;
  locator.allocator = &allocator;
  // This factory lives on the stack and ends with the scope, not with a last Release.
  yra::AutoObject<yra::GenericObjectFactory<Thing>> factory;
  void* out = reinterpret_cast<void*>(0x1);
  // The object exists before its interface is looked up, so an unknown id must destroy it again;
  // the empty live list proves that.
  EXPECT_EQ(factory.CreateInstance(&locator, 0x4444, &out), MakeResult(0x80000001));
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(allocator.live.empty());

  ASSERT_EQ(factory.CreateInstance(&locator, IOther::kIid, &out), 0);
  auto* other = static_cast<IOther*>(out);
  EXPECT_EQ(other->Other(), 8);
  // Going straight to zero shows that the caller holds the only reference and the factory kept
  // none.
  EXPECT_EQ(other->Release(), 0u);
  EXPECT_TRUE(allocator.live.empty());

  void* self = nullptr;
  EXPECT_EQ(factory.QueryInterface(yra::kIidObjectFactory, &self), 0);
  EXPECT_EQ(self, static_cast<void*>(static_cast<yra::IObjectFactory*>(&factory)));
  // The factory clears the output on failure, while Thing's QueryInterface leaves it as it was.
  // Callers should go by the returned code, not by the pointer.
  EXPECT_EQ(factory.QueryInterface(0x77, &self), MakeResult(0x80000001));
  EXPECT_EQ(self, nullptr);
}

TEST(LocatorServices, TakesThreeAndReleasesThemAll) {
  yra_test::CountingAllocator allocator;
  yra_test::RecordingTracer tracer;
  yra_test::FakeLocator locator;
  locator.allocator = &allocator;
  locator.tracer = &tracer;
  {
    yra::LocatorServices services(&locator);
    EXPECT_EQ(services.allocator, &allocator);
    EXPECT_EQ(services.tracer, &tracer);
    EXPECT_EQ(services.locator, &locator);
    EXPECT_EQ(allocator.refs + tracer.refs + locator.refs, 3u);
  }
  EXPECT_EQ(allocator.refs + tracer.refs + locator.refs, 0u);
  // With no tracer the constructor throws. The destructor of a half-built object doesn't run, so
  // references already taken must be dropped some other way.
  locator.tracer = nullptr;
  EXPECT_THROW(yra::LocatorServices services(&locator), yra::GetInterfaceException);
  EXPECT_EQ(allocator.refs, 0u);
}

TEST(StoreServiceStrategy, MissingServicesAreRuntimeErrors) {
  yra_test::RecordingTracer tracer;  // outlives the store that holds it
  yra_test::FakeLocator locator;
  yra::StoreServiceStrategy store(&locator);
  try {
    store.GetCachedTracer();
    FAIL();
  } catch (const yra::RuntimeError& e) {
    EXPECT_EQ(qm_sdk::ToUtf8(e.GetDescription()), "GetTracer error: can't get interface");
  }
  try {
    // Both services are absent, yet the error names the allocator.
    store.AcquireAll();
    FAIL();
  } catch (const yra::RuntimeError& e) {
    EXPECT_EQ(qm_sdk::ToUtf8(e.GetDescription()), "GetAllocator error: can't get interface");
  }
  // The earlier failure isn't remembered: once the locator has a tracer, the same store finds it.
  locator.tracer = &tracer;
  EXPECT_EQ(store.GetCachedTracer(), &tracer);
  EXPECT_EQ(store.GetCachedTracer(), &tracer);
  EXPECT_EQ(tracer.refs, 1u);  // fetched once, kept
}

TEST(RefPtr, HoldsOneReference) {
  auto* thing = yra::SimpleObjectFactory::New<Thing>(nullptr);
  {
    // adopt takes over the reference from New without adding one. The copy raises the count to 2,
    // the move leaves it there, and the end of the block drops both, so thing must not be touched
    // afterwards.
    auto held = yra::ref_ptr<IThing>::adopt(thing);
    yra::ref_ptr<IThing> copy = held;
    EXPECT_EQ(thing->RefCount(), 2u);
    yra::ref_ptr<IThing> moved = std::move(copy);
    EXPECT_EQ(thing->RefCount(), 2u);
    EXPECT_EQ(moved->Value(), 7);
  }
}

// --- objects from a real module ------------------------------------------------

using yra_test::ICounter;
using yra_test::kTestClassId;
constexpr yra::iid_t kCounterIid = ICounter::kIid;

// Loads the test module anew for each test. Objects made by it must be released before TearDown,
// because their code is unmapped with the module.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = platform::LoadModule("yra_core_test_module.dll", yra::ThisModuleAnchor());
    ASSERT_NE(module_, nullptr) << platform::LastModuleErrorText();
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed, so the handle may be null.
    if (module_) platform::FreeModule(module_);
  }
  void* module_ = nullptr;
};

TEST_F(ModuleTest, CreatesObjectsThroughTheEntryPoint) {
  auto canUnload = reinterpret_cast<yraCanUnloadModuleFn>(platform::FindSymbol(module_, "yraCanUnloadModule"));
  ASSERT_NE(canUnload, nullptr);
  const std::int32_t ours = yra::detail::ModuleObjectCount();

  void* out = nullptr;
  ASSERT_EQ(yra::CreateObjectFromModule(module_, nullptr, kCounterIid, kTestClassId, &out), 0);
  auto* counter = static_cast<ICounter*>(out);
  EXPECT_EQ(counter->Next(), 1);
  EXPECT_EQ(counter->Next(), 2);
  // This asks the loaded module, not the test binary; it stays busy until the counter's last
  // Release.
  EXPECT_EQ(canUnload(), 1);
  EXPECT_EQ(yra::detail::ModuleObjectCount(), ours);  // each module counts its own
  EXPECT_EQ(counter->Release(), 0u);
  EXPECT_EQ(canUnload(), 0);
}

TEST_F(ModuleTest, FailuresComeBackAsCodes) {
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(yra::CreateObjectFromModule(module_, nullptr, kCounterIid, 0x1234, &out), MakeResult(0x80000043));
  // The marker is set again so that the null seen below must come from this call. An unknown class
  // and an unknown interface give different codes.
  out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(yra::CreateObjectFromModule(module_, nullptr, 0x9999, kTestClassId, &out), MakeResult(0x80000001));
  EXPECT_EQ(out, nullptr);
}

// A module that loads but lacks the entry point must yield a code, not a call through null. It is
// loaded outside the fixture, so the test frees it itself.
TEST(CreateObjectFromModule, MissingEntryPointIsSymbolNotFound) {
  void* module = platform::LoadModule("yra_core_test_noentry.dll", yra::ThisModuleAnchor());
  ASSERT_NE(module, nullptr) << platform::LastModuleErrorText();
  void* out = nullptr;
  EXPECT_EQ(yra::CreateObjectFromModule(module, nullptr, 0, kTestClassId, &out), MakeResult(0x80010107));
  EXPECT_EQ(out, nullptr);
  platform::FreeModule(module);
}

}  // namespace
