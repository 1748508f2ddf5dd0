// The services library as a module: its exports, its root locator, the
// registries and the tracer.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <set>
#include <string>

#include <platform/dynlib.h>

#include <yra/interface_query.h>
#include <yra/scheduler.h>
#include <yra/services_switches.h>
#include <yra/services_module.h>
#include <yra/trace_output.h>
#include <yra/trace_stream.h>

#include "services_fixture.h"

namespace {

// Only the address of this function is used, as the location argument of the module lookups.
void Anchor() {}

using QmService = test::ServicesFixture;

// A simple object to register as a service.
class Thing final : public yra::IObject {
 public:
  // Counts without deleting, so tests can keep a Thing on the stack and compare its count. It
  // starts at 1, the test's own reference, and whatever is above that is held by someone else.
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override { return --refs; }
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    // Both test service ids lead to the same address, which lets the tests compare a looked-up
    // pointer with the object itself.
    if (iid == 0 || iid == 0x11110001u || iid == 0x11110002u) {
      AddRef();
      *out = this;
      return 0;
    }
    return yra::kInterfaceNotSupported;
  }
  std::atomic<std::uint32_t> refs{1};
};

// Reads the library's dynamic symbol table with nm and compares the whole set, so an extra export
// fails the test just as a missing one does.
TEST(QmServiceModule, ExportsOnlyItsTwoEntryPoints) {
  std::string path = platform::ResolveModulePath("qm_service.dll", reinterpret_cast<const void*>(&Anchor));
  ASSERT_FALSE(path.empty());
  // The build folder may be anywhere: quote its name for the shell, quotes included.
  std::string quoted = "'";
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  // The defined-only option leaves out the symbols the library merely imports.
  std::string cmd = "nm -D --defined-only " + quoted + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> symbols;
  char line[1024];
  while (fgets(line, sizeof line, p) != nullptr) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    // The symbol name is the last field of an nm line, so the text after the last space is kept; a
    // line without a space is skipped.
    auto space = s.rfind(' ');
    if (space != std::string::npos) symbols.insert(s.substr(space + 1));
  }
  // The exit status of the command arrives only here. Without this check a missing nm would look
  // like a library with no exports.
  ASSERT_EQ(pclose(p), 0) << "nm is needed for this check";
  EXPECT_EQ(symbols, (std::set<std::string>{"yraCanUnloadModule", "yraGetObjectFactory"}));
}

// Follows the unload query through the life of a factory and a locator: 0 means nothing is in use,
// 1 means an object is still alive.
TEST(QmServiceModule, FactoriesAndUnloadQuery) {
  void* module = platform::LoadModule("qm_service.dll", reinterpret_cast<const void*>(&Anchor));
  ASSERT_NE(module, nullptr);
  auto get = reinterpret_cast<yraGetObjectFactoryFn>(platform::FindSymbol(module, "yraGetObjectFactory"));
  auto can_unload = reinterpret_cast<yraCanUnloadModuleFn>(platform::FindSymbol(module, "yraCanUnloadModule"));
  ASSERT_NE(get, nullptr);
  ASSERT_NE(can_unload, nullptr);
  EXPECT_EQ(can_unload(), 0);

  // Starts as a non-null junk value so that the null check below proves the entry point cleared it
  // on failure.
  yra::IObjectFactory* factory = reinterpret_cast<yra::IObjectFactory*>(1);
  EXPECT_EQ(get(nullptr, 0xDEADBEEFu, &factory), yra::kNotImplemented);
  EXPECT_EQ(factory, nullptr);
  EXPECT_EQ(get(nullptr, yra::kRootServiceLocatorClassId, nullptr), yra::kInvalidArgument);

  ASSERT_EQ(get(nullptr, yra::kRootServiceLocatorClassId, &factory), 0);
  // The factory alone is enough to keep the module in use.
  EXPECT_EQ(can_unload(), 1);
  yra::IServiceLocator* root = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, yra::kIidServiceLocator, reinterpret_cast<void**>(&root)), 0);
  void* none = nullptr;
  // A refused interface must not leave a half-used object behind; the final unload query would
  // still answer 1 if it did.
  EXPECT_EQ(factory->CreateInstance(nullptr, 0x12345u, &none), yra::kInterfaceNotSupported);
  factory->Release();
  // The factory is gone by now, so it is the root locator that keeps the answer at 1.
  EXPECT_EQ(can_unload(), 1);
  // Release returns the remaining count, so 0 shows that this was the last reference and that no
  // other holder is left.
  EXPECT_EQ(root->Release(), 0u);
  EXPECT_EQ(can_unload(), 0);
  EXPECT_TRUE(platform::FreeModule(module));
}

