// A handle table spread over shards, for a table that every scan writes to
// (the check results): each scan registers its result, reads it and frees
// it, and with one lock for the whole table the threads that scan at once
// queue for it several times per scan.
//
// Contract
// - Numbering as HandleTable's (NextHandle): one counter for the whole
//   table, raised atomically; handles run 1 .. 2^64 - 1 and start again at
//   1, 0 is never handed out, and a handle still in the table is passed over.
// - The records are kept in kShards HandleTables, the handle's remainder
//   choosing one; each shard has its own readers-writer lock, which the
//   operations below take themselves (shared to read, exclusive to insert
//   and remove): callers never lock. Threads working on different handles
//   meet on a lock only when their handles share a shard.
// - Ownership as HandleTable's: the destroyer frees what is left at Clear
//   and destruction, and the record of a failed Insert.
// - Read(handle, f) runs f(const T* record, null when absent) under the
//   shard's lock taken shared and returns its result; Exclusive(handle, f)
//   runs f(HandleTable<T>& shard) under the shard's lock taken exclusively
//   (to look at a record and remove it in one hold). Remove raises
//   XInvalidHandle for an absent handle. Exceptions of f pass through, the
//   lock given back.
// - Size sums the shards one after the other: exact only while nobody
//   changes the table.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <yra/rw_lock.h>
#include <zepsdk/handle_table.h>

namespace zepsdk {

template <class T>
class ShardedHandleTable {
 public:
  using Destroyer = typename HandleTable<T>::Destroyer;
  static constexpr std::size_t kShards = 64;

  explicit ShardedHandleTable(Destroyer destroy = nullptr) {
    for (auto& shard : shards_) shard = std::make_unique<HandleTable<T>>(destroy);
  }
  ShardedHandleTable(const ShardedHandleTable&) = delete;
  ShardedHandleTable& operator=(const ShardedHandleTable&) = delete;

  std::uint64_t Insert(T* record) {
    for (;;) {
      const std::uint64_t handle = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
      if (handle == 0) continue;  // the counter wrapped
      HandleTable<T>& shard = ShardOf(handle);
      shard.Lock().LockWrite();
      qm_sdk::RwLockGuard guard(&shard.Lock());
      if (shard.Find(handle) != nullptr) continue;
      shard.InsertAt(handle, record);
      return handle;
    }
  }

  T* Remove(std::uint64_t handle) {
    return Exclusive(handle, [handle](HandleTable<T>& shard) { return shard.Remove(handle); });
  }

  template <class F>
  auto Read(std::uint64_t handle, F&& f) {
    HandleTable<T>& shard = ShardOf(handle);
    shard.Lock().LockRead();
    qm_sdk::RwLockGuard guard(&shard.Lock());
    return f(static_cast<const T*>(shard.Find(handle)));
  }

  template <class F>
  auto Exclusive(std::uint64_t handle, F&& f) {
    HandleTable<T>& shard = ShardOf(handle);
    shard.Lock().LockWrite();
    qm_sdk::RwLockGuard guard(&shard.Lock());
    return f(shard);
  }

  std::size_t Size() {
    std::size_t size = 0;
    for (auto& shard : shards_) {
      shard->Lock().LockRead();
      size += shard->Size();
      shard->Lock().Unlock();
    }
    return size;
  }

  std::uint64_t Counter() const noexcept { return counter_.load(std::memory_order_relaxed); }
  // Lets tests stand the counter anywhere (near the wrap, for instance).
  void SetCounter(std::uint64_t value) noexcept { counter_.store(value, std::memory_order_relaxed); }

 private:
  HandleTable<T>& ShardOf(std::uint64_t handle) noexcept { return *shards_[handle % kShards]; }

  // Each shard on cache lines of its own.
  std::unique_ptr<HandleTable<T>> shards_[kShards];
  alignas(64) std::atomic<std::uint64_t> counter_{0};
};

}  // namespace zepsdk
