// Test and benchmark helpers over the real services library and the real
// cloud stand-ins: a fresh folder per test, environment variables set for
// the length of a test, and a locator in which the network services and the
// reputation facade are published the way the cloud engine publishes them
// (services 0x2BCEB3A9 with {0x7916923B} and 0x70B61075 with {0xEAFD34BF}),
// with the trace lines captured. Set-up failures throw std::runtime_error.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <cloud_client/client_facade.h>
#include <yra/exception.h>
#include <yra/object.h>
#include <yra/ref_ptr.h>
#include <yra/root_service_locator.h>
#include <yra/service_maker.h>
#include <yra/service_registry.h>
#include <yra/testing/capture_sink.h>
#include <yra/trace_output.h>

namespace nbx_facade_testing {

namespace fs = std::filesystem;

inline constexpr char kRulesVariable[] = "ZEP_NBX_FACADE_RULES";
inline constexpr char kSwitchesVariable[] = "ZEP_NBX_FACADE_SWITCHES";

// A folder made with mkdtemp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zep-cloud-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  fs::path Write(const std::string& name, const std::string& text) const {
    const fs::path p = path_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

 private:
  fs::path path_;
};

// Sets (or, with nullopt, removes) a variable and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    Set(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { Set(old_); }
  void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::vector<std::string> ReadLines(const fs::path& p) {
  std::vector<std::string> lines;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using yra_testing::CapturedLine;
using yra_testing::CaptureSink;

// The real services library with a capturing sink for the lines up to
// `level` (all of them by default).
class Services {
 public:
  explicit Services(std::int32_t level = yra::kTraceAll) {
    root_.Load();
    if (root_.Locator()->GetInterface(yra::kIidTracer, 0, tracer_.put_void()) != 0 ||
        tracer_->QueryInterface(yra::ITraceControl::kIid, control_.put_void()) != 0)
      throw std::runtime_error("the services library gives no tracer control");
    control_->SetSink(&sink);
    control_->SetLevel(level);
  }
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;
  ~Services() {
    control_->SetSink(nullptr);
    control_.reset();
    tracer_.reset();
    yra::ref_ptr<yra::IServiceLocatorControl> stop;
    if (root_.Locator()->QueryInterface(yra::IServiceLocatorControl::kIid, stop.put_void()) == 0) stop->Stop();
    stop.reset();
    root_.Release();
  }
  yra::IServiceLocator* Locator() const { return root_.Locator(); }

  CaptureSink sink;

 private:
  RootServiceLocator root_;
  yra::ref_ptr<yra::ITracer> tracer_;
  yra::ref_ptr<yra::ITraceControl> control_;
};

// The stand-in's facade, made by class id from the loaded "nbx_facade" and
// registered as the cloud engine registers it, after the network services
// of "wire_hub" that it sends through (service 0x2BCEB3A9 with
// {0x7916923B}); withdrawn and released at the end. Create() reports the
// first creation's failure code instead of failing.
class PublishedFacade {
 public:
  explicit PublishedFacade(yra::IServiceLocator* locator) : hubMaker_(locator), maker_(locator) {
    hubMaker_.Load("wire_hub");
    maker_.Load("nbx_facade");
  }
  PublishedFacade(const PublishedFacade&) = delete;
  PublishedFacade& operator=(const PublishedFacade&) = delete;
  ~PublishedFacade() { Withdraw(); }

  yra::result_t Create() {
    try {
      if (!hub_) {
        hubMaker_.CreateTyped(hubMaker_.ModuleEntry(), kHubClassId, kHubIid, hub_.put_void());
        static constexpr std::uint32_t kHubIids[] = {kHubIid};
        hubMaker_.Register(std::begin(kHubIids), std::end(kHubIids), kHubClassId, hub_.get());
        hubRegistered_ = true;
      }
      maker_.Create(maker_.ModuleEntry(), cloud_client::kClsidNbxClientFacade, facade_.put());
      static constexpr std::uint32_t kIids[] = {cloud_client::INbxClientFacade::kIid};
      maker_.Register(std::begin(kIids), std::end(kIids), cloud_client::kServiceNbxClientFacade, facade_.get());
      registered_ = true;
      return 0;
    } catch (const yra::ResultCodeException& e) {
      Withdraw();
      return e.GetResult();
    }
  }
  void Withdraw() {
    if (registered_) maker_.Unregister(cloud_client::kServiceNbxClientFacade);
    registered_ = false;
    facade_.reset();
    if (hubRegistered_) hubMaker_.Unregister(kHubClassId);
    hubRegistered_ = false;
    hub_.reset();
  }
  cloud_client::INbxClientFacade* get() const { return facade_.get(); }

 private:
  static constexpr std::uint32_t kHubClassId = 0x2BCEB3A9u;
  static constexpr std::uint32_t kHubIid = 0x7916923Bu;

  ServiceMaker hubMaker_;
  ServiceMaker maker_;
  yra::ref_ptr<yra::IObject> hub_;
  yra::ref_ptr<cloud_client::INbxClientFacade> facade_;
  bool hubRegistered_ = false;
  bool registered_ = false;
};

}  // namespace nbx_facade_testing