// A pool released from one of its own tasks leaves that worker thread to end
// on its own, running the library's code after the last object has gone: the
// library must stay mapped when its last user frees it.
TEST(QmServiceModule, StaysMappedAfterItsLastUserFreesIt) {
  const std::string path = platform::ResolveModulePath("qm_service.dll", reinterpret_cast<const void*>(&Anchor));
  ASSERT_FALSE(path.empty());
  {
    // The inner scope ends the root locator's life, and with it this test's use of the library,
    // before the check below.
    RootServiceLocator root;
    root.Load();
    ASSERT_NE(root.Locator(), nullptr);
  }
  // RTLD_NOLOAD gives a handle only if the library is already mapped and never loads it, so the
  // check cannot cause what it tests. A successful call still adds a reference, which dlclose
  // gives back.
  void* still = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(still, nullptr);
  if (still != nullptr) ::dlclose(still);
}

TEST_F(QmService, AnswersItsServicesByInterfaceId) {
  for (yra::iid_t iid : {yra::kIidServiceLocator, yra::kIidServiceRegistry, yra::kIidObjectFactoryRegistry,
                         yra::kIidTracer, yra::kIidAllocator, yra::IScheduler::kIid}) {
    void* out = nullptr;
    EXPECT_EQ(Locator()->GetInterface(iid, 0, &out), 0) << std::hex << iid;
    ASSERT_NE(out, nullptr);
    // Each successful answer carries a reference that has to be returned, or the service would
    // outlive the test.
    static_cast<yra::IObject*>(out)->Release();
  }
  void* out = nullptr;
  // The locator itself answers kInterfaceNotSupported for an unknown id, while the registries
  // below answer kNotFound.
  EXPECT_EQ(Locator()->GetInterface(0x0BADF00Du, 0, &out), yra::kInterfaceNotSupported);
  EXPECT_EQ(Locator()->GetInterface(yra::kIidTracer, 0, nullptr), yra::kInvalidArgument);

  yra::ref_ptr<yra::ITraceControl> control;
  auto tracer = Get<yra::ITracer>();
  // The control interfaces are reached by QueryInterface on the tracer and on the locator, not by
  // asking the locator for a service.
  EXPECT_EQ(tracer->QueryInterface(yra::ITraceControl::kIid, control.put_void()), 0);
  yra::ref_ptr<yra::IServiceLocatorControl> stop;
  EXPECT_EQ(Locator()->QueryInterface(yra::IServiceLocatorControl::kIid, stop.put_void()), 0);
}

TEST_F(QmService, AllocatorGivesBlocks) {
  auto allocator = Get<yra::IAllocator>();
  void* block = allocator->Allocate(100);
  ASSERT_NE(block, nullptr);
  // Writing the full 100 bytes shows that the block is usable at its requested size before it is
  // grown.
  std::memset(block, 1, 100);
  block = allocator->Reallocate(block, 10000);
  ASSERT_NE(block, nullptr);
  allocator->Free(block);
  // A request for zero bytes must still give a non-null pointer that Free accepts.
  void* empty = allocator->Allocate(0);
  EXPECT_NE(empty, nullptr);
  allocator->Free(empty);
}

TEST_F(QmService, ServiceRegistryPublishesAndWithdraws) {
  auto registry = Get<yra::IServiceRegistry>();
  Thing thing;
  const std::uint32_t iids[] = {0x11110001u, 0x11110002u};
  // The ids are passed as a begin and an end pointer, so iids + 2 publishes both entries.
  ASSERT_EQ(registry->RegisterService(0x5000u, iids, iids + 2, &thing), 0);
  // One reference is the test's and one the registry's: two published ids still cost a single
  // reference.
  EXPECT_EQ(thing.refs, 2u);
  // The service id alone decides what is a duplicate, even with a shorter id list, and the refused
  // call must take no reference.
  EXPECT_EQ(registry->RegisterService(0x5000u, iids, iids + 1, &thing), yra::kPlatformAlreadyExists);
  EXPECT_EQ(thing.refs, 2u);

  void* out = nullptr;
  ASSERT_EQ(Locator()->GetInterface(0x11110002u, 0, &out), 0);
  EXPECT_EQ(out, &thing);
  // Gives back the lookup's reference, so the count is 2 again for the checks that follow.
  thing.Release();

  // Not registered: not found, and nothing changes.
  EXPECT_EQ(registry->UnregisterService(0x5001u), yra::kNotFound);
  EXPECT_EQ(thing.refs, 2u);
  EXPECT_EQ(Locator()->GetInterface(0x11110001u, 0, &out), 0);
  thing.Release();

  // Withdrawing the service id removes its interface ids and drops the registry's reference, which
  // leaves only the test's own.
  EXPECT_EQ(registry->UnregisterService(0x5000u), 0);
  EXPECT_EQ(thing.refs, 1u);
  EXPECT_EQ(Locator()->GetInterface(0x11110001u, 0, &out), yra::kInterfaceNotSupported);
  EXPECT_EQ(registry->UnregisterService(0x5000u), yra::kNotFound);
}

