/*
 * Checks how the root locator brings up the services library and how it refuses one that cannot be
 * used. The good case loads, queries and stops the real library, then releases the root. The
 * failing cases go through LoadFrom and read the thrown exception, whose line number tells which
 * loading step gave up. After a failure the root must hold no module.
 */
#include <yra/root_service_locator.h>

#include <gtest/gtest.h>

#include <platform/dynlib.h>

#include <yra/exception.h>
#include <yra/interface_query.h>
#include <yra/to_string.h>
#include <yra/service_registry.h>

#include "misbehaving_module.h"

namespace {

template <class F>
yra::CheckResultFailedException Catch(F f) {
  // The exception is returned by value so that a test can check several of its fields after the
  // handler has ended.
  try {
    f();
  } catch (const yra::CheckResultFailedException& e) {
    return e;
  }
  ADD_FAILURE() << "no exception";
  return yra::CheckResultFailedException("none", 0, 0);
}

TEST(RootServiceLocatorTest, LibraryPath) {
  EXPECT_EQ(RootServiceLocator::LibraryPath("qm_service"), "qm_service.dll");
}

TEST(RootServiceLocatorTest, LoadsTheServicesLibrary) {
  RootServiceLocator root;
  root.Load();
  ASSERT_NE(root.Locator(), nullptr);
  ASSERT_NE(root.Module(), nullptr);
  yra::IServiceLocatorControl* stop = nullptr;
  // The query hands out a reference that the test owns. It is released before root.Release(),
  // while the library that implements it is still loaded.
  ASSERT_EQ(root.Locator()->QueryInterface(0xFE614BF3u, reinterpret_cast<void**>(&stop)), 0);
  EXPECT_EQ(stop->Stop(), 0);
  stop->Release();
  root.Release();
  EXPECT_EQ(root.Locator(), nullptr);
  EXPECT_EQ(root.Module(), nullptr);
}

TEST(RootServiceLocatorTest, MissingLibraryMessageNamesThePathThisPlatformLoads) {
  RootServiceLocator root;
  auto e = Catch([&] { root.LoadFrom("no_such_services_library"); });
  const std::string folder = platform::ModuleFolderOf(yra::ThisModuleAnchor());
  // The message carries the full path: the folder of the binary holding the anchor, the name
  // given, and the suffix .so.
  EXPECT_EQ(qm_sdk::ToUtf8(e.Message()),
            "Can not load yra services library: '" + folder + "/no_such_services_library.so (no such module)");
  EXPECT_EQ(e.GetResult(), yra::kPlatformModuleNotFound);
  EXPECT_STREQ(e.File(), "root_service_locator");
  EXPECT_EQ(e.Line(), 129);
  EXPECT_EQ(root.Module(), nullptr);
}

TEST(RootServiceLocatorTest, MissingEntryPoint) {
  RootServiceLocator root;
  auto e = Catch([&] { root.LoadFrom("services_noentry"); });
  EXPECT_EQ(e.Message(), u"Can not load yra services library: can not find symbol: 'yraGetObjectFactory");
  EXPECT_EQ(e.GetResult(), yra::kPlatformSymbolNotFound);
  EXPECT_EQ(e.Line(), 132);
  EXPECT_EQ(root.Module(), nullptr);
}

// A services library whose entry point or factory answers without handing
// anything out is refused at the line of that step, and nothing stays loaded.
TEST(RootServiceLocatorTest, FaultyEntryOrFactoryIsRefusedAtItsStep) {
  test::MisbehavingModule faulty;
  struct {
    int mode;
    int line;
    yra::result_t code;
  } cases[] = {
      {test::MisbehavingModule::kNoFactory, 136, yra::kNotFound},
      {test::MisbehavingModule::kSuccessWithoutFactory, 136, yra::kUnexpected},
      {test::MisbehavingModule::kFactoryRefuses, 137, yra::kNotImplemented},
      {test::MisbehavingModule::kFactoryGivesNothing, 137, yra::kUnexpected},
  };
  // A failure code from the module is passed on as it is, while a success that hands out nothing
  // becomes kUnexpected. So kSuccessWithoutFactory fails at 136 with kUnexpected, and
  // kFactoryRefuses at 137 with kNotImplemented.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    faulty.SetMode(c.mode);
    RootServiceLocator root;
    auto e = Catch([&] { root.LoadFrom(test::MisbehavingModule::kName); });
    EXPECT_EQ(e.Line(), c.line);
    EXPECT_EQ(e.GetResult(), c.code);
    EXPECT_TRUE(e.Message().empty());
    EXPECT_EQ(root.Locator(), nullptr);
    EXPECT_EQ(root.Module(), nullptr);
  }
}

}  // namespace
