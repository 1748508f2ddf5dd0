// The heuristic anti-phishing library stand-in "phishscan": the loader, the
// engine with its job factory, and the jobs, behind the module's two entry
// points. It decides from the rules of its content file (rules.h); test
// switches come from the environment only (switches.h). No exception leaves
// the module.
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <yra/object.h>
#include <yra/object_root.h>
#include <zepsdk/checks/phishscan_api.h>

#include "rules.h"
#include "switches.h"

namespace phishscan {
namespace {

using zepsdk::phishscan::IPhishScanJob;
using zepsdk::phishscan::IPhishScanJobFactory;
using zepsdk::phishscan::IPhishScanLoader;
using zepsdk::phishscan::VerdictDetails;

// The log that the module's unload is written to: the last one an engine named.
std::mutex g_unload_lock;
// Stays empty until an engine names a log, and AppendLog then writes nothing at unload.
std::string g_unload_log;

// Its destructor runs with the module's static destruction. Statics are destroyed in reverse order
// of definition, so g_unload_log is still alive when it is read here; keep this object after it.
struct UnloadLogger {
  ~UnloadLogger() { AppendLog(g_unload_log, "unload"); }
} g_unload_logger;

std::string Quoted(const char* text) { return "'" + std::string(text == nullptr ? "(null)" : text) + "'"; }

// Reads a stream to its end; the byte count, or a failure code.
yra::result_t Drain(yra::IIO* io, std::uint64_t* bytes) {
  if (io == nullptr) return yra::kInvalidArgument;
  char buffer[4096];
  std::uint32_t done = 0;
  *bytes = 0;
  // A read of 0 bytes marks the end, so short reads are fine: reads of 4096, 904 and 0 bytes give
  // 5000. The buffer is overwritten each round because only the size is wanted.
  for (;;) {
    const yra::result_t r = io->Read(buffer, sizeof buffer, &done);
    if (yra::Failed(r)) return r;
    if (done == 0) return yra::kOk;
    *bytes += done;
  }
}

// CreateEngine fills this in before the engine exists. After that it is only read, so jobs can
// share it without a lock and keep pointers into rules.
struct EngineData {
  std::vector<Rule> rules;
  Switches switches;
};

// Collects one message, then GetVerdict matches it against the engine's rules and GetDetails
// describes the match that GetVerdict stored. Each operation first asks Failing with its own
// number, so an injected failure leaves the message and the outputs untouched.
class Job : public IPhishScanJob {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  Job(yra::IObject* engine, const EngineData* data) : engine_(engine), data_(data) { engine_->AddRef(); }
  ~Job() {
    // Logged before the release, because data_ belongs to the engine and this may be its last
    // reference.
    AppendLog(data_->switches.log, "job released");
    engine_->Release();
  }