// Two services publish the same interface id under different service ids. The newer one hides the
// older, and withdrawing it brings the older one back.
TEST_F(QmService, LatestRegistrationAnswersFirst) {
  auto registry = Get<yra::IServiceRegistry>();
  Thing a, b;
  const std::uint32_t iid = 0x11110001u;
  // A single id serves as a range of one: its address and the address just past it.
  ASSERT_EQ(registry->RegisterService(1, &iid, &iid + 1, &a), 0);
  ASSERT_EQ(registry->RegisterService(2, &iid, &iid + 1, &b), 0);
  void* out = nullptr;
  ASSERT_EQ(Locator()->GetInterface(iid, 0, &out), 0);
  EXPECT_EQ(out, &b);
  b.Release();
  ASSERT_EQ(registry->UnregisterService(2), 0);
  ASSERT_EQ(Locator()->GetInterface(iid, 0, &out), 0);
  EXPECT_EQ(out, &a);
  a.Release();
  ASSERT_EQ(registry->UnregisterService(1), 0);
}

TEST_F(QmService, FactoryRegistry) {
  auto registry = Get<yra::IObjectFactoryRegistry>();
  // The library's own classes come without registration.
  yra::ref_ptr<yra::IObjectFactory> pool_factory;
  ASSERT_EQ(registry->GetFactory(yra::IThreadPool::kClassId, pool_factory.put()), 0);
  yra::ref_ptr<yra::IObjectFactory> none;
  EXPECT_EQ(registry->GetFactory(0x77777777u, none.put()), yra::kNotFound);

  // The pool's factory serves again under an unrelated class id, which shows that the registry
  // does not tie a factory to its own class.
  ASSERT_EQ(registry->RegisterFactory(0x77777777u, pool_factory.get()), 0);
  EXPECT_EQ(registry->RegisterFactory(0x77777777u, pool_factory.get()), yra::kPlatformAlreadyExists);
  yra::ref_ptr<yra::IObjectFactory> back;
  ASSERT_EQ(registry->GetFactory(0x77777777u, back.put()), 0);
  EXPECT_EQ(back.get(), pool_factory.get());

  // An id that was never registered must fail without disturbing its neighbour, which the next
  // lookup confirms.
  EXPECT_EQ(registry->UnregisterFactory(0x77777778u), yra::kNotFound);
  EXPECT_EQ(registry->GetFactory(0x77777777u, back.put()), 0);
  EXPECT_EQ(registry->UnregisterFactory(0x77777777u), 0);
  EXPECT_EQ(registry->GetFactory(0x77777777u, back.put()), yra::kNotFound);

  // A non-zero reserved value creates an object of that class.
  yra::ref_ptr<yra::IThreadPool> pool;
  EXPECT_EQ(Locator()->GetInterface(yra::IThreadPool::kIid, yra::IThreadPool::kClassId, pool.put_void()), 0);
  EXPECT_TRUE(pool);
}

