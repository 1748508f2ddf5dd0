// nbx::MapOF<K, V>: a map of codec strings, kept in key order (ordo::map).
//
// Binary: varint count, then per entry in ascending key order the key and the
// value. Reading is resumable: the pair being read is held in the read state
// and freed on completion, on reset and on destruction; a later duplicate key
// replaces the earlier value. A count that cannot be doubled (keys and values)
// is refused with -1. Running out of memory throws ZEPErrorException(3).
// XML: per entry an "item" element with the key under "key" and the value under
// "value"; it cannot be read back from XML (-1). JSON: per entry key ":" value
// ",". A copy holds the same entries and starts with a fresh read state.
// TypeName "MapOF". One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "nbx/atom.h"
#include "nbx/string.h"
#include "nbx/text.h"
#include "nbx/varint.h"
#include "ordo/map.h"
#include "wutils/error.h"

namespace nbx {

template <class MapT>
class BaseMapOF : public Atom {
  using K = typename MapT::key_type;
  using V = typename MapT::mapped_type;

 public:
  explicit BaseMapOF(ZEPAllocator* allocator) : map_(allocator), allocator_(allocator) {}
  BaseMapOF(const BaseMapOF& other) : Atom(), map_(other.map_), allocator_(other.allocator_) {}
  BaseMapOF& operator=(const BaseMapOF& other) {
    if (this != &other) {
      FreePending();
      ClearReadState();
      map_ = other.map_;
    }
    return *this;
  }
  ~BaseMapOF() override { FreePending(); }

  MapT& map() { return map_; }
  const MapT& map() const { return map_; }
  std::size_t count() const { return map_.count(); }
  ZEPAllocator* allocator() const { return allocator_; }
  // Inserts or replaces one entry; ZEPErrorException(3) when memory runs out.
  void Set(const K& key, const V& value) { map_.insert_or_replace(key, value); }

  const char* TypeName() const override = 0;
  virtual const char* KeyName() const { return "key"; }
  virtual const char* ValueName() const { return "value"; }

  EncodeResult Write(WriteSink sink, void* user) const override {
    const EncodeResult head = WriteVarint(map_.count(), sink, user);
    if (head.status != kDone) return {kError, 0};
    std::size_t total = head.count;
    for (const auto& e : map_) {
      const EncodeResult k = e.key.Write(sink, user);
      if (k.status != kDone) return {kError, total};
      total += k.count;
      const EncodeResult v = e.value.Write(sink, user);
      if (v.status != kDone) return {kError, total};
      total += v.count;
    }
    return {kDone, total};
  }

  DecodeResult Read(const void* data, std::size_t length) override {
    if (data == nullptr) return {kError, 0};
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::size_t used = 0;
    if (state_.phase == 0) {
      std::uint64_t n = 0;
      const DecodeResult r = ReadVarint(&n, p, length);
      if (r.status != kDone) return r;
      if (n > SIZE_MAX / 2) return {kError, r.count};
      used = r.count;
      map_.clear();
      FreePending();
      state_.phase = 1;
      state_.count = 0;
      state_.expected = static_cast<std::size_t>(n) * 2;
    }
    while (state_.expected > 0 && used < length) {
      Pair* pair = Pending();
      const bool key_turn = state_.expected % 2 == 0;
      Atom& target = key_turn ? static_cast<Atom&>(pair->key) : static_cast<Atom&>(pair->value);
      const DecodeResult r = target.Read(p + used, length - used);
      used += r.count;
      if (r.status == kMore) return {kMore, used};
      if (r.status != kDone) {
        FreePending();
        return {kError, used};
      }
      if (!key_turn) {
        map_.insert_or_replace(pair->key, pair->value);
        FreePending();
      }
      --state_.expected;
      ++state_.count;
    }
    if (state_.expected > 0) return {kMore, used};
    ClearReadState();
    return {kDone, used};
  }

  EncodeResult WriteXml(WriteSink sink, void* user, std::int32_t level,
                        const char* name) const override {
    if (name == nullptr) name = TypeName();
    detail::Emitter out(sink, user);
    if (level > 0) out.Indent(level);
    out.Decorated("<", name, ">");
    // A refused piece ends the writing: neither a key nor a value is offered
    // to the sink after it (the emitter already skips the decorations).
    for (const auto& e : map_) {
      if (!out.Indent(level + 1) || !out.Decorated("<", "item", ">")) break;
      if (!out.Add(e.key.WriteXml(sink, user, level + 2, KeyName()))) break;
      if (!out.Add(e.value.WriteXml(sink, user, level + 2, ValueName()))) break;
      out.Indent(level + 1);
      out.Decorated("</", "item", ">");
    }
    if (!map_.empty()) out.Indent(level);
    out.Decorated("</", name, ">");
    return out.Result();
  }

  EncodeResult WriteJson(WriteSink sink, void* user, std::int32_t level,
                         const char* name) const override {
    detail::Emitter out(sink, user);
    if (level > 0) out.Indent(level);
    out.Key(name);
    out.Put("{", 1);
    for (const auto& e : map_) {
      if (!out.Indent(level + 1) || !out.Add(e.key.WriteJson(sink, user, 0, nullptr))) break;
      if (!out.Put(":", 1) || !out.Add(e.value.WriteJson(sink, user, 0, nullptr))) break;
      out.Put(",", 1);
    }
    if (!map_.empty()) out.Indent(level);
    out.Put("}", 1);
    return out.Result();
  }

  void ResetReadState() override {
    map_.clear();
    FreePending();
    ClearReadState();
  }

  virtual DecodeResult ReadXml(const char*, std::size_t, std::int32_t, const char*) {
    return {kError, 0};
  }

 private:
  struct Pair {
    explicit Pair(ZEPAllocator* a) : key(a), value(a) {}
    K key;
    V value;
  };

  Pair* Pending() {
    if (state_.buffer == nullptr) {
      void* block = ZEPAllocator_alloc(allocator_, sizeof(Pair));
      if (block == nullptr) throw ZEPErrorException(ZEP_ERROR_NO_MEMORY);
      try {
        state_.buffer = new (block) Pair(allocator_);
      } catch (...) {
        ZEPAllocator_free(allocator_, block);
        throw;
      }
    }
    return static_cast<Pair*>(state_.buffer);
  }

  void FreePending() {
    if (state_.buffer != nullptr) {
      auto* pair = static_cast<Pair*>(state_.buffer);
      pair->~Pair();
      ZEPAllocator_free(allocator_, pair);
      state_.buffer = nullptr;
    }
  }

  MapT map_;
  ZEPAllocator* allocator_;
};

template <class K, class V>
class MapOF final : public BaseMapOF<ordo::map<K, V>> {
 public:
  using BaseMapOF<ordo::map<K, V>>::BaseMapOF;
  const char* TypeName() const override { return "MapOF"; }
};

}  // namespace nbx
