/*
 * Checks how the environment provider replaces one %name% placeholder in a text, and how it is
 * reached through a service locator. The Environment fixture puts a provider on a fake locator
 * with a capturing tracer, so a test can compare the result code, the output text and the trace of
 * one call. The service tests use the real library: they register a provider with an update
 * folder, look it up by interface id and unregister it. Failures are expected to leave the output
 * as it was.
 */
#include <zepsdk/environment_provider.h>

#include <string>

#include <gtest/gtest.h>

#include <yra/to_string.h>

#include "../../api/tests/capture_tracer.h"
#include "../../api/tests/fake_locator.h"

namespace zepsdk {
namespace {

class Environment : public ::testing::Test {
 protected:
  // Members are built in declaration order: the tracer, then the locator that takes its address,
  // then the provider. They are destroyed in reverse, so neither pointer outlives its target.
  Environment() : locator_(&tracer_), provider_(CreateEnvironmentProvider(&locator_, "/u")) {}

  yra::result_t Expand(const std::string& input, std::string* out) {
    const yra::string16_t wide = qm_sdk::ToWideFromStdString(input);
    // A marker instead of an empty string: a failed call that cleared the output would show up as
    // a difference.
    yra::string16_t result = u"untouched";
    const yra::result_t r = provider_->Expand(wide.c_str(), &result);
    *out = qm_sdk::ToUtf8(result);
    return r;
  }

  testing::CaptureTracer tracer_;
  testing::FakeLocator locator_;
  yra::ref_ptr<IEnvironmentProvider> provider_;
};

TEST_F(Environment, KnownVariables) {
  struct Case {
    const char* input;
    const char* output;
  } cases[] = {
      {"%ProductType%", "zepsdkl3"},
      {"%ProductVersion%", "6.0.0.281"},
      {"%Data%", "/u/data"},
      {"%NbxClntPackedConfigName%", "vq_zepsdk6.xms"},
      {"%NbxHlpPackedFileName%", "vj_zepsdk6.xms"},
      {"%SelfUpdateFolder%/x", "/u/updater/x"},
      {"pre-%ProductType%-post", "pre-zepsdkl3-post"},
  };
  // The tracer is not cleared between rounds, so the first record checked after the loop belongs
  // to the first case.
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Expand(c.input, &out), 0) << c.input;
    EXPECT_EQ(out, c.output);
  }
  const auto records = tracer_.Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].first, 800);
  EXPECT_EQ(records[0].second, "environment: '%ProductType%' is expanded to 'zepsdkl3'");
}

// No text here has just two percent signs with a name between them: "%%" has an empty name, "100%"
// one sign, "%a%b%" three and "%Data%%Data%" four.
TEST_F(Environment, TextsWithoutOnePlaceholderAreNotImplementedAndUntraced) {
  for (const char* input : {"abc", "%%", "%Data%%Data%", "100%", "", "%a%b%"}) {
    std::string out;
    EXPECT_EQ(Expand(input, &out), yra::kNotImplemented) << input;
    EXPECT_EQ(out, "untouched");
  }
  EXPECT_TRUE(tracer_.Records().empty());
}

TEST_F(Environment, UnknownVariableIsNotFoundWithWarning) {
  std::string out;
  // Names are case-sensitive: "ProductVersion" is known, "productversion" is not.
  EXPECT_EQ(Expand("%productversion%", &out), yra::kNotFound);
  EXPECT_EQ(out, "untouched");
  const auto records = tracer_.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, 500);
  EXPECT_EQ(records[0].second,
            "environment: can not expand string '%productversion%', variable productversion is unknown");
}

TEST_F(Environment, ConversionFailureIsTracedAndReturned) {
  // An update folder that is not UTF-8 cannot be joined.
  yra::ref_ptr<IEnvironmentProvider> broken = CreateEnvironmentProvider(&locator_, "/u\xff");
  yra::string16_t out = u"untouched";
  EXPECT_EQ(broken->Expand(u"%Data%", &out), yra::kInvalidArgument);
  EXPECT_TRUE(out == yra::string16_t(u"untouched"));
  const auto records = tracer_.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, 300);
  // rfind with position 0 tests the start only, which leaves the rest of the message open.
  EXPECT_EQ(records[0].second.rfind("environment: failed to expand variable", 0), 0u);
  // A null text is an empty one: no placeholder.
  EXPECT_EQ(broken->Expand(nullptr, &out), yra::kNotImplemented);
}

TEST_F(Environment, InterfaceQueries) {
  // Starts non-null so that the last check proves a failed query sets the pointer to null.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(provider_->QueryInterface(IEnvironmentProvider::kIid, &out), 0);
  // A successful query hands out a reference, which has to be given back.
  static_cast<IEnvironmentProvider*>(out)->Release();
  EXPECT_EQ(provider_->QueryInterface(0, &out), 0);
  static_cast<yra::IObject*>(out)->Release();
  EXPECT_EQ(provider_->QueryInterface(0x12345678u, &out), yra::kInterfaceNotSupported);
  EXPECT_EQ(out, nullptr);
}

// A slash is put in only where the base lacks one, and an empty base gives the relative "data",
// not "/data".
TEST(EnvironmentPath, SubfolderJoin) {
  EXPECT_EQ(MakeSubfolderPath("/a/b", "data"), "/a/b/data");
  EXPECT_EQ(MakeSubfolderPath("/a/b/", "data"), "/a/b/data");
  EXPECT_EQ(MakeSubfolderPath("", "data"), "data");
}

}  // namespace
}  // namespace zepsdk

#include "services_env.h"

namespace zepsdk {
namespace {

class EnvironmentService : public testing::ServicesTest {};

TEST_F(EnvironmentService, FoundThroughTheLocatorOnceRegistered) {
  ASSERT_EQ(RegisterEnvironmentProvider(root.Locator(), "/upd"), 0);
  // The refused second call must not replace the first folder; the "/upd/data" below shows that.
  EXPECT_EQ(RegisterEnvironmentProvider(root.Locator(), "/other"), yra::kPlatformAlreadyExists);
  yra::ref_ptr<IEnvironmentProvider> provider;
  ASSERT_EQ(root.Locator()->GetInterface(IEnvironmentProvider::kIid, 0, provider.put_void()), 0);
  yra::string16_t out;
  ASSERT_EQ(provider->Expand(u"%Data%", &out), 0);
  EXPECT_EQ(qm_sdk::ToUtf8(out), "/upd/data");
  // The test's own reference goes first, which also leaves the pointer empty for the final lookup.
  provider.reset();
  EXPECT_EQ(UnregisterEnvironmentProvider(root.Locator()), 0);
  EXPECT_EQ(UnregisterEnvironmentProvider(root.Locator()), yra::kNotFound);
  EXPECT_NE(root.Locator()->GetInterface(IEnvironmentProvider::kIid, 0, provider.put_void()), 0);
}

}  // namespace
}  // namespace zepsdk