TEST_F(QmService, StopReleasesEveryServiceAndRefusesLater) {
  // These interfaces are fetched before Stop so that they can still be called afterwards and shown
  // to refuse.
  auto registry = Get<yra::IServiceRegistry>();
  auto factories = Get<yra::IObjectFactoryRegistry>();
  auto scheduler = Get<yra::IScheduler>();
  Thing thing;
  const std::uint32_t iid = 0x11110001u;
  ASSERT_EQ(registry->RegisterService(9, &iid, &iid + 1, &thing), 0);
  test::FnTask task;
  // The long delay keeps the task pending, so that Stop has a scheduled task to let go of.
  ASSERT_EQ(scheduler->Schedule(&task, 60000), 0);
  // One reference belongs to the test and one to the scheduler; after Stop only the first may
  // remain.
  EXPECT_EQ(task.refs, 2u);

  yra::ref_ptr<yra::IServiceLocatorControl> stop;
  ASSERT_EQ(Locator()->QueryInterface(yra::IServiceLocatorControl::kIid, stop.put_void()), 0);
  EXPECT_EQ(stop->Stop(), 0);
  EXPECT_EQ(thing.refs, 1u);
  EXPECT_EQ(task.refs, 1u);
  EXPECT_EQ(registry->RegisterService(10, &iid, &iid + 1, &thing), yra::kInvalidState);
  // Service 9 was registered before Stop, so kInvalidState rather than kNotFound shows that the
  // stopped state is what decides.
  EXPECT_EQ(registry->UnregisterService(9), yra::kInvalidState);
  yra::ref_ptr<yra::IObjectFactory> f;
  EXPECT_EQ(factories->GetFactory(yra::IThreadPool::kClassId, f.put()), yra::kInvalidState);
  EXPECT_EQ(scheduler->Schedule(&task, 10), yra::kInvalidState);
  // The tracer stays usable for objects that trace while going away.
  auto tracer = Get<yra::ITracer>();
  EXPECT_TRUE(tracer);
}

// A record needs both a high enough level and a sink. The test leaves out one at a time so that
// each refusal has a single cause.
TEST_F(QmService, TracerFiltersByLevelAndSink) {
  auto tracer = Get<yra::ITracer>();
  yra::ref_ptr<yra::ITraceControl> control;
  ASSERT_EQ(tracer->QueryInterface(yra::ITraceControl::kIid, control.put_void()), 0);

  std::int32_t level = -1;
  EXPECT_EQ(control->GetLevel(&level), 0);
  EXPECT_EQ(level, 0);
  char* buffer = nullptr;
  // Refusal is reported as kFalse, not as an error, and the buffer stays null.
  EXPECT_EQ(tracer->AllocRecord(100, &buffer, 512), yra::kFalse);  // level 0 keeps nothing
  EXPECT_EQ(buffer, nullptr);

  // Level 700 would admit a record at 100, so the missing sink is now the only reason left to
  // refuse.
  EXPECT_EQ(control->SetLevel(700), 0);
  EXPECT_EQ(tracer->AllocRecord(100, &buffer, 512), yra::kFalse);  // no sink
  EXPECT_EQ(buffer, nullptr);
  yra::ref_ptr<yra::ITraceSink> none;
  // Having no sink is a valid state: the call succeeds and hands back null.
  EXPECT_EQ(control->GetSink(none.put()), 0);
  EXPECT_FALSE(none);
}

}  // namespace

