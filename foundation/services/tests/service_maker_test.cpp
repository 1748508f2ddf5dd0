/*
 * Exercises the helper that loads a module, takes object factories from its entry point and
 * publishes factories and services in the registries behind a locator. Most tests run against the
 * real services of the fixture, and fakes stand in where a module or a locator has to misbehave.
 * Failures are told apart by the exception's line, result code and message, so these are compared
 * exactly. The remaining checks cover cleanup: what was registered can be taken back, and
 * reference counts return to where they began.
 */
#include <yra/service_maker.h>

#include <gtest/gtest.h>

#include <string>

#include <platform/dynlib.h>
#include <yra/exception.h>
#include <yra/interface_query.h>
#include <yra/to_string.h>
#include <yra/thread_pool_service.h>

#include "locator_fakes.h"
#include "misbehaving_module.h"
#include "fake_tracer.h"
#include "services_fixture.h"

namespace {

using ServiceMakerTest = test::ServicesFixture;

// Release only counts and never deletes, so instances can live on the stack and their count can
// still be read afterwards. The count starts at 1 for the test's own reference.
class Thing final : public yra::IObject {
 public:
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override { return --refs; }
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    if (iid == 0 || iid == 0x22220001u) {
      AddRef();
      *out = this;
      return 0;
    }
    return yra::kInterfaceNotSupported;
  }
  std::atomic<std::uint32_t> refs{1};
};

// Runs `f`, expects a CheckResultFailedException and returns it.
template <class F>
yra::CheckResultFailedException Catch(F f) {
  try {
    f();
  } catch (const yra::CheckResultFailedException& e) {
    return e;
  }
  ADD_FAILURE() << "no exception";
  return yra::CheckResultFailedException("none", 0, 0);
}

TEST(ServiceMakerPath, AppendsTheModuleSuffixToTheNameAsGiven) {
  struct { const char* name; const char* path; } cases[] = {
      {"bundle_reader", "bundle_reader.dll"},
      {"core\\x", "core\\x.dll"},
      {"qm_service", "qm_service.dll"},
      {"", ".dll"},
  };
  // The name is not checked or normalised: a folder part stays in place and an empty name gives
  // just the suffix.
  for (auto& c : cases) EXPECT_EQ(ServiceMaker::ModulePath(c.name), c.path);
}

TEST_F(ServiceMakerTest, LoadFailureTextIsExact) {
  ServiceMaker maker(Locator());
  auto e = Catch([&] { maker.Load("no_such_module_here"); });
  // The file this platform loads and the one folder it was looked for in
  // (the folder of the binary that holds the loading code: this program).
  const std::string folder = platform::ModuleFolderOf(yra::ThisModuleAnchor());
  EXPECT_EQ(qm_sdk::ToUtf8(e.Message()),
            "Can not load no_such_module_here.so module from " + folder + " (no such module)");
  EXPECT_EQ(e.GetResult(), yra::kPlatformModuleNotFound);
  EXPECT_STREQ(e.File(), "service_maker");
  EXPECT_EQ(e.Line(), 100);
  EXPECT_FALSE(maker.HasModule());
  EXPECT_EQ(maker.ModuleEntry(), nullptr);
}

TEST_F(ServiceMakerTest, ModuleWithoutEntryPoint) {
  ServiceMaker maker(Locator());
  auto e = Catch([&] { maker.Load("services_noentry"); });
  EXPECT_EQ(e.Line(), 107);
  EXPECT_EQ(e.GetResult(), yra::kPlatformSymbolNotFound);
  // Unlike a failed load, a missing entry point carries no text; only the line and the code
  // describe it. The module that had been loaded is dropped again.
  EXPECT_TRUE(e.Message().empty());
  EXPECT_FALSE(maker.HasModule());
}

