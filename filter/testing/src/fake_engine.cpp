#include <zepfilter/testing/fake_engine.h>

#include <cstdlib>

namespace zepfilter::testing {
namespace {

FakeEngine* g_current = nullptr;

std::string Text(const char* s) { return s == nullptr ? "null" : "'" + std::string(s) + "'"; }

EngineApi Table() {
  EngineApi api;
  api.CreateEngine = [](std::uint64_t* engine, std::int32_t version, const char* working, const char* bases) {
    *engine = 1;
    return FakeEngine::Current().Record("CreateEngine",
                                        std::to_string(version) + "," + Text(working) + "," + Text(bases));
  };
  api.DestroyEngine = [](std::uint64_t engine) {
    return FakeEngine::Current().Record("DestroyEngine", std::to_string(engine));
  };
  api.SetEventCallback = [](std::uint64_t engine, ZEP_EventCallback callback, void* data) {
    FakeEngine::Current().callback = callback;
    FakeEngine::Current().callback_data = data;
    return FakeEngine::Current().Record("SetEventCallback", std::to_string(engine));
  };
  api.SetProxySettings = [](std::uint64_t engine, const char* host, std::uint16_t port, const char* user,
                            const char* password, std::int32_t auth) {
    return FakeEngine::Current().Record("SetProxySettings", std::to_string(engine) + "," + Text(host) + "," +
                                                                std::to_string(port) + "," + Text(user) + "," +
                                                                Text(password) + "," + std::to_string(auth));
  };
  api.EnableOption = [](std::uint64_t, std::int32_t option) {
    return FakeEngine::Current().Record("EnableOption", std::to_string(option));
  };
  api.DisableOption = [](std::uint64_t, std::int32_t option) {
    return FakeEngine::Current().Record("DisableOption", std::to_string(option));
  };
  api.Update = [](std::uint64_t, const char* source, std::uint8_t servers) {
    return FakeEngine::Current().Record("Update", Text(source) + "," + std::to_string(servers));
  };
  api.InitializeInprocMode = [](std::uint64_t engine) {
    return FakeEngine::Current().Record("InitializeInprocMode", std::to_string(engine));
  };
  api.GetDatabaseDate = [](std::uint64_t, std::int64_t* date) {
    *date = FakeEngine::Current().database_date;
    return FakeEngine::Current().Record("GetDatabaseDate", "");
  };
  api.AutoUpdate = [](std::uint64_t, std::uint32_t period, const char* source, std::uint8_t servers) {
    return FakeEngine::Current().Record("AutoUpdate",
                                        std::to_string(period) + "," + Text(source) + "," + std::to_string(servers));
  };
  api.GetEventCode = [](std::uint64_t) { return FakeEngine::Current().event_code; };
  api.GetEventMessage = [](std::uint64_t) { return FakeEngine::Current().event_message; };
  return api;
}

}  // namespace

FakeEngine::FakeEngine() : api(Table()) { g_current = this; }

FakeEngine::~FakeEngine() {
  if (g_current == this) g_current = nullptr;
}

FakeEngine& FakeEngine::Current() {
  if (g_current == nullptr) std::abort();  // a table call outlived its FakeEngine
  return *g_current;
}

void FakeEngine::SetResult(const std::string& function, std::int32_t result) {
  std::lock_guard<std::mutex> hold(lock_);
  results_[function] = result;
}

void FakeEngine::ClearResults() {
  std::lock_guard<std::mutex> hold(lock_);
  results_.clear();
}

std::int32_t FakeEngine::Record(const std::string& function, const std::string& arguments) {
  std::lock_guard<std::mutex> hold(lock_);
  calls_.push_back(function + "(" + arguments + ")");
  auto it = results_.find(function);
  return it == results_.end() ? 0 : it->second;
}

std::vector<std::string> FakeEngine::Calls() const {
  std::lock_guard<std::mutex> hold(lock_);
  return calls_;
}

std::vector<std::string> FakeEngine::CallNames() const {
  std::vector<std::string> names = Calls();
  for (std::string& name : names) name.erase(name.find('('));
  return names;
}

void FakeEngine::ClearCalls() {
  std::lock_guard<std::mutex> hold(lock_);
  calls_.clear();
}

}  // namespace zepfilter::testing