namespace {

// Each switch makes one call fail with a chosen code until it is set back to 0. The test also
// checks that failed calls keep no reference.
TEST_F(QmService, SwitchesInjectFailuresAndCountCalls) {
  auto switches = Get<yra::IServicesTestSwitches>();
  using S = yra::IServicesTestSwitches;
  // Point 0 and the count itself lie just outside the accepted range, so both ends are tested.
  EXPECT_EQ(switches->SetFailure(0, yra::kUnexpected), yra::kInvalidArgument);
  EXPECT_EQ(switches->SetFailure(S::kPointCount, yra::kUnexpected), yra::kInvalidArgument);

  auto scheduler = Get<yra::IScheduler>();
  test::FnTask task;
  ASSERT_EQ(switches->SetFailure(S::kSchedule, yra::kAccessDenied), 0);
  EXPECT_EQ(scheduler->Schedule(&task, 1000), yra::kAccessDenied);
  EXPECT_EQ(task.refs, 1u);
  ASSERT_EQ(switches->SetFailure(S::kSchedule, 0), 0);
  ASSERT_EQ(scheduler->Schedule(&task, 1000), 0);
  ASSERT_EQ(switches->SetFailure(S::kRemove, yra::kLocked), 0);
  // The injected failure must leave the task scheduled; the second Remove, with the switch
  // cleared, still finds it.
  EXPECT_EQ(scheduler->Remove(&task), yra::kLocked);
  ASSERT_EQ(switches->SetFailure(S::kRemove, 0), 0);
  EXPECT_EQ(scheduler->Remove(&task), 0);
  std::uint32_t calls = 0;
  EXPECT_EQ(switches->GetCallCount(S::kSchedule, &calls), 0);
  // Two calls to Schedule were made, one refused and one accepted, so refused calls are counted as
  // well.
  EXPECT_EQ(calls, 2u);

  auto tracer = Get<yra::ITracer>();
  yra::ref_ptr<yra::ITraceControl> control;
  ASSERT_EQ(tracer->QueryInterface(yra::ITraceControl::kIid, control.put_void()), 0);
  switches->SetFailure(S::kSetLevel, yra::kNotReady);
  switches->SetFailure(S::kGetLevel, yra::kNotReady);
  switches->SetFailure(S::kSetSink, yra::kNotReady);
  std::int32_t level = 0;
  EXPECT_EQ(control->SetLevel(700), yra::kNotReady);
  EXPECT_EQ(control->GetLevel(&level), yra::kNotReady);
  EXPECT_EQ(control->SetSink(nullptr), yra::kNotReady);

  // Objects created through this locator.
  switches->SetFailure(S::kCreateObject, yra::kOutOfMemory);
  yra::ref_ptr<yra::ITraceFormatter> formatter;
  EXPECT_EQ(yra::CreateObjectFromModule(root.Module(), Locator(), yra::ITraceFormatter::kIid,
                                        yra::ITraceFormatter::kClassId, formatter.put_void()),
            yra::kOutOfMemory);
  // Cleared before the pool is requested, because that request creates an object too.
  switches->SetFailure(S::kCreateObject, 0);

  yra::ref_ptr<yra::IThreadPool> pool;
  ASSERT_EQ(Locator()->GetInterface(yra::IThreadPool::kIid, yra::IThreadPool::kClassId, pool.put_void()), 0);
  ASSERT_EQ(pool->Start(0, 0), 0);
  switches->SetFailure(S::kAddTask, yra::kInsufficientResources);
  EXPECT_EQ(pool->AddTask(&task, 0), yra::kInsufficientResources);
  EXPECT_EQ(task.refs, 1u);

  auto registry = Get<yra::IServiceRegistry>();
  switches->SetFailure(S::kUnregisterService, yra::kAccessDenied);
  // No service 1 was registered here, so the normal answer would be kNotFound; getting
  // kAccessDenied shows that the switch is what answers.
  EXPECT_EQ(registry->UnregisterService(1), yra::kAccessDenied);

  // Several failures are still set at this point, and this call has to clear them together with
  // the counts. SetLevel and AddTask below succeed only if it did.
  EXPECT_EQ(switches->ResetAll(), 0);
  EXPECT_EQ(switches->GetCallCount(S::kSchedule, &calls), 0);
  EXPECT_EQ(calls, 0u);
  EXPECT_EQ(control->SetLevel(700), 0);
  EXPECT_EQ(pool->AddTask(&task, 0), 0);
  // The task lives on the stack, so the pool must be done with it before the test returns.
  EXPECT_EQ(pool->Wait(&task), 0);
}

// A record that cannot grow must drop its text but remain valid, so that its original buffer can
// still be handed back.
TEST_F(QmService, RefusedGrowthLeavesTheRecordLent) {
  auto switches = Get<yra::IServicesTestSwitches>();
  auto tracer = Get<yra::ITracer>();
  yra::ref_ptr<yra::ITraceControl> control;
  ASSERT_EQ(tracer->QueryInterface(yra::ITraceControl::kIid, control.put_void()), 0);
  // A file sink is not needed: a formatter without a next sink drops lines.
  yra::ref_ptr<yra::ITraceSink> sink;
  ASSERT_EQ(yra::CreateObjectFromModule(root.Module(), Locator(), yra::ITraceSink::kIid,
                                        yra::ITraceFormatter::kClassId, sink.put_void()),
            0);
  // Both the sink and the level are needed before the tracer lends a record at all.
  control->SetSink(sink.get());
  control->SetLevel(1000);
  // Only growth is made to fail, so the first allocation for the record below still succeeds.
  switches->SetFailure(yra::IServicesTestSwitches::kGrowRecord, yra::kOutOfMemory);
  {
    // The record and its stream live in an inner scope and are gone before the sink is detached.
    yra::TraceRecord record(tracer.get(), 700);
    ASSERT_TRUE(record);
    yra::TraceStream s(record);
    s << std::string(600, 'x');  // growth refused: the text is dropped
    EXPECT_EQ(s.Length(), 0u);
    // Four characters are far fewer than the refused 600, yet they are dropped as well: after one
    // refusal the stream takes no more text, so no line with a hole in it can appear.
    s << "kept";
    EXPECT_EQ(s.Length(), 0u);  // still refused
    s.Commit();                 // the original buffer goes back
  }
  control->SetSink(nullptr);
}

}  // namespace
