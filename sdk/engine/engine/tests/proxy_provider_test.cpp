/*
 * Checks the proxy provider through its interfaces, against a fake host whose settings and event
 * callback the tests fill in. The fixture creates the provider first and the tests change the host
 * afterwards, so the expected answers hold only if the provider sees those later changes. Events
 * come back through a callback that appends them to a vector, while trace records are read from
 * the tracer.
 */
#include <zepsdk/proxy_provider.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <yra/to_string.h>

#include "capture_tracer.h"
#include "fake_locator.h"

namespace zepsdk {
namespace {

using testing::CaptureTracer;
using testing::FakeLocator;

struct FakeHost final : ProxyProviderHost {
  const ProxySettings& Proxy() const override { return proxy; }
  EventCallbackPair EventCallbacks() const override { return callbacks; }
  std::uint64_t Handle() const override { return 1; }
  ProxySettings proxy;
  EventCallbackPair callbacks;
};

struct Seen {
  std::int32_t code = -1;
  std::int32_t severity = -1;
  std::string message;
};

// The data pointer must be the address of a std::vector<Seen>, as registered together with this
// function. A null message is stored as an empty text, because a std::string must not be built
// from a null pointer.
void Record(std::uint64_t, std::uint64_t event, void* data) {
  auto* seen = static_cast<std::vector<Seen>*>(data);
  const char* text = EventMessageOf(event);
  seen->push_back({EventCodeOf(event), EventSeverityOf(event), text ? text : ""});
}

class ProxyProviderTest : public ::testing::Test {
 protected:
  // The tracer, locator and host are declared before the provider, so they exist when it receives
  // their addresses. Members go in reverse order, so the fixture's reference to the provider is
  // dropped while they are still alive.
  ProxyProviderTest() : locator(&tracer) { provider = CreateProxyProvider(&locator, &host); }
  CaptureTracer tracer;
  FakeLocator locator;
  FakeHost host;
  yra::ref_ptr<IProxyProvider> provider;
};

TEST_F(ProxyProviderTest, NothingConfiguredGivesNoProxy) {
  ProxyInfoList list;
  EXPECT_EQ(provider->ResolveProxy(u"http://x", 0xFF, &list), 0);
  EXPECT_EQ(list.size(), 0u);
}

TEST_F(ProxyProviderTest, AutomaticTypeAnswersAnyMask) {
  host.proxy.Set("proxy", 8080, "u", "p", kProxyAuthAuto);
  ProxyInfoList list;
  // A mask of 0 names no type at all, yet the automatic type is still listed.
  EXPECT_EQ(provider->ResolveProxy(nullptr, 0, &list), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(qm_sdk::ToUtf8(list[0].host), "proxy");
  EXPECT_EQ(list[0].port, 8080);
  EXPECT_EQ(qm_sdk::ToUtf8(list[0].password), "p");
}

TEST_F(ProxyProviderTest, NtlmNeedsItsTypeInTheMask) {
  host.proxy.Set("proxy", 8080, "u", "p", kProxyAuthNtlm);
  ProxyInfoList list;
  EXPECT_EQ(provider->ResolveProxy(nullptr, 1, &list), 0);
  EXPECT_EQ(list.size(), 1u);
  ProxyInfoList none;
  // The record has type 1, which mask 1 above contained and mask 2 does not. The list stays empty,
  // and the single trace record shows that the accepted call traced nothing.
  EXPECT_EQ(provider->ResolveProxy(nullptr, 2, &none), static_cast<yra::result_t>(0x80000040u));
  EXPECT_EQ(none.size(), 0u);
  const auto records = tracer.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, 300);
  EXPECT_EQ(records[0].second, "ResolveProxy: supported proxy types 2 not contain proxy type 1");
}

TEST_F(ProxyProviderTest, PromptRaisesTheEventAndGivesTheCurrentProxy) {
  std::vector<Seen> seen;
  host.callbacks = {&Record, &seen};
  host.proxy.Set("host2", 3128, "login2", "pass2", kProxyAuthBasic);
  ProxyInfo record;
  record.host = u"old";
  EXPECT_EQ(provider->PromptProxyAuth(&record), 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].code, 9);
  EXPECT_EQ(seen[0].severity, 2);
  EXPECT_EQ(seen[0].message, "Proxy authorization failed");
  EXPECT_EQ(qm_sdk::ToUtf8(record.host), "host2");
  EXPECT_EQ(record.port, 3128);
  EXPECT_EQ(qm_sdk::ToUtf8(record.login), "login2");
  EXPECT_EQ(qm_sdk::ToUtf8(record.password), "pass2");
  EXPECT_EQ(record.auth_type, kProxyAuthBasic);
  EXPECT_EQ(record.proxy_type, 1);
}

TEST_F(ProxyProviderTest, PromptBeforeAnySettingCopiesDefinedValues) {
  ProxyInfo record;
  // Values other than the defaults, so the zeros expected below can only come from the copy.
  record.port = 99;
  record.proxy_type = 7;
  EXPECT_EQ(provider->PromptProxyAuth(&record), 0);
  EXPECT_EQ(record.port, 0);
  EXPECT_EQ(record.proxy_type, 0);
}

TEST_F(ProxyProviderTest, FailedConnectRaisesItsEvent) {
  std::vector<Seen> seen;
  host.callbacks = {&Record, &seen};
  yra::ref_ptr<IProxyFailureReport> report;
  ASSERT_EQ(provider->QueryInterface(IProxyFailureReport::kIid, report.put_void()), 0);
  EXPECT_EQ(report->StoreFailedConnect(nullptr, nullptr), 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].code, 8);
  EXPECT_EQ(seen[0].severity, 2);
  EXPECT_EQ(seen[0].message, "Proxy connection failed");
}

TEST_F(ProxyProviderTest, AnswersItsInterfaceIds) {
  void* out = nullptr;
  EXPECT_EQ(provider->QueryInterface(0, &out), 0);
  EXPECT_EQ(out, provider.get());
  // The query handed out a counted reference in a raw pointer, so it has to be released by hand
  // before the next query overwrites the pointer.
  static_cast<yra::IObject*>(out)->Release();
  EXPECT_EQ(provider->QueryInterface(IProxyProvider::kIid, &out), 0);
  EXPECT_EQ(out, provider.get());
  static_cast<yra::IObject*>(out)->Release();
  EXPECT_EQ(provider->QueryInterface(0x12345678u, &out), static_cast<yra::result_t>(0x80000001u));
}

}  // namespace
}  // namespace zepsdk