  yra::result_t AddAttachment(yra::IIO* content) override { return Part(1, "attachment", nullptr, nullptr, content); }
  yra::result_t AddEmbedded(yra::IIO* content) override { return Part(2, "embedded", nullptr, nullptr, content); }
  yra::result_t AddPart(const char* first, const char* second, yra::IIO* content) override {
    return Part(3, "part", first, second, content);
  }
  yra::result_t AddUrl(const char* url, std::uint8_t* unread) override {
    if (Failing(4)) return data_->switches.failCode;
    if (url == nullptr) return yra::kInvalidArgument;
    Log("op4 url " + Quoted(url));
    if (unread != nullptr) *unread = 0x5A;  // the caller must not depend on it
    message_.urls.emplace_back(url);
    return yra::kOk;
  }
  yra::result_t AddHeaderText(const char* text) override {
    if (Failing(5)) return data_->switches.failCode;
    // The text is logged but not kept in message_, so no rule can match on it. Null is logged as
    // '(null)' and then refused.
    Log("op5 header " + Quoted(text));
    return text == nullptr ? yra::kInvalidArgument : yra::kOk;
  }
  yra::result_t SetBody(const char* text) override {
    if (Failing(6)) return data_->switches.failCode;
    if (text == nullptr) return yra::kInvalidArgument;
    Log("op6 body " + Quoted(text));
    message_.body = text;
    return yra::kOk;
  }
  yra::result_t GetVerdict(std::uint8_t* verdict) override {
    if (Failing(7)) return data_->switches.failCode;
    if (verdict == nullptr) return yra::kInvalidArgument;
    if (data_->switches.delayMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(data_->switches.delayMs));
    // Matches what has been collected so far; a later call decides again and replaces hit_.
    hit_ = Decide(data_->rules, message_);
    // The caller's buffer must have room for two bytes.
    verdict[0] = hit_ == nullptr ? 0 : hit_->verdict;
    verdict[1] = 0;
    Log("op7 verdict " + std::to_string(verdict[0]));
    return yra::kOk;
  }
  yra::result_t GetDetails(VerdictDetails* details) override {
    if (Failing(8)) return data_->switches.failCode;
    if (details == nullptr) return yra::kInvalidArgument;
    // Before the first GetVerdict hit_ is null, which gives the same zeros as no match. The flag
    // tells a matching rule with verdict 0 (flag 1, score 0) from no match (flag 0, score 0).
    details->silent = hit_ != nullptr && hit_->silent ? 1 : 0;
    details->flag = hit_ != nullptr ? 1 : 0;
    details->score = hit_ != nullptr ? hit_->verdict : 0;
    details->id = hit_ != nullptr ? hit_->line : 0;
    Log("op8 details silent=" + std::to_string(details->silent));
    return yra::kOk;
  }
  void* FindInterface(yra::iid_t iid) noexcept {
    return iid == yra::kIidObject ? static_cast<IPhishScanJob*>(this) : nullptr;
  }

 private:
  // failOp is 0 when the switch is off, and operations are numbered from 1, so none fails then.
  bool Failing(std::uint32_t op) const { return data_->switches.failOp == op; }
  void Log(const std::string& line) const { AppendLog(data_->switches.log, line); }
  yra::result_t Part(std::uint32_t op, const char* kind, const char* first, const char* second, yra::IIO* content) {
    if (Failing(op)) return data_->switches.failCode;
    // Checked before the content is read, so a part refused here leaves its stream unread.
    if (op == 3 && (first == nullptr || second == nullptr)) return yra::kInvalidArgument;
    std::uint64_t bytes = 0;
    const yra::result_t r = Drain(content, &bytes);
    // Returning before message_ changes means that a part whose content cannot be read does not
    // count for any rule.
    if (yra::Failed(r)) return r;
    std::string line = "op" + std::to_string(op) + " " + kind;
    if (op == 3) {
      line += " " + Quoted(first) + " " + Quoted(second);
      message_.part_names.emplace_back(first);
      message_.part_names.emplace_back(second);
    }
    Log(line + " size=" + std::to_string(bytes));
    message_.part_kinds.emplace_back(kind);
    return yra::kOk;
  }

  yra::IObject* engine_;
  const EngineData* data_;
  Message message_;
  // Points into data_->rules, which the reference held in engine_ keeps alive.
  const Rule* hit_ = nullptr;
};

// Owns the rules and switches of one load. Each job holds a reference to its engine, so the caller
// may release the engine while jobs are still in use.
class Engine : public IPhishScanJobFactory {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  explicit Engine(std::unique_ptr<EngineData> data) : data_(std::move(data)) {}

  yra::result_t CreateJob(const std::uint32_t* kind, IPhishScanJob** out) override {
    if (out == nullptr) return yra::kInvalidArgument;
    *out = nullptr;
    // The kind comes by pointer, and 1 is the only value accepted.
    if (kind == nullptr || *kind != 1) return yra::kInvalidArgument;
    try {
      *out = yra::SimpleObjectFactory::New<Job>(static_cast<IPhishScanJobFactory*>(this), data_.get());
      AppendLog(data_->switches.log, "job");
      return yra::kOk;
    } catch (...) {
      return yra::kOutOfMemory;
    }
  }
  void* FindInterface(yra::iid_t iid) noexcept {
    return iid == yra::kIidObject || iid == kIid ? static_cast<IPhishScanJobFactory*>(this) : nullptr;
  }

