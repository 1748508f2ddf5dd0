// NbxCache: the cache of cloud answers that the SDK offers the cloud client
// (cloud_client::CacheIface, cloud_client/cloud_objects.h), bounded by a byte
// capacity, with a time to live per answer; and CacheCleanTask, the periodic
// task that drops expired answers.
//
// Contract
// - Interfaces: yra::IObject and CacheIface (0 and 0xFD330CCE); any other id
//   gives 0x80000001 and a null pointer. The object lives as long as its last
//   reference (the engine's, the clean task's, the cloud client's).
// - Time is the wall clock in whole Unix seconds (truncated), read from the
//   clock given at creation. An answer stored at second s with time to live t
//   expires at s + t and is still served during that second.
// - An entry costs its key length rounded up to a multiple of 4, plus its
//   value length, plus 88 bytes; used bytes are the sum of the costs. Put
//   first drops entries in expiry order (earliest first; among equal expiries
//   the one stored first) while used bytes + the new cost exceed the capacity,
//   then stores the entry, replacing one with an equal key (the count stays,
//   the old entry leaves both orders). An entry that alone exceeds the
//   capacity empties the cache and is stored anyway. Keys are ordered by
//   their bytes as unsigned values, a key before its own extensions ("ab"
//   before "abc").
// - Put returns 0; 0x80000041 when the entry cannot be allocated, and then
//   nothing has changed. Get returns 0 with the value copied into the list
//   (its old contents replaced), 0x8000004C when the key is absent or
//   expired (the list untouched), 0x80000041 when the list cannot hold the
//   value (untouched too). Get never removes anything. Delete traces a
//   warning and returns 0x80000043. Null pointers or a key range that ends
//   before it begins give 0x80000046. No exception leaves a slot.
// - Traces (level 700 unless said): Put "Object is stored to cache with
//   ttl=<ttl>: <key in lower-case hex>"; Get "Object is retrieved from cache:
//   <hex>" or "Object is missing from cache: <hex>"; Delete at 500 "Warning:
//   unimplemented CacheIface::Delete is called by nbx engine"; CleanExpired
//   "<n> expired nbx objects were evicted from cache", or at 800 "No expired
//   nbx objects were evicted from cache" when there were none.
// - Each entry is one block from the locator's allocator, holding the
//   bookkeeping of both orders and of a hash table through which lookups go
//   (the table's buckets are the one allocation beside the blocks); blocks
//   are allocated before and freed after the lock is held, so the lock
//   covers only the index changes, the copy of a value out and the trace
//   lines of Put and Get.
// - Threading: every operation may be called from any thread. Put and the
//   removal step of CleanExpired hold the lock exclusively; Gets share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/intrusive/set.hpp>
#include <boost/intrusive/unordered_set.hpp>

#include <platform/clock.h>
#include <yra/interface_query.h>
#include <yra/object_root.h>
#include <yra/ref_ptr.h>
#include <yra/thread_pool.h>
#include <cloud_client/cloud_objects.h>

namespace zepsdk {

class NbxCache : public cloud_client::CacheIface {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  static constexpr std::uint64_t kEntryOverhead = 88;
  using Object = yra::Object<NbxCache, yra::LocatorObjectFactory>;

  // A new cache of `capacity` bytes with one reference, built through the
  // locator's allocator; `clock` must outlive it. Throws when the locator has
  // no allocator or tracer, or memory runs out.
  static yra::ref_ptr<NbxCache> Create(yra::IServiceLocator* locator, std::uint64_t capacity,
                                       const platform::Clock& clock = platform::SystemClock());

  NbxCache(yra::IServiceLocator* locator, std::uint64_t capacity, const platform::Clock& clock);
  ~NbxCache();
  NbxCache(const NbxCache&) = delete;
  NbxCache& operator=(const NbxCache&) = delete;

  void* FindInterface(yra::iid_t iid) noexcept;

  yra::result_t Put(const std::uint8_t* key_begin, const std::uint8_t* key_end,
                    const yra::vector_t<std::uint8_t>* value, const std::uint32_t* ttl_seconds) override;
  yra::result_t Get(const std::uint8_t* key_begin, const std::uint8_t* key_end,
                    yra::vector_t<std::uint8_t>* out) override;
  yra::result_t Delete(const std::uint8_t* key_begin, const std::uint8_t* key_end) override;

  // Drops every entry whose expiry second has passed; returns how many.
  std::uint64_t CleanExpired();

  static std::uint64_t CostOf(std::size_t key_length, std::size_t value_length) noexcept {
    return ((static_cast<std::uint64_t>(key_length) + 3) & ~std::uint64_t{3}) + value_length + kEntryOverhead;
  }

  // For diagnostics and tests: the figures and both orders as they stand.
  struct Figures {
    std::uint64_t capacity;
    std::uint64_t count;
    std::uint64_t used;
  };
  struct EntryCopy {
    std::string key;
    std::string value;
    std::int64_t expiry;
  };
  Figures GetFigures() const;
  std::vector<EntryCopy> InKeyOrder() const;
  std::vector<EntryCopy> InExpiryOrder() const;

