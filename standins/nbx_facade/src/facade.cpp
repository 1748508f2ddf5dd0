#include "facade.h"

#include <cstdio>
#include <string>
#include <string_view>

#include <wutils/error.h>

#include <platform/threads.h>
#include <yra/exception_catch.h>

#include "exchange.h"
#include "switches.h"

namespace nbx_facade {

ClientFacade::ClientFacade(yra::IServiceLocator* locator) : ObjectRootEx(locator), rules_(RulesFromEnvironment()) {}

void* ClientFacade::FindInterface(yra::iid_t iid) noexcept {
  if (iid == yra::kIidObject || iid == cloud_client::INbxClientFacade::kIid)
    return static_cast<cloud_client::INbxClientFacade*>(this);
  return nullptr;
}

void ClientFacade::LogCall(const std::string& path, const yra::string8_t& service, const std::uint8_t* first,
                           const std::uint8_t* last, std::uint32_t timeout) {
  std::string line = "service=";
  line.append(service.data(), service.size());
  line += " timeout=" + std::to_string(timeout) + " request=";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const std::uint8_t* p = first; p != nullptr && p < last; ++p) {
    if (p != first) line += ' ';
    line += kHex[*p >> 4];
    line += kHex[*p & 0x0F];
  }
  line += '\n';
  std::lock_guard<std::mutex> guard(logLock_);
  if (std::FILE* f = std::fopen(path.c_str(), "ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

yra::result_t ClientFacade::MakeSyncRequest(const yra::string8_t& service, const std::uint8_t* first,
                                            const std::uint8_t* last, std::uint32_t timeout,
                                            yra::vector_t<std::uint8_t>* response) {
  try {
    if (response == nullptr) return yra::kInvalidArgument;
    const Switches switches = SwitchesFromEnvironment();
    if (!switches.log.empty()) LogCall(switches.log, service, first, last, timeout);
    if (switches.delayMs != 0) platform::SleepMilliseconds(switches.delayMs);
    if (switches.waitOutTimeout) {
      platform::SleepMilliseconds(timeout);
      return yra::kOperationTimeout;
    }
    if (switches.fail) return *switches.fail;

    if (std::string_view(service.data(), service.size()) != cloud_client::kReputationServiceName)
      return yra::kNotSupported;
    const auto queries = ReadRequest(first, last);
    if (!queries) return yra::kInvalidArgument;

    std::vector<AnswerCode> answers;
    answers.reserve(queries->size());
    for (const std::string& q : *queries) answers.push_back(rules_.Answer(q));

    response->clear();
    if (switches.shape == AnswerShape::kNormal) {
      WriteAnswer(*queries, answers, response);
    } else {
      yra::vector_t<std::uint8_t> real;
      WriteAnswer(*queries, answers, &real);
      WriteBrokenAnswer(switches.shape, first, last, real, response);
    }
    return yra::kOk;
  } catch (const ZEPErrorException&) {
    return yra::kOutOfMemory;  // the codec's allocator gave up
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

yra::result_t GetFacadeClassFactory(yra::IServiceLocator* locator, yra::clsid_t clsid,
                                    yra::IObjectFactory** out) noexcept {
  if (out == nullptr) return yra::kInvalidArgument;
  *out = nullptr;
  if (clsid != cloud_client::kClsidNbxClientFacade) return yra::kNotImplemented;
  using Factory = yra::GenericObjectFactory<ClientFacade, yra::LocatorObjectFactory>;
  yra::Object<Factory, yra::SimpleObjectFactory>* factory = nullptr;
  const yra::result_t r = yra::SimpleObjectFactory::Create<Factory>(locator, &factory);
  if (yra::Failed(r)) return r;
  const yra::result_t q = factory->QueryInterface(yra::kIidObjectFactory, reinterpret_cast<void**>(out));
  factory->Release();
  return q;
}

}  // namespace nbx_facade