 private:
  std::unique_ptr<EngineData> data_;
};

class Loader : public IPhishScanLoader {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  explicit Loader(yra::IServiceLocator*) noexcept {}

  yra::result_t CreateEngine(yra::IIO* content, yra::IObject** engine) override {
    if (engine == nullptr) return yra::kInvalidArgument;
    *engine = nullptr;
    try {
      auto data = std::make_unique<EngineData>();
      // Read once per engine: a later change of the environment affects only engines created after
      // it.
      data->switches = CurrentSwitches();
      {
        // Done before the content is looked at, so that even a refused load names the unload log.
        // An engine without a log leaves the earlier path in place.
        std::lock_guard<std::mutex> guard(g_unload_lock);
        if (!data->switches.log.empty()) g_unload_log = data->switches.log;
      }
      if (content == nullptr) return yra::kInvalidArgument;
      std::string text;
      char buffer[4096];
      std::uint32_t done = 0;
      for (;;) {
        const yra::result_t r = content->Read(buffer, sizeof buffer, &done);
        if (yra::Failed(r)) return r;
        if (done == 0) break;
        text.append(buffer, done);
      }
      AppendLog(data->switches.log, "load " + std::to_string(text.size()));
      // Tested after the content was read and its size logged but before parsing, so the injected
      // code wins over a parse error.
      if (data->switches.loadFail != 0) return data->switches.loadFail;
      std::string error;
      const yra::result_t parsed = ParseRules(text, &data->rules, &error);
      // The caller gets only the code; the text that names the bad line goes to the log.
      if (yra::Failed(parsed)) {
        AppendLog(data->switches.log, "refused: " + error);
        return parsed;
      }
      *engine = yra::SimpleObjectFactory::New<Engine>(std::move(data));
      return yra::kOk;
    } catch (...) {
      return yra::kOutOfMemory;
    }
  }
  void* FindInterface(yra::iid_t iid) noexcept {
    return iid == yra::kIidObject || iid == kIid ? static_cast<IPhishScanLoader*>(this) : nullptr;
  }
};

class ClassFactory : public yra::IObjectFactory {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  yra::result_t CreateInstance(yra::IServiceLocator* locator, yra::iid_t iid, void** out) override {
    if (out == nullptr) return yra::kInvalidArgument;
    *out = nullptr;
    try {
      auto* object = yra::SimpleObjectFactory::New<Loader>(locator);
      const yra::result_t r = object->QueryInterface(iid, out);
      // Drops the reference from creation. After a successful query the caller's own reference
      // keeps the loader alive; after a failed one this call destroys it.
      object->Release();
      return r;
    } catch (...) {
      return yra::kOutOfMemory;
    }
  }
  void* FindInterface(yra::iid_t iid) noexcept {
    return iid == yra::kIidObject || iid == yra::kIidObjectFactory ? static_cast<yra::IObjectFactory*>(this) : nullptr;
  }
};

}  // namespace
}  // namespace phishscan

#define PHISHSCAN_EXPORT extern "C" __attribute__((visibility("default")))

// Starts the chain: the class factory makes a loader, the loader an engine, and the engine its
// jobs. The locator is not used here.
PHISHSCAN_EXPORT yra::result_t yraGetObjectFactory(yra::IServiceLocator*, std::uint32_t clsid,
                                                   yra::IObjectFactory** out) noexcept {
  if (out == nullptr) return yra::kInvalidArgument;
  *out = nullptr;
  if (clsid != zepsdk::phishscan::kLoaderClassId) return yra::kNotImplemented;
  try {
    *out = yra::SimpleObjectFactory::New<phishscan::ClassFactory>();
    return yra::kOk;
  } catch (...) {
    return yra::kOutOfMemory;
  }
}

PHISHSCAN_EXPORT std::int32_t yraCanUnloadModule() noexcept { return yra::CanUnloadModule(); }