 private:
  using Hook = boost::intrusive::set_member_hook<boost::intrusive::optimize_size<true>>;
  using HashHook = boost::intrusive::unordered_set_member_hook<>;
  // The bookkeeping in front of each block, 88 bytes. What a lookup reads
  // (the hash link, the first key bytes as a number, the lengths) comes
  // first; entries and keys longer than 4 GiB are refused as out of memory.
  struct Entry {
    HashHook by_hash;
    std::uint64_t prefix;  // the first 8 key bytes, big-endian, zero-padded
    std::uint32_t key_length;
    std::uint32_t value_length;
    std::int64_t expiry;
    Hook by_key;
    Hook by_expiry;
    Entry* next_free;  // chains entries to be freed once the lock is left
    // The key follows the entry; the value starts at the next multiple of 4
    // after the key.
    const std::uint8_t* Key() const noexcept { return reinterpret_cast<const std::uint8_t*>(this + 1); }
    const std::uint8_t* Value() const noexcept { return Key() + ((key_length + std::size_t{3}) & ~std::size_t{3}); }
    std::uint64_t Cost() const noexcept { return CostOf(key_length, value_length); }
  };
  struct KeyView {
    KeyView(const std::uint8_t* d, std::size_t n) noexcept;
    const std::uint8_t* data;
    std::size_t length;
    std::uint64_t prefix;
    std::size_t hash;
  };
  struct KeyHash {
    std::size_t operator()(const Entry& e) const noexcept;
    std::size_t operator()(const KeyView& k) const noexcept { return k.hash; }
  };
  struct KeyEqual {
    bool operator()(const Entry& a, const Entry& b) const noexcept;
    bool operator()(const KeyView& a, const Entry& b) const noexcept;
    bool operator()(const Entry& a, const KeyView& b) const noexcept { return (*this)(b, a); }
  };
  struct KeyLess {
    bool operator()(const Entry& a, const Entry& b) const noexcept;
    bool operator()(const KeyView& a, const Entry& b) const noexcept;
    bool operator()(const Entry& a, const KeyView& b) const noexcept;
  };
  struct ExpiryLess {
    bool operator()(const Entry& a, const Entry& b) const noexcept { return a.expiry < b.expiry; }
  };
  using KeyIndex = boost::intrusive::set<
      Entry, boost::intrusive::member_hook<Entry, Hook, &Entry::by_key>,
      boost::intrusive::compare<KeyLess>, boost::intrusive::constant_time_size<true>>;
  // Lookups go through a hash of the keys beside the ordered index; the
  // table grows (doubling) with the entries and never below kMinBuckets.
  using HashIndex = boost::intrusive::unordered_set<
      Entry, boost::intrusive::member_hook<Entry, HashHook, &Entry::by_hash>, boost::intrusive::hash<KeyHash>,
      boost::intrusive::equal<KeyEqual>, boost::intrusive::power_2_buckets<true>,
      boost::intrusive::constant_time_size<true>>;
  static constexpr std::size_t kMinBuckets = 64;
  using ExpiryIndex = boost::intrusive::multiset<
      Entry, boost::intrusive::member_hook<Entry, Hook, &Entry::by_expiry>,
      boost::intrusive::compare<ExpiryLess>, boost::intrusive::constant_time_size<true>>;

  std::int64_t NowSeconds() const;
  Entry* NewEntry(const KeyView& key, const yra::vector_t<std::uint8_t>& value, std::int64_t expiry);
  void FreeChain(Entry* chain) noexcept;
  // Unlinks `victim` from both indexes and puts it on `chain`. Lock held.
  void Drop(Entry& victim, Entry*& chain) noexcept;
  void TraceKey(std::int32_t level, const char* prefix, const KeyView& key) const noexcept;
  // Doubles the hash table when it holds more entries than buckets; a table
  // that cannot grow stays as it is (lookups only get slower). Lock held.
  void GrowHashIndex() noexcept;
  std::vector<EntryCopy> Copy(bool by_expiry) const;

  yra::LocatorServices services_;
  const std::uint64_t capacity_;
  const platform::Clock* clock_;
  std::uint64_t count_ = 0;
  std::uint64_t used_ = 0;
  KeyIndex by_key_;
  ExpiryIndex by_expiry_;
  std::unique_ptr<HashIndex::bucket_type[]> buckets_;
  std::size_t bucketCount_;
  HashIndex by_hash_;
  mutable std::shared_mutex mutex_;
};

// The task that the cache clean schedule runs: CleanExpired of the cache it
// holds (one reference), or nothing without one. A std::exception from the
// clean is traced at level 300 as "Error in cache clean task: " and the
// exception's text; nothing leaves Run.
class CacheCleanTask : public qm_sdk::ThreadPoolTask {
 public:
  using Object = yra::Object<CacheCleanTask>;
  static yra::ref_ptr<yra::IThreadPoolTask> Create(yra::ITracer* tracer, NbxCache* cache);

  CacheCleanTask(yra::ITracer* tracer, NbxCache* cache) noexcept : ThreadPoolTask(tracer), cache_(cache) {}

 protected:
  void Body() override;

 private:
  yra::ref_ptr<NbxCache> cache_;
};

}  // namespace zepsdk