TEST_F(ServiceMakerTest, BindsAModuleAndItsFactoriesAndServices) {
  // The registry is fetched separately so that the test can confirm the removal below without
  // going through the maker.
  auto factories = Get<yra::IObjectFactoryRegistry>();
  {
    ServiceMaker maker(Locator());
    maker.Load("qm_service");
    ASSERT_TRUE(maker.HasModule());
    auto entry = maker.ModuleEntry();
    ASSERT_NE(entry, nullptr);

    maker.RegisterFactory(entry, yra::IThreadPool::kClassId);
    auto again = Catch([&] { maker.RegisterFactory(entry, yra::IThreadPool::kClassId); });
    EXPECT_EQ(again.Message(), u"ServiceMaker::RegisterFactory Register failed, clsid = 1b494082");
    EXPECT_EQ(again.Line(), 53);
    EXPECT_EQ(again.GetResult(), yra::kPlatformAlreadyExists);

    auto unknown = Catch([&] { maker.RegisterFactory(entry, 0xDEADu); });
    EXPECT_EQ(unknown.Message(), u"ServiceMaker::RegisterFactory Can't get object factory, clsid = dead");
    EXPECT_EQ(unknown.Line(), 50);
    EXPECT_EQ(unknown.GetResult(), yra::kNotImplemented);

    yra::IObject* object = nullptr;
    maker.Create(entry, yra::IThreadPool::kClassId, reinterpret_cast<void**>(&object));
    ASSERT_NE(object, nullptr);
    // Declared after the maker, so it is destroyed first and gives up its reference while the
    // maker still exists.
    yra::ref_ptr<yra::IThreadPool> pool;
    EXPECT_EQ(object->QueryInterface(yra::IThreadPool::kIid, pool.put_void()), 0);

    const std::uint32_t iids[] = {yra::IThreadPool::kIid};
    // The interface ids are passed as a half-open range, here one id. The class id 0x0F278645
    // appears in the message below as f278645, because the hex text has no leading zeros.
    maker.Register(iids, iids + 1, 0x0F278645u, object);
    auto dup = Catch([&] { maker.Register(iids, iids + 1, 0x0F278645u, object); });
    EXPECT_EQ(dup.Message(), u"ServiceMaker::Register: RegisterService failed, clsid = f278645");
    EXPECT_EQ(dup.Line(), 124);
    // This gives back the reference from Create. The service can still be looked up afterwards,
    // and the lookup must return the very same object.
    object->Release();

    yra::ref_ptr<yra::IThreadPool> published;
    EXPECT_EQ(Locator()->GetInterface(yra::IThreadPool::kIid, 0, published.put_void()), 0);
    EXPECT_EQ(published.get(), pool.get());
    published.reset();

    maker.Unregister(0x0F278645u);
    auto twice = Catch([&] { maker.Unregister(0x0F278645u); });
    EXPECT_EQ(twice.Line(), 37);
    EXPECT_EQ(twice.GetResult(), yra::kNotFound);
    EXPECT_TRUE(twice.Message().empty());

    maker.UnregisterFactory(entry, yra::IThreadPool::kClassId);
    // kNotFound proves that the maker had already removed the factory.
    EXPECT_EQ(factories->UnregisterFactory(yra::IThreadPool::kClassId), yra::kNotFound);
    // A class the module does not know: nothing happens, nothing is thrown.
    maker.UnregisterFactory(entry, 0xDEADu);
    maker.UnregisterFactory(nullptr, 1);
  }
}

TEST_F(ServiceMakerTest, CreateFailureNamesTheClassInHex) {
  ServiceMaker maker(Locator());
  maker.Load("qm_service");
  void* out = nullptr;
  // This shortcut supplies the class id itself and fails at the same line and with the same
  // wording as Create.
  auto packed = Catch([&] { maker.CreatePackedIOFactory(maker.ModuleEntry(), &out); });
  EXPECT_EQ(packed.Message(), u"ServiceMaker::Create: CreateInstanceDirect failed, clsid = f8a6f064");
  EXPECT_EQ(packed.Line(), 180);
  EXPECT_EQ(packed.GetResult(), yra::kNotImplemented);
  auto short_id = Catch([&] { maker.Create(maker.ModuleEntry(), 0x0D08A85Cu, &out); });
  EXPECT_EQ(short_id.Message(), u"ServiceMaker::Create: CreateInstanceDirect failed, clsid = d08a85c");
  // The class exists but not the interface: CreateInstance's code.
  auto iface = Catch([&] { maker.CreateTyped(maker.ModuleEntry(), yra::IThreadPool::kClassId, 0x999u, &out); });
  EXPECT_EQ(iface.GetResult(), yra::kInterfaceNotSupported);
  EXPECT_EQ(iface.Message(), u"ServiceMaker::Create: CreateInstanceDirect failed, clsid = 1b494082");
}

