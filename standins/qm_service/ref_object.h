// Reference counting shared by every object of the services library.
//
// An object starts with one reference (its creator's), counts itself among
// the module's live objects (yra::detail::ObjectModuleAutoLock) from construction to destruction, and answers
// QueryInterface through its class's Lookup(iid) (which returns the address
// of the matching interface part, or null). Counts change atomically, so
// objects may be shared between threads.
#pragma once

#include <atomic>
#include <cstdint>

#include <yra/object.h>
#include <yra/object_root.h>

#include "codes.h"

namespace qm_service {

template <class Impl, class... Ifaces>
class RefObject : public Ifaces... {
 public:
  RefObject() = default;
  RefObject(const RefObject&) = delete;
  RefObject& operator=(const RefObject&) = delete;

  uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

  uint32_t Release() override {
    uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

  yra::result_t QueryInterface(uint32_t iid, void** out) override {
    if (out == nullptr) return kInvalidArgument;
    void* found = static_cast<Impl*>(this)->Lookup(iid);
    if (found == nullptr) return kNoInterface;
    AddRef();
    *out = found;
    return kOk;
  }

 protected:
  virtual ~RefObject() = default;

 private:
  std::atomic<uint32_t> refs_{1};
  yra::detail::ObjectModuleAutoLock counted_;
};

// Holds one reference; releases it on destruction.
template <class T>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller already owns.
  static Ref Adopt(T* p) { Ref r; r.p_ = p; return r; }
  // Takes a new reference.
  static Ref Share(T* p) { if (p) p->AddRef(); return Adopt(p); }
  Ref(const Ref& o) : p_(o.p_) { if (p_) p_->AddRef(); }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref o) noexcept { std::swap(p_, o.p_); return *this; }
  ~Ref() { if (p_) p_->Release(); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T* Detach() { T* p = p_; p_ = nullptr; return p; }

 private:
  T* p_ = nullptr;
};

}  // namespace qm_service
