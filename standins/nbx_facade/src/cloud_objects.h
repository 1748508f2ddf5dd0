// The cloud client objects of the stand-in "nbx_facade" that the SDK's cloud
// engine creates and publishes (cloud_client/cloud_objects.h), beside the
// reputation facade of facade.h.
//
// Contract
// - NbxClient (class 0x0F278645): answers its six published interface ids,
//   INbxClientConfig, INbxClientControl and INbxClientChannel.
//   Configure keeps a copy of the record. Stop ends the requests in flight
//   (they return 0x8000006A) and refuses new ones the same way. Send takes a
//   request to the network services: it finds the hub (IWireHub) in the
//   locator (0x8000006B without one) and hands it the bytes; the switches
//   delay-ms, hang, timeout and fail act here, fail-stop on Stop.
// - UrlReputationService (class 0x2AF01C8C): IUrlReputationService and its
//   setup. Setup finds the client's channel (0x8000006B without one), the
//   cloud status and the answer cache when they are published, and keeps
//   them. Request: with the status saying the cloud is off, every URL is
//   answered "no verdict" and nothing is sent. Otherwise each URL is looked
//   up in the cache ("url:" and the URL as key), the others go out as one
//   request through the client, and the answers are filled in URL order
//   (stopping at the first URL without one); fresh answers with a time to
//   live that is not negative are stored in the cache for that long. Each
//   answer's detail list holds one property (id 1) with the URL's bytes. A
//   failing send is returned as it is (a time-out as 0x80000221, with the
//   cached answers filled); an answer that does not read is 0x80000046. The
//   switches timeout-after and answers act on the answers.
// - PermissionProvider (class 0xC9801B67): INbxPermissionProvider and
//   INbxPermissionSettings; SetPermissions keeps the list.
// - Every other class of the table: an object that answers its interface
//   ids and nothing else.
// - The client and the URL-reputation service do not answer the interface
//   ids the switch refuse-iid names.
// - Creation through GetCloudClassFactory (cloud_object.h): counted among
//   the module's live objects, with the switches fail-create and
//   fail-register. Every call and record is written to the call log when
//   the switch log names one (switches.h).
// - No exception leaves a call. Threading: any thread; Send and Request run
//   on several threads at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include <cloud_client/cloud_objects.h>
#include <yra/object.h>
#include <yra/object_root.h>
#include <yra/ref_ptr.h>
#include <zepsdk/checks/nbx_permissions.h>
#include <zepsdk/checks/nbx_status.h>

#include "cloud_object.h"

namespace nbx_facade {

// How the stand-in's services reach the network: through the client, so that
// stopping the client ends them. One of the client's published interfaces.
struct INbxClientChannel : yra::IObject {
  static constexpr yra::iid_t kIid = 0xAAC11FE1u;
  virtual yra::result_t Send(const char* service, const std::uint8_t* first, const std::uint8_t* last,
                             std::uint32_t timeoutMs, yra::vector_t<std::uint8_t>* answer) = 0;

 protected:
  ~INbxClientChannel() = default;
};

class NbxClient : public cloud_client::INbxClientConfig,
                  public cloud_client::INbxClientControl,
                  public INbxClientChannel,
                  public wire_hub::CloudObjectBase {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  explicit NbxClient(yra::IServiceLocator* locator) : CloudObjectBase(locator) {}

  yra::result_t Configure(const cloud_client::NbxClientConfig* config) override;
  yra::result_t Stop() override;
  yra::result_t Send(const char* service, const std::uint8_t* first, const std::uint8_t* last,
                     std::uint32_t timeoutMs, yra::vector_t<std::uint8_t>* answer) override;
  void* FindInterface(yra::iid_t iid) noexcept;

 private:
  // Waits until the client stops or `ms` passed (0 with `forever`: no
  // limit); true when it stopped.
  bool WaitStopped(std::uint32_t ms, bool forever);

  std::mutex lock_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;
  cloud_client::NbxClientConfig config_;
};

class UrlReputationService : public cloud_client::IUrlReputationService,
                             public cloud_client::IUrlReputationServiceSetup,
                             public wire_hub::CloudObjectBase {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  explicit UrlReputationService(yra::IServiceLocator* locator) : CloudObjectBase(locator) {}

  yra::result_t Setup(const cloud_client::UrlServiceSettings* settings) override;
  yra::result_t Request(const cloud_client::UrlReputationItem* header,
                        const yra::vector_t<cloud_client::UrlReputationItem>* items, std::uint32_t timeoutMs,
                        yra::vector_t<cloud_client::UrlReputationAnswer>* answers) override;
  void* FindInterface(yra::iid_t iid) noexcept;

 private:
  yra::result_t RequestUnlocked(const yra::vector_t<cloud_client::UrlReputationItem>& items,
                                std::uint32_t timeoutMs, yra::vector_t<cloud_client::UrlReputationAnswer>* answers);

  std::mutex lock_;  // guards the references below, set once by Setup
  yra::ref_ptr<INbxClientChannel> channel_;
  yra::ref_ptr<zepsdk::INbxStatus> status_;
  yra::ref_ptr<cloud_client::CacheIface> cache_;
};

class PermissionProvider : public zepsdk::INbxPermissionSettings, public wire_hub::CloudObjectBase {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  explicit PermissionProvider(yra::IServiceLocator* locator) : CloudObjectBase(locator) {}

  yra::result_t SetPermissions(const yra::vector_t<std::uint32_t>* permissions) override;
  void* FindInterface(yra::iid_t iid) noexcept;

 private:
  // INbxPermissionProvider has no operation of its own: the object answers
  // it with its IObject part.
  std::mutex lock_;
  std::vector<std::uint32_t> permissions_;
};

// An object of a class whose meaning is the client's: it answers the
// interface ids it is published with.
class PublishedObject : public yra::IObject, public wire_hub::CloudObjectBase {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  PublishedObject(yra::IServiceLocator* locator, const cloud_client::PublishedClass* published)
      : CloudObjectBase(locator), published_(published) {}
  void* FindInterface(yra::iid_t iid) noexcept;

 private:
  const cloud_client::PublishedClass* published_;
};

// The factory of one class of cloud_client::kFacadeClasses other than the
// reputation facade; 0x80000043 and null for any other class id.
yra::result_t GetCloudClassFactory(yra::IServiceLocator* locator, yra::clsid_t clsid,
                                   yra::IObjectFactory** out) noexcept;

}  // namespace nbx_facade