// A module whose entry or factory says yes without handing anything out:
// the registration and the creation fail with 0x80000040 at their lines.
TEST_F(ServiceMakerTest, FaultyModuleAnswersAreFailures) {
  test::MisbehavingModule faulty;
  ServiceMaker maker(Locator());
  maker.Load(test::MisbehavingModule::kName);
  auto entry = maker.ModuleEntry();
  ASSERT_NE(entry, nullptr);
  void* out = nullptr;

  // The mode is switched after Load, so one loaded module and one entry serve both faulty cases.
  faulty.SetMode(test::MisbehavingModule::kSuccessWithoutFactory);
  auto reg = Catch([&] { maker.RegisterFactory(entry, 0x1234u); });
  EXPECT_EQ(reg.Message(), u"ServiceMaker::RegisterFactory Can't get object factory, clsid = 1234");
  EXPECT_EQ(reg.Line(), 50);
  EXPECT_EQ(reg.GetResult(), yra::kUnexpected);
  auto create = Catch([&] { maker.Create(entry, 0x1234u, &out); });
  EXPECT_EQ(create.Message(), u"ServiceMaker::Create: CreateInstanceDirect failed, clsid = 1234");
  EXPECT_EQ(create.Line(), 180);
  EXPECT_EQ(create.GetResult(), yra::kUnexpected);

  faulty.SetMode(test::MisbehavingModule::kFactoryRefuses);
  auto refused = Catch([&] { maker.Create(entry, 0x1234u, &out); });
  // The factory's own refusal code comes through, in contrast to the kUnexpected given for an
  // empty success. The out pointer is still null after both failed creations.
  EXPECT_EQ(refused.GetResult(), yra::kNotImplemented);
  EXPECT_EQ(out, nullptr);
}

TEST_F(ServiceMakerTest, LoadingAgainReplacesTheModule) {
  ServiceMaker maker(Locator());
  maker.Load("qm_service");
  auto first = maker.ModuleEntry();
  maker.Load("qm_service");
  EXPECT_EQ(maker.ModuleEntry(), first);  // the same file, loaded afresh
  // A failed Load does not fall back to the module held before, so a maker must be loaded again
  // before its entry can be used.
  EXPECT_THROW(maker.Load("no_such_module_here"), yra::CheckResultFailedException);
  EXPECT_FALSE(maker.HasModule());  // the earlier module is gone too
}

TEST_F(ServiceMakerTest, UnregisterEachCarriesOnPastUnknownIds) {
  // Both objects are declared outside the block and so outlive the maker that registers them.
  Thing a, b;
  const std::uint32_t iid = 0x22220001u;
  {
    ServiceMaker maker(Locator());  // no module: it only registers
    maker.Register(&iid, &iid + 1, 0x10u, &a);
    maker.Register(&iid, &iid + 1, 0x20u, &b);
    // 0x3F35091B was never registered and 0x10 stands twice.
    const std::uint32_t ids[] = {0x10u, 0x3F35091Bu, 0x10u, 0x20u};
    // The first 0x10 releases a. The unknown id and the second 0x10 find nothing, yet 0x20 is
    // still reached and b is released too.
    maker.UnregisterEach(ids, ids + 4);
    EXPECT_EQ(a.refs, 1u);
    EXPECT_EQ(b.refs, 1u);
  }
  void* out = nullptr;
  EXPECT_EQ(Locator()->GetInterface(iid, 0, &out), yra::kInterfaceNotSupported);
}

TEST_F(ServiceMakerTest, ReferencesAreGivenBack) {
  auto registry = Get<yra::IServiceRegistry>();
  // AddRef returns the new count, so subtracting 1 gives the count before the call, and the
  // Release that follows restores it. The registry is fetched first, so that any reference it
  // accounts for is already part of the baseline.
  std::uint32_t before = Locator()->AddRef() - 1;
  Locator()->Release();
  {
    ServiceMaker maker(Locator());
    // With a baseline of 5, the maker's three references make 8, AddRef returns 9, and 9 - 1
    // equals 5 + 3.
    EXPECT_EQ(Locator()->AddRef() - 1, before + 3);  // locator twice, registry once
    Locator()->Release();
  }
  EXPECT_EQ(Locator()->AddRef() - 1, before);
  Locator()->Release();
}

TEST(ServiceMakerNoRegistry, MakingFailsWithTheRegistryId) {
  test::FakeTracer tracer;
  test::FakeAllocator allocator;
  test::FakeLocator locator(&tracer, &allocator);
  try {
    ServiceMaker maker(&locator);
    FAIL();
  } catch (const yra::GetInterfaceException& e) {
    EXPECT_EQ(e.GetIid(), 0x8E3F07A2u);
    EXPECT_EQ(e.GetResult(), yra::kNotFound);
  }
  // The constructor threw, so the maker's destructor never runs. The count of 1 shows that
  // references taken before the throw were still given back.
  EXPECT_EQ(locator.refs, 1u);
}

}  // namespace
