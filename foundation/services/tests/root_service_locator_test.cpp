#include <yra/root_service_locator.h>

#include <gtest/gtest.h>

#include <yra/exception.h>
#include <yra/service_registry.h>

namespace {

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

TEST(RootServiceLocatorTest, LibraryPath) {
  EXPECT_EQ(RootServiceLocator::LibraryPath("qm_service"), "qm_service.dll");
}

TEST(RootServiceLocatorTest, LoadsTheServicesLibrary) {
  RootServiceLocator root;
  root.Load();
  ASSERT_NE(root.Locator(), nullptr);
  ASSERT_NE(root.Module(), nullptr);
  yra::IServiceLocatorControl* stop = nullptr;
  ASSERT_EQ(root.Locator()->QueryInterface(0xFE614BF3u, reinterpret_cast<void**>(&stop)), 0);
  EXPECT_EQ(stop->Stop(), 0);
  stop->Release();
  root.Release();
  EXPECT_EQ(root.Locator(), nullptr);
  EXPECT_EQ(root.Module(), nullptr);
}

TEST(RootServiceLocatorTest, MissingLibraryMessageHasNoClosingQuote) {
  RootServiceLocator root;
  auto e = Catch([&] { root.LoadFrom("no_such_services_library"); });
  EXPECT_EQ(e.Message(), u"Can not load yra services library: 'no_such_services_library.dll");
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

}  // namespace
