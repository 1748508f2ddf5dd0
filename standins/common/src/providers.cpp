/*
 * Turns three questions to the engine's services into plain standard-library answers. Each call
 * looks its provider up through the locator again, converts the text to the wide form the
 * interface takes and hands back the provider's result code, so nothing is kept between calls. A
 * null locator and a locator without the provider end alike, in kNotFound.
 */
#include <standin/providers.h>

#include <yra/ref_ptr.h>
#include <yra/to_string.h>
#include <zepsdk/provider_interfaces.h>

namespace standin {
namespace {

template <class Interface>
yra::ref_ptr<Interface> Find(yra::IServiceLocator* locator) {
  yra::ref_ptr<Interface> found;
  // A failed lookup is reset as well, so callers need only test the pointer for null.
  if (locator == nullptr || yra::Failed(locator->GetInterface(Interface::kIid, 0, found.put_void()))) found.reset();
  return found;
}

}  // namespace

ProxyAnswer ResolveProxy(yra::IServiceLocator* locator, const std::string& server) {
  ProxyAnswer answer;
  yra::ref_ptr<zepsdk::IProxyProvider> provider = Find<zepsdk::IProxyProvider>(locator);
  if (!provider) {
    answer.result = yra::kNotFound;
    return answer;
  }
  answer.provider = true;
  const yra::string16_t destination = qm_sdk::ToWideFromStdString(server);
  ProxyInfoList proxies;
  answer.result = provider->ResolveProxy(destination.c_str(), zepsdk::kProxyTypeHttp, &proxies);
  // The list is read whatever the result code says. Proxies a:80 and b:3128 give the text
  // "a:80,b:3128", with a:80 as the proxy.
  for (const ProxyInfo& p : proxies) {
    if (!answer.proxy) answer.proxy = p;
    if (!answer.text.empty()) answer.text += ',';
    answer.text += qm_sdk::ToUtf8(p.host) + ':' + std::to_string(p.port);
  }
  return answer;
}

yra::result_t ReportFailedConnect(yra::IServiceLocator* locator, const std::string& server, const ProxyInfo& proxy) {
  // The provider is published for its first interface; the report is its
  // second, asked of the provider itself.
  yra::ref_ptr<zepsdk::IProxyProvider> provider = Find<zepsdk::IProxyProvider>(locator);
  yra::ref_ptr<zepsdk::IProxyFailureReport> report;
  // A query that succeeds but leaves the pointer null counts as no report too.
  if (!provider || yra::Failed(provider->QueryInterface(zepsdk::IProxyFailureReport::kIid, report.put_void())) ||
      !report)
    return yra::kNotFound;
  const yra::string16_t destination = qm_sdk::ToWideFromStdString(server);
  return report->StoreFailedConnect(destination.c_str(), &proxy);
}

std::optional<std::string> Expand(yra::IServiceLocator* locator, const std::string& text, yra::result_t* result) {
  yra::ref_ptr<zepsdk::IEnvironmentProvider> environment = Find<zepsdk::IEnvironmentProvider>(locator);
  yra::result_t r = yra::kNotFound;
  std::optional<std::string> expanded;
  if (environment) {
    const yra::string16_t input = qm_sdk::ToWideFromStdString(text);
    yra::string16_t output;
    r = environment->Expand(input.c_str(), &output);
    // The output is converted only on success, so a failure gives nullopt rather than partial
    // text.
    if (yra::Succeeded(r)) expanded = qm_sdk::ToUtf8(output);
  }
  if (result != nullptr) *result = r;
  return expanded;
}

}  // namespace standin
