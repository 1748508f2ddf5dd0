// Handle numbering and the handle tables of the exported interface
// (messages, check results, asynchronous scans, events).
//
// Contract
// - NextHandle(counter, inUse): when the counter holds the all-ones value it
//   becomes 0; then it is raised by 1 and the new value is the candidate,
//   tried again with the next value while inUse(candidate) holds. Handles run
//   1 .. 2^64 - 1 and start again at 1; 0 is never handed out.
// - HandleTable<T>: a hash map from handle to record (8 buckets at start,
//   maximum load factor 1.0), its own counter (0 at start) and its own
//   readers-writer lock. The table does not lock itself: callers hold Lock()
//   exclusively for Insert, Remove and Clear, and at least shared for Find,
//   Get and Size.
// - ExclusiveHold takes Lock() exclusively after a plain mutex of the table
//   (the writers' turn), held until the lock is given back, so the writers
//   that use it meet the readers-writer lock one at a time: its hand-over to
//   a woken thread, which under load may be a thread not running, is paid
//   only against readers and writers that lock it directly, and running
//   writers take their turns. Tables whose users all write (the message
//   table) use it everywhere; mixing it with direct exclusive holds stays
//   exclusive, only slower. Never taken with the table's lock already held.
// - Ownership: a table made with a destroyer owns its records: Clear and the
//   destructor destroy what is left, and a failed Insert (no memory)
//   destroys the given record before the failure propagates. A table made
//   without one only refers to its records.
// - InsertAt puts a record under a handle the caller chose and knows to be
//   free (ShardedHandleTable numbers the handles of its shards itself).
// - Find gives the record or null; Get and Remove raise XInvalidHandle for
//   a handle that is not in the table. Remove hands the record back to the
//   caller (the table no longer owns it).
// - Cost: Insert and Remove run under the table's exclusive lock, so they
//   avoid the allocator: Remove keeps the freed map node as a spare (up to
//   kSpareNodes of them) and Insert takes a spare before it allocates. Clear
//   and the destructor free the spares with the map's storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <yra/rw_lock.h>
#include <zepsdk/invalid_handle.h>

namespace zepsdk {

template <class InUse>
std::uint64_t NextHandle(std::uint64_t& counter, InUse&& inUse) {
  for (;;) {
    if (counter == ~std::uint64_t{0}) counter = 0;
    ++counter;
    if (!inUse(counter)) return counter;
  }
}

template <class T>
class HandleTable {
 public:
  using Destroyer = void (*)(T*) noexcept;

  explicit HandleTable(Destroyer destroy = nullptr) : map_(8), destroy_(destroy) { map_.max_load_factor(1.0f); }
  ~HandleTable() { Clear(); }
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  qm_sdk::RwLock& Lock() noexcept { return lock_; }

  class ExclusiveHold {
   public:
    explicit ExclusiveHold(HandleTable& table) : table_(table) {
      table_.writers_.lock();
      table_.lock_.LockWrite();  // cannot throw
    }
    ~ExclusiveHold() {
      table_.lock_.Unlock();
      table_.writers_.unlock();
    }
    ExclusiveHold(const ExclusiveHold&) = delete;
    ExclusiveHold& operator=(const ExclusiveHold&) = delete;

   private:
    HandleTable& table_;
  };

  static constexpr std::size_t kSpareNodes = 16;

  std::uint64_t Insert(T* record) {
    std::uint64_t handle = 0;
    try {
      handle = NextHandle(counter_, [this](std::uint64_t h) { return map_.count(h) != 0; });
    } catch (...) {
      if (destroy_ != nullptr && record != nullptr) destroy_(record);
      throw;
    }
    InsertAt(handle, record);
    return handle;
  }

  // Inserts under a handle the caller numbered (a sharded table numbers the
  // records of its shards itself); the handle must not be in the table.
  void InsertAt(std::uint64_t handle, T* record) {
    try {
      if (spareCount_ == 0) {
        map_.emplace(handle, record);
      } else {
        Node node = std::move(spares_[--spareCount_]);
        node.key() = handle;
        node.mapped() = record;
        // The handle is free, so the node goes in; a rehash that fails
        // leaves the node here, freed on the way out.
        map_.insert(std::move(node));
      }
    } catch (...) {
      if (destroy_ != nullptr && record != nullptr) destroy_(record);
      throw;
    }
  }

  T* Find(std::uint64_t handle) const noexcept {
    const auto it = map_.find(handle);
    return it == map_.end() ? nullptr : it->second;
  }

  T* Get(std::uint64_t handle) const {
    const auto it = map_.find(handle);
    if (it == map_.end()) throw XInvalidHandle();
    return it->second;
  }

  T* Remove(std::uint64_t handle) {
    const auto it = map_.find(handle);
    if (it == map_.end()) throw XInvalidHandle();
    Node node = map_.extract(it);
    T* record = node.mapped();
    node.mapped() = nullptr;
    if (spareCount_ < kSpareNodes) spares_[spareCount_++] = std::move(node);
    return record;
  }

  // Destroys the records the table owns and frees the map's storage and the
  // spare nodes.
  void Clear() noexcept {
    if (destroy_ != nullptr) {
      for (auto& entry : map_)
        if (entry.second != nullptr) destroy_(entry.second);
    }
    std::unordered_map<std::uint64_t, T*>().swap(map_);
    while (spareCount_ != 0) spares_[--spareCount_] = Node();
  }

  std::size_t Size() const noexcept { return map_.size(); }
  std::uint64_t Counter() const noexcept { return counter_; }
  // Lets tests stand the counter anywhere (near the wrap, for instance).
  void SetCounter(std::uint64_t value) noexcept { counter_ = value; }
  std::size_t BucketCount() const noexcept { return map_.bucket_count(); }
  float MaxLoadFactor() const noexcept { return map_.max_load_factor(); }
  std::size_t SpareCount() const noexcept { return spareCount_; }

 private:
  using Map = std::unordered_map<std::uint64_t, T*>;
  using Node = typename Map::node_type;

  // What an insert or a remove writes shares one cache line where it can:
  // the map's header and the counter first, the spares next.
  Map map_;
  std::uint64_t counter_ = 0;
  std::size_t spareCount_ = 0;
  Node spares_[kSpareNodes];
  Destroyer destroy_;
  std::mutex writers_;
  qm_sdk::RwLock lock_;
};

}  // namespace zepsdk
