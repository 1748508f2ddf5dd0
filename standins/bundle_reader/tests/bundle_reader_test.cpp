// The packed-file reader stand-in, loaded the way the in-process engine
// loads it: by bare name through a ServiceMaker over the services library.
#include <dlfcn.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include <yra/exception.h>
#include <yra/file_io.h>
#include <yra/ref_ptr.h>
#include <yra/service_maker.h>
#include <zepsdk/checks/packed_io_factory.h>

#include "services_env.h"
#include "switches.h"

namespace {

using zepsdk::IPackedIOFactory;

class BundleReaderTest : public zepsdk::testing::ServicesTest {
 protected:
  void SetUp() override {
    ::unsetenv(bundle_reader::kSwitchVariable);
    ServicesTest::SetUp();
  }
  void TearDown() override {
    ::unsetenv(bundle_reader::kSwitchVariable);
    ServicesTest::TearDown();
  }
  std::int32_t CanUnload(ServiceMaker& maker) {
    auto entry = reinterpret_cast<yraCanUnloadModuleFn>(ModuleSymbol(maker, "yraCanUnloadModule"));
    return entry == nullptr ? -1 : entry();
  }
  static void* ModuleSymbol(ServiceMaker& maker, const char* name) {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(maker.ModuleEntry()), &info) == 0) return nullptr;
    void* handle = ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return nullptr;
    void* symbol = ::dlsym(handle, name);
    ::dlclose(handle);
    return symbol;
  }
};

TEST_F(BundleReaderTest, OffersThePackedIOFactoryWhoseUnpackIsNotSupportedYet) {
  ServiceMaker maker(root.Locator());
  maker.Load(zepsdk::kBundleReaderModule);
  IPackedIOFactory* raw = nullptr;
  maker.CreatePackedIOFactory(maker.ModuleEntry(), reinterpret_cast<void**>(&raw));
  yra::ref_ptr<IPackedIOFactory> factory = yra::ref_ptr<IPackedIOFactory>::adopt(raw);
  ASSERT_TRUE(factory);
  EXPECT_EQ(CanUnload(maker), 1);

  yra::ref_ptr<yra::IIO> packed;
  yra::detail::FileIO* file = nullptr;
  ASSERT_EQ(yra::detail::FileIO::Create(&file), 0);
  packed = yra::ref_ptr<yra::IIO>::adopt(file);
  yra::IIO* unpacked = packed.get();
  EXPECT_EQ(factory->Unpack(packed.get(), &unpacked), yra::kNotSupported);
  EXPECT_EQ(unpacked, nullptr);
  EXPECT_EQ(factory->Unpack(nullptr, &unpacked), yra::kInvalidArgument);
  EXPECT_EQ(factory->Unpack(packed.get(), nullptr), yra::kInvalidArgument);
  EXPECT_EQ(factory->Reserved03(), yra::kNotSupported);
  EXPECT_EQ(factory->Reserved04(), yra::kNotSupported);

  void* other = &maker;
  EXPECT_EQ(factory->QueryInterface(0x12345678u, &other), yra::kInterfaceNotSupported);
  EXPECT_EQ(other, nullptr);

  factory.reset();
  EXPECT_EQ(CanUnload(maker), 0);
}

TEST_F(BundleReaderTest, OffersNoOtherClass) {
  ServiceMaker maker(root.Locator());
  maker.Load(zepsdk::kBundleReaderModule);
  yra::IObjectFactory* factory = reinterpret_cast<yra::IObjectFactory*>(&maker);
  EXPECT_LT(maker.ModuleEntry()(root.Locator(), 0x12345678u, &factory), 0);
  EXPECT_EQ(factory, nullptr);
}

TEST_F(BundleReaderTest, TheCreateFailSwitchFailsTheFactoryWithItsCode) {
  ::setenv(bundle_reader::kSwitchVariable, "create-fail=0x80000041", 1);
  ServiceMaker maker(root.Locator());
  maker.Load(zepsdk::kBundleReaderModule);
  void* out = nullptr;
  try {
    maker.CreatePackedIOFactory(maker.ModuleEntry(), &out);
    ADD_FAILURE() << "the factory was made";
  } catch (const yra::CheckResultFailedException& e) {
    EXPECT_EQ(e.GetResult(), yra::kOutOfMemory);
  }
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(CanUnload(maker), 0);
}

TEST(BundleReaderSwitchesTest, ReadsOnlyFailureCodes) {
  struct Case {
    const char* text;
    std::int32_t createFail;
  } cases[] = {
      {"", 0},
      {"create-fail=0x80000041", yra::kOutOfMemory},
      {" create-fail = 80000042 ;other=1", yra::kNotSupported},
      {"create-fail=1", 0},  // not a failure
      {"create-fail=zz", 0},
      {"create-fail", 0},
      {"unknown=0x80000041", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(bundle_reader::ParseSwitches(c.text).createFail, c.createFail) << c.text;
}

}  // namespace
