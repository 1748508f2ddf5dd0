// The part of the cloud engine that the IP reputation needs, for tests while
// the cloud engine is not part of the library: a cloud maker whose engine
// only publishes the cloud client stand-in's transport, as the cloud engine
// publishes it, and withdraws it when it goes. Its URL checks find nothing.
#pragma once

#include <memory>
#include <stdexcept>

#include <nbx_facade/testing/cloud_env.h>
#include <zepsdk/checks/check_makers.h>

namespace zepsdk::testing {

class FacadeOnlyCloud final : public UrlReputationChecker {
 public:
  explicit FacadeOnlyCloud(yra::IServiceLocator* locator) : facade_(locator) {
    const yra::result_t r = facade_.Create();
    if (yra::Failed(r)) throw yra::ResultCodeException("facade_only_cloud", __LINE__, "no cloud transport", r);
  }
  UrlReputationSummary CheckUrls(const UrlList&) override { return {}; }

 private:
  nbx_facade_testing::PublishedFacade facade_;
};

inline NbxEngineMaker FacadeOnlyCloudMaker() {
  return [](yra::IServiceLocator* locator, const NbxEngineConfig&, NbxStatus*) {
    return std::make_unique<FacadeOnlyCloud>(locator);
  };
}

}  // namespace zepsdk::testing
