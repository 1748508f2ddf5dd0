// A service locator for the updater's tests: service and factory registries
// that log every change in order, a capturing tracer, a counting allocator,
// and switches that make a registration, a removal or the tracer lookup
// fail. It never deletes itself; its reference count shows what is still
// held on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <yra/object.h>
#include <yra/service_registry.h>

namespace updater_test {

// Eight lower-case digits with leading zeros, so 0x1f becomes "0000001f" and log entries compare
// as plain text.
inline std::string Hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", v);
  return text;
}

// One object plays five interfaces, and references taken through any of them land on the same
// counter. It must outlive whatever holds a reference, since the count does not keep it alive. The
// mutex guards the registries, the log and the traces inside the methods; tests read the public
// fields directly, without it.
class FakeLocator final : public yra::IServiceLocator,
                          public yra::IServiceRegistry,
                          public yra::IObjectFactoryRegistry,
                          public yra::IAllocator,
                          public yra::ITracer {
 public:
  struct TraceLine {
    std::int32_t level;
    std::string text;
  };

  // Gives back the one reference taken for each service and factory still registered, so their
  // code must still be loaded at this point.
  ~FakeLocator() {
    std::lock_guard<std::recursive_mutex> lock(m_);
    for (auto& [id, s] : services_) s.object->Release();
    for (auto& [id, f] : factories_) f->Release();
  }

  // --- IObject (shared by every part) -----------------------------------------
  std::uint32_t AddRef() override { return ++refs_; }
  std::uint32_t Release() override { return --refs_; }
  // Answers for the locator's own interfaces only; registered services are reached through
  // GetInterface.
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    void* p = Part(iid);
    if (p == nullptr) {
      *out = nullptr;
      return yra::kInterfaceNotSupported;
    }
    AddRef();
    *out = p;
    return yra::kOk;
  }

  // --- IServiceLocator -----------------------------------------------------------
  yra::result_t GetInterface(yra::iid_t iid, std::uint32_t clsid, void** out) override {
    if (out == nullptr) return yra::kInvalidArgument;
    *out = nullptr;
    // The lock stays held while factories and services are called, and a factory is handed this
    // locator. The mutex is recursive so that such a call can come back in on the same thread.
    std::lock_guard<std::recursive_mutex> lock(m_);
    // A non-zero clsid goes to its factory alone, so the tracer switches below do not affect it.
    if (clsid != 0) {
      auto f = factories_.find(clsid);
      if (f == factories_.end()) return yra::kNotFound;
      return f->second->CreateInstance(this, iid, out);
    }
    if (iid == yra::kIidTracer && tracerLookupFails) return yra::kNotFound;
    // With 2 left, two lookups succeed and the third gets kNotFound; the counter then stays at 0.
    // A negative value skips the limit.
    if (iid == yra::kIidTracer && tracerLookupsLeft >= 0) {
      if (tracerLookupsLeft == 0) return yra::kNotFound;
      --tracerLookupsLeft;
    }
    // The locator's own parts come before the registered services, so a service listing one of
    // these ids is not reached here.
    if (iid == yra::kIidAllocator || iid == yra::kIidTracer || iid == yra::kIidServiceRegistry ||
        iid == yra::kIidObjectFactoryRegistry || iid == yra::kIidServiceLocator)
      return QueryInterface(iid, out);
    // Services are tried in ascending id order. The first one listing the id gives the final
    // answer, even if its query fails.
    for (auto& [id, s] : services_)
      for (yra::iid_t i : s.iids)
        if (i == iid) return s.object->QueryInterface(iid, out);
    return yra::kNotFound;
  }

  // --- IServiceRegistry -----------------------------------------------------------
  yra::result_t RegisterService(std::uint32_t id, const std::uint32_t* b, const std::uint32_t* e,
                                yra::IObject* object) override {
    std::lock_guard<std::recursive_mutex> lock(m_);
    // Id 0x10 with interfaces 1 and 2 is logged as "+00000010[00000001,00000002]"; `e` points one
    // past the last id.
    std::string entry = "+" + Hex(id) + "[";
    for (const std::uint32_t* i = b; i != e; ++i) entry += (i == b ? "" : ",") + Hex(*i);
    entry += "]";
    // Logged before the checks, so refused attempts appear in the log too.
    log.push_back(entry);
    if (auto f = registerFailures.find(id); f != registerFailures.end()) return f->second;
    // A duplicate id is refused before AddRef, leaving the first registration and the new object's
    // count untouched.
    if (services_.count(id)) return yra::MakeResult(0x80010105u);
    object->AddRef();
    services_[id] = {std::vector<yra::iid_t>(b, e), object};
    return yra::kOk;
  }
  yra::result_t UnregisterService(std::uint32_t id) override {
    std::lock_guard<std::recursive_mutex> lock(m_);
    log.push_back("-" + Hex(id));
    // A planned failure leaves the service registered with its reference, which the destructor
    // releases later.
    if (auto f = unregisterFailures.find(id); f != unregisterFailures.end()) return f->second;
    auto it = services_.find(id);
    if (it == services_.end()) return yra::kNotFound;
    yra::IObject* object = it->second.object;
    // The entry goes before the release, because the release may destroy the object and its
    // destructor may call back into this registry.
    services_.erase(it);
    object->Release();
    return yra::kOk;
  }

  // --- IObjectFactoryRegistry -------------------------------------------------------
  yra::result_t RegisterFactory(std::uint32_t clsid, yra::IObjectFactory* factory) override {
    std::lock_guard<std::recursive_mutex> lock(m_);
    // Factories share the log with services under the prefixes "F+" and "F-", so a test can check
    // the order across both registries.
    log.push_back("F+" + Hex(clsid));
    if (factories_.count(clsid)) return yra::MakeResult(0x80010105u);
    factory->AddRef();
    factories_[clsid] = factory;
    return yra::kOk;
  }
  yra::result_t UnregisterFactory(std::uint32_t clsid) override {
    std::lock_guard<std::recursive_mutex> lock(m_);
    log.push_back("F-" + Hex(clsid));
    auto it = factories_.find(clsid);
    if (it == factories_.end()) return yra::kNotFound;
    yra::IObjectFactory* f = it->second;
    factories_.erase(it);
    f->Release();
    return yra::kOk;
  }
  // The caller receives a reference of its own and must release it; for an unknown clsid `out` is
  // not written.
  yra::result_t GetFactory(std::uint32_t clsid, yra::IObjectFactory** out) override {
    std::lock_guard<std::recursive_mutex> lock(m_);
    auto it = factories_.find(clsid);
    if (it == factories_.end()) return yra::kNotFound;
    it->second->AddRef();
    *out = it->second;
    return yra::kOk;
  }

  // --- IAllocator ------------------------------------------------------------------------
  void* Allocate(std::size_t size) override {
    // Counted without the lock, which is why the counter is atomic. A zero size is raised to one
    // byte because malloc(0) may return null.
    ++blocks;
    return std::malloc(size ? size : 1);
  }
  // Resizing leaves the block count alone, as one block remains one block. Size zero becomes 1,
  // since realloc with zero may free the block.
  void* Reallocate(void* block, std::size_t size) override { return std::realloc(block, size ? size : 1); }
  void Free(void* block) override {
    // Freeing null is allowed and must not lower the count.
    if (block) --blocks;
    std::free(block);
  }

  // --- ITracer ---------------------------------------------------------------------------
  yra::result_t AllocRecord(std::int32_t level, char** buffer, std::size_t size) override {
    std::lock_guard<std::recursive_mutex> lock(m_);
    // A non-null buffer is a request to grow an open record: the level argument is ignored and the
    // record's first level moves to the new address. On failure the old buffer and its level stay
    // valid.
    if (*buffer != nullptr) {
      char* grown = static_cast<char*>(std::realloc(*buffer, size));
      if (!grown) return yra::kOutOfMemory;
      recordLevels_[grown] = recordLevels_[*buffer];
      // If realloc grew the block in place, both addresses are equal and erasing would drop the
      // level just stored.
      if (grown != *buffer) recordLevels_.erase(*buffer);
      *buffer = grown;
      return yra::kOk;
    }
    // Higher numbers are filtered out: with the default 1000, level 800 is recorded, while 1001
    // returns 1 and gets no buffer.
    if (level > traceLevel) return 1;
    *buffer = static_cast<char*>(std::malloc(size));
    recordLevels_[*buffer] = level;
    return yra::kOk;
  }
  // Takes over the buffer: the text is copied by its length, needing no terminator, and the memory
  // is freed, so the caller must not touch it again. Record buffers come straight from malloc and
  // do not show in `blocks`.
  yra::result_t SubmitRecord(char* buffer, std::size_t length) override {
    std::lock_guard<std::recursive_mutex> lock(m_);
    traces.push_back({recordLevels_[buffer], std::string(buffer, length)});
    // Forgotten before the free, because a later record may be given the same address.
    recordLevels_.erase(buffer);
    std::free(buffer);
    return yra::kOk;
  }

  // --- test view ----------------------------------------------------------------------------
  bool HasService(std::uint32_t id) {
    std::lock_guard<std::recursive_mutex> lock(m_);
    return services_.count(id) != 0;
  }
  bool HasFactory(std::uint32_t clsid) {
    std::lock_guard<std::recursive_mutex> lock(m_);
    return factories_.count(clsid) != 0;
  }
  std::set<std::uint32_t> ServiceIds() {
    std::lock_guard<std::recursive_mutex> lock(m_);
    std::set<std::uint32_t> ids;
    for (auto& [id, s] : services_) ids.insert(id);
    return ids;
  }
  std::set<std::uint32_t> FactoryIds() {
    std::lock_guard<std::recursive_mutex> lock(m_);
    std::set<std::uint32_t> ids;
    for (auto& [id, f] : factories_) ids.insert(id);
    return ids;
  }
  // Returns 1 when nobody else holds the locator, as the count starts there.
  std::int32_t Refs() const { return refs_.load(); }
  // The first trace line that contains `text` (empty level -1 when none).
  TraceLine FindTrace(const std::string& text) {
    std::lock_guard<std::recursive_mutex> lock(m_);
    for (const TraceLine& t : traces)
      if (t.text.find(text) != std::string::npos) return t;
    return {-1, ""};
  }
  yra::IServiceLocator* Locator() { return this; }

  // Successful and refused changes in call order, for services and factories alike.
  std::vector<std::string> log;
  std::vector<TraceLine> traces;
  // Maps a service id to the result returned on each attempt, until the test removes the entry.
  std::map<std::uint32_t, yra::result_t> registerFailures;
  std::map<std::uint32_t, yra::result_t> unregisterFailures;
  bool tracerLookupFails = false;
  // -1: unlimited; otherwise the tracer lookups still answered.
  int tracerLookupsLeft = -1;
  std::int32_t traceLevel = 1000;
  std::atomic<long> blocks{0};

 private:
  // The pointer is raw, so the registry adds and releases its one reference by hand.
  struct Service {
    std::vector<yra::iid_t> iids;
    yra::IObject* object = nullptr;
  };
  // The casts matter: each base sits at its own address, and a caller must get the one for the
  // interface it asked for. The plain object id shares the locator's pointer. No reference is
  // added here; QueryInterface does that.
  void* Part(yra::iid_t iid) {
    switch (iid) {
      case yra::kIidObject:
      case yra::kIidServiceLocator: return static_cast<yra::IServiceLocator*>(this);
      case yra::kIidServiceRegistry: return static_cast<yra::IServiceRegistry*>(this);
      case yra::kIidObjectFactoryRegistry: return static_cast<yra::IObjectFactoryRegistry*>(this);
      case yra::kIidAllocator: return static_cast<yra::IAllocator*>(this);
      case yra::kIidTracer: return static_cast<yra::ITracer*>(this);
      default: return nullptr;
    }
  }

  std::recursive_mutex m_;
  std::atomic<std::int32_t> refs_{1};
  std::map<std::uint32_t, Service> services_;
  std::map<std::uint32_t, yra::IObjectFactory*> factories_;
  // Levels of records handed out but not yet submitted, keyed by buffer address, since
  // SubmitRecord is not told the level.
  std::map<char*, std::int32_t> recordLevels_;
};

}  // namespace updater_test
