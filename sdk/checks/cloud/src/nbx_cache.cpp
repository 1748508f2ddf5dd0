/*
 * Keeps each cached answer in one block that is linked into three indexes at once: key order,
 * expiry order and a hash of the key. Put builds the block first, then under the exclusive lock
 * evicts from the front of the expiry order and links the new block in; Get searches the hash
 * under the shared lock; CleanExpired takes entries off the front of the expiry order. The three
 * indexes, the entry count and the byte sum describe the same set of entries, so they must change
 * together under one exclusive lock. Unlinked blocks travel on a local chain to be freed later.
 */
#include <zepsdk/cloud/nbx_cache.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <mutex>
#include <new>

#include <yra/allocate.h>
#include <yra/exception_catch.h>
#include <yra/trace_stream.h>

namespace zepsdk {

namespace {

// The clock counts ticks of 100 nanoseconds.
constexpr std::int64_t kTicksPerSecond = 10000000;

// The first 8 bytes as a big-endian number, short keys padded with zeros:
// numbers that differ order their keys as the bytes do (a key that ends
// inside the 8 bytes pads with 0 and so comes before any longer key that
// continues it), so most comparisons end without touching the key itself.
std::uint64_t KeyPrefix(const std::uint8_t* data, std::size_t length) noexcept {
  // The key "ab" (0x61, 0x62) gives 0x6162000000000000.
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < 8; ++i) prefix = (prefix << 8) | (i < length ? data[i] : 0u);
  return prefix;
}

// Equal prefixes do not prove equal keys: "a" and "a" followed by a zero byte share one. The full
// bytes are then compared, and if those agree too, the shorter key comes first. Both key-ordered
// insertion and its duplicate check rest on this being a strict total order.
int CompareKeys(std::uint64_t a_prefix, const std::uint8_t* a, std::size_t a_length, std::uint64_t b_prefix,
                const std::uint8_t* b, std::size_t b_length) noexcept {
  if (a_prefix != b_prefix) return a_prefix < b_prefix ? -1 : 1;
  const std::size_t common = std::min(a_length, b_length);
  // An empty key may come with a null pointer, which memcmp must not be given even for zero bytes.
  if (common != 0) {
    if (const int c = std::memcmp(a, b, common)) return c;
  }
  return a_length < b_length ? -1 : (a_length > b_length ? 1 : 0);
}

// A key range the caller may hand us: both ends null for the empty key, or
// an end not before the beginning.
bool ValidRange(const std::uint8_t* begin, const std::uint8_t* end) noexcept {
  if (begin == nullptr || end == nullptr) return begin == end;
  return end >= begin;
}

// Writes the bytes as lower-case hexadecimal in pieces, so a long key needs
// no allocation.
void WriteHex(yra::TraceStream& s, const std::uint8_t* data, std::size_t length) noexcept {
  // Each byte yields two digits and the buffer size is even, so it fills exactly after 64 bytes
  // and the equality test below cannot be stepped over.
  static constexpr char kDigits[] = "0123456789abcdef";
  char piece[128];
  std::size_t used = 0;
  for (std::size_t i = 0; i < length; ++i) {
    piece[used++] = kDigits[data[i] >> 4];
    piece[used++] = kDigits[data[i] & 0x0F];
    if (used == sizeof piece) {
      s.WritePadded(piece, used);
      used = 0;
    }
  }
  // Writes the remainder; a key of 70 bytes leaves 6 bytes, 12 digits, for this call.
  if (used != 0) s.WritePadded(piece, used);
}

// A record lent by the tracer, or null when the level is not kept. The cache
// holds its tracer for its whole life, so a record takes no reference of its
// own: that shared count would be touched by every Get on every thread.
char* OpenRecord(yra::ITracer* tracer, std::int32_t level) noexcept {
  char* buffer = nullptr;
  if (tracer == nullptr || tracer->AllocRecord(level, &buffer, yra::TraceStream::kInitialCapacity) != yra::kOk)
    return nullptr;
  return buffer;
}

// A null buffer means there is no tracer or the level is not kept, and the text is then dropped
// silently.
void TraceText(yra::ITracer* tracer, std::int32_t level, const char* text) noexcept {
  char* buffer = OpenRecord(tracer, level);
  if (buffer == nullptr) return;
  yra::TraceStream s(tracer, buffer);
  s << text;
  s.Commit();
}

}  // namespace

// Stored entries and lookup keys are both hashed here. The two must agree for equal bytes, or a
// lookup would search the wrong bucket.
std::size_t HashOfKey(const std::uint8_t* data, std::size_t length) noexcept {
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(data), length));
}

// Prefix and hash are computed once, when the view is built; Put and Get do that before taking the
// lock, so a long key is not hashed for the lookup while others wait.
NbxCache::KeyView::KeyView(const std::uint8_t* d, std::size_t n) noexcept
    : data(d), length(n), prefix(KeyPrefix(d, n)), hash(HashOfKey(d, n)) {}

std::size_t NbxCache::KeyHash::operator()(const Entry& e) const noexcept { return HashOfKey(e.Key(), e.key_length); }

// The cheap number comparisons come first, so key bytes are read only when length and prefix both
// match.
bool NbxCache::KeyEqual::operator()(const Entry& a, const Entry& b) const noexcept {
  return a.key_length == b.key_length && a.prefix == b.prefix &&
         (a.key_length == 0 || std::memcmp(a.Key(), b.Key(), a.key_length) == 0);
}

bool NbxCache::KeyEqual::operator()(const KeyView& a, const Entry& b) const noexcept {
  return a.length == b.key_length && a.prefix == b.prefix &&
         (a.length == 0 || std::memcmp(a.data, b.Key(), a.length) == 0);
}

bool NbxCache::KeyLess::operator()(const Entry& a, const Entry& b) const noexcept {
  return CompareKeys(a.prefix, a.Key(), a.key_length, b.prefix, b.Key(), b.key_length) < 0;
}
bool NbxCache::KeyLess::operator()(const KeyView& a, const Entry& b) const noexcept {
  return CompareKeys(a.prefix, a.data, a.length, b.prefix, b.Key(), b.key_length) < 0;
}
bool NbxCache::KeyLess::operator()(const Entry& a, const KeyView& b) const noexcept {
  return CompareKeys(a.prefix, a.Key(), a.key_length, b.prefix, b.data, b.length) < 0;
}

static_assert(sizeof(NbxCache::CostOf(0, 0)) == 8);

// The locator is passed twice: once for the factory that allocates the object, once for the
// constructor. Adopting takes over the initial reference instead of adding a second one.
yra::ref_ptr<NbxCache> NbxCache::Create(yra::IServiceLocator* locator, std::uint64_t capacity,
                                        const platform::Clock& clock) {
  return yra::ref_ptr<NbxCache>::adopt(yra::LocatorObjectFactory::New<NbxCache>(locator, locator, capacity, clock));
}

// The bucket array and its size are declared before the hash index, which needs both when it is
// constructed; destruction in reverse order lets the index go before its buckets.
NbxCache::NbxCache(yra::IServiceLocator* locator, std::uint64_t capacity, const platform::Clock& clock)
    : services_(locator),
      capacity_(capacity),
      clock_(&clock),
      buckets_(new HashIndex::bucket_type[kMinBuckets]),
      bucketCount_(kMinBuckets),
      by_hash_(HashIndex::bucket_traits(buckets_.get(), bucketCount_)) {
  static_assert(sizeof(Entry) <= kEntryOverhead, "an entry's bookkeeping must fit the overhead it is charged");
}

// Entries are unlinked before they are freed because the indexes do not own them. No lock is
// taken: the object is being destroyed, so no other call may still be using it.
NbxCache::~NbxCache() {
  Entry* chain = nullptr;
  while (!by_expiry_.empty()) Drop(*by_expiry_.begin(), chain);
  FreeChain(chain);
}

// Starting from 64 buckets, the 65th entry brings the table to 128. Doubling keeps the count a
// power of two, which the index type requires, and the first test also keeps the array's byte size
// from overflowing.
void NbxCache::GrowHashIndex() noexcept {
  if (by_hash_.size() <= bucketCount_ || bucketCount_ > SIZE_MAX / 2 / sizeof(HashIndex::bucket_type)) return;
  const std::size_t grown = bucketCount_ * 2;
  std::unique_ptr<HashIndex::bucket_type[]> buckets(new (std::nothrow) HashIndex::bucket_type[grown]);
  if (!buckets) return;
  // The rehash moves the entries out of the old array, so that array must still exist here. Only
  // the swap afterwards hands it to the local pointer, which frees it on return.
  by_hash_.rehash(HashIndex::bucket_traits(buckets.get(), grown));
  buckets_.swap(buckets);
  bucketCount_ = grown;
}

void* NbxCache::FindInterface(yra::iid_t iid) noexcept {
  if (iid == yra::kIidObject || iid == cloud_client::CacheIface::kIid) return static_cast<cloud_client::CacheIface*>(this);
  return nullptr;
}

// The subtraction is signed, so a clock set before 1970 gives a negative time instead of a huge
// one. 19,999,999 ticks after the epoch count as second 1.
std::int64_t NbxCache::NowSeconds() const {
  const std::int64_t ticks =
      static_cast<std::int64_t>(clock_->Now()) - static_cast<std::int64_t>(platform::kUnixEpochFileTime);
  return ticks / kTicksPerSecond;
}

// Lays out bookkeeping, padded key and value in one block: a 5-byte key takes 8 bytes, so a
// 100-byte value starts 8 bytes after the key does. The entry comes back unlinked and owned by the
// caller.
NbxCache::Entry* NbxCache::NewEntry(const KeyView& key, const yra::vector_t<std::uint8_t>& value,
                                    std::int64_t expiry) {
  const std::size_t key_length = key.length;
  const std::size_t key_room = (key_length + 3) & ~std::size_t{3};
  const std::size_t value_length = value.size();
  // Must precede the narrowing casts below; a truncated length would misplace the value and
  // falsify the cost.
  if (key_length > UINT32_MAX || value_length > UINT32_MAX) throw std::bad_alloc();
  void* block = yra::Allocate(services_.allocator, sizeof(Entry) + key_room + value_length);
  Entry* entry = new (block) Entry{};
  entry->next_free = nullptr;
  entry->prefix = key.prefix;
  entry->key_length = static_cast<std::uint32_t>(key_length);
  entry->value_length = static_cast<std::uint32_t>(value_length);
  entry->expiry = expiry;
  // The offset key_room must match the rounding in Entry::Value, which finds the value again from
  // the key length alone.
  auto* bytes = reinterpret_cast<std::uint8_t*>(entry + 1);
  if (key_length != 0) std::memcpy(bytes, key.data, key_length);
  if (value_length != 0) std::memcpy(bytes + key_room, value.data(), value_length);
  return entry;
}

void NbxCache::FreeChain(Entry* chain) noexcept {
  while (chain != nullptr) {
    // The link lives inside the block, so it is read before the block goes.
    Entry* next = chain->next_free;
    chain->~Entry();
    yra::Deallocate(services_.allocator, chain);
    chain = next;
  }
}

// The block stays allocated and readable after this call, but iterators to it are dead; eviction
// loops therefore ask for begin() anew each time.
void NbxCache::Drop(Entry& victim, Entry*& chain) noexcept {
  by_expiry_.erase(by_expiry_.iterator_to(victim));
  by_key_.erase(by_key_.iterator_to(victim));
  by_hash_.erase(by_hash_.iterator_to(victim));
  --count_;
  used_ -= victim.Cost();
  victim.next_free = chain;
  chain = &victim;
}

void NbxCache::TraceKey(std::int32_t level, const char* prefix, const KeyView& key) const noexcept {
  char* buffer = OpenRecord(services_.tracer, level);
  if (buffer == nullptr) return;
  yra::TraceStream s(services_.tracer, buffer);
  s << prefix;
  WriteHex(s, key.data, key.length);
  s.Commit();
}

yra::result_t NbxCache::Put(const std::uint8_t* key_begin, const std::uint8_t* key_end,
                            const yra::vector_t<std::uint8_t>* value, const std::uint32_t* ttl_seconds) {
  if (!ValidRange(key_begin, key_end) || value == nullptr || ttl_seconds == nullptr) return yra::kInvalidArgument;
  try {
    const KeyView key{key_begin, static_cast<std::size_t>(key_end - key_begin)};
    const std::uint32_t ttl = *ttl_seconds;
    // The sum is 64-bit, so even the largest 32-bit time to live does not wrap.
    const std::int64_t expiry = NowSeconds() + ttl;
    // Everything that can fail happens before the cache changes.
    Entry* entry = NewEntry(key, *value, expiry);
    const std::uint64_t cost = entry->Cost();
    Entry* chain = nullptr;
    {
      // With capacity 400 and two entries of 196 bytes each, a third of 196 makes 588, so one
      // entry is dropped and 392 fits. Eviction precedes the key lookup because it may remove the
      // very entry with the equal key, and because commit data is valid only while the tree stays
      // unchanged.
      std::unique_lock<std::shared_mutex> lock(mutex_);
      while (used_ + cost > capacity_ && !by_expiry_.empty()) Drop(*by_expiry_.begin(), chain);
      KeyIndex::insert_commit_data commit;
      auto [place, absent] = by_key_.insert_unique_check(key, KeyLess{}, commit);
      if (absent) {
        by_key_.insert_unique_commit(*entry, commit);
        ++count_;
      } else {
        // The new entry takes over the old one's tree position, which is sound because their keys
        // are equal. The old entry must leave the hash index first, or the insertion below would
        // find a duplicate and refuse the new one.
        Entry& old = *place;
        by_expiry_.erase(by_expiry_.iterator_to(old));
        by_hash_.erase(by_hash_.iterator_to(old));
        by_key_.replace_node(place, *entry);
        used_ -= old.Cost();
        old.next_free = chain;
        chain = &old;
      }
      // A multiset inserts behind equal values, which keeps entries with the same expiry in the
      // order they were stored.
      by_expiry_.insert(*entry);
      by_hash_.insert(*entry);
      used_ += cost;
      GrowHashIndex();

      if (char* buffer = OpenRecord(services_.tracer, yra::kTraceInfo)) {
        yra::TraceStream s(services_.tracer, buffer);
        s << "Object is stored to cache with ttl=" << ttl << ": ";
        WriteHex(s, key.data, key.length);
        s.Commit();
      }
    }
    // The lock has been left by now; freeing needs only the chain, which no other thread can
    // reach.
    FreeChain(chain);
    return yra::kOk;
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

yra::result_t NbxCache::Get(const std::uint8_t* key_begin, const std::uint8_t* key_end,
                            yra::vector_t<std::uint8_t>* out) {
  if (!ValidRange(key_begin, key_end) || out == nullptr) return yra::kInvalidArgument;
  try {
    const KeyView key{key_begin, static_cast<std::size_t>(key_end - key_begin)};
    const std::int64_t now = NowSeconds();
    std::shared_lock<std::shared_mutex> lock(mutex_);
    auto found = by_hash_.find(key, KeyHash{}, KeyEqual{});
    // An answer stored at second 100 with a time to live of 5 is served through 105 and missing
    // from 106. An expired entry is left in place, since the shared lock does not permit changes.
    if (found == by_hash_.end() || now > found->expiry) {
      TraceKey(yra::kTraceInfo, "Object is missing from cache: ", key);
      return yra::kNotFound;
    }
    // Valid only while the shared lock is held; afterwards a Put or a clean may unlink and free
    // the block.
    const Entry& entry = *found;
    if (out->capacity() >= entry.value_length) {
      // Fits where the list stands: no allocation, nothing can fail.
      out->clear();
      out->append(entry.Value(), entry.value_length);
    } else {
      // Built aside with the list's own allocator, so a failure leaves the
      // caller's list as it was.
      auto fresh = yra::vector_t<std::uint8_t>::construct_reserved(entry.value_length, out->get_allocator());
      fresh.append(entry.Value(), entry.value_length);
      out->swap(fresh);
    }
    TraceKey(yra::kTraceInfo, "Object is retrieved from cache: ", key);
    return yra::kOk;
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

yra::result_t NbxCache::Delete(const std::uint8_t*, const std::uint8_t*) {
  TraceText(services_.tracer, yra::kTraceWarning, "Warning: unimplemented CacheIface::Delete is called by nbx engine");
  return yra::kNotImplemented;
}

std::uint64_t NbxCache::CleanExpired() {
  const std::int64_t now = NowSeconds();
  std::uint64_t removed = 0;
  Entry* chain = nullptr;
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    // The order by expiry lets the loop stop at the first entry still alive. The strict comparison
    // matches Get: at second 105 an entry expiring at 105 stays.
    while (!by_expiry_.empty() && by_expiry_.begin()->expiry < now) {
      Drop(*by_expiry_.begin(), chain);
      ++removed;
    }
  }
  FreeChain(chain);
  if (removed > 0) {
    if (char* buffer = OpenRecord(services_.tracer, yra::kTraceInfo)) {
      yra::TraceStream s(services_.tracer, buffer);
      s << removed << " expired nbx objects were evicted from cache";
      s.Commit();
    }
  } else {
    TraceText(services_.tracer, yra::kTraceDebug, "No expired nbx objects were evicted from cache");
  }
  return removed;
}

// The lock makes count and used bytes belong to the same moment.
NbxCache::Figures NbxCache::GetFigures() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return Figures{capacity_, count_, used_};
}

// Copies keys and values into strings of their own, so the result stays usable after entries are
// evicted. The lock is held for the whole walk, which blocks Put meanwhile.
std::vector<NbxCache::EntryCopy> NbxCache::Copy(bool by_expiry) const {
  std::vector<EntryCopy> copies;
  auto add = [&](const Entry& e) {
    copies.push_back(EntryCopy{std::string(reinterpret_cast<const char*>(e.Key()), e.key_length),
                               std::string(reinterpret_cast<const char*>(e.Value()), e.value_length), e.expiry});
  };
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (by_expiry) {
    for (const Entry& e : by_expiry_) add(e);
  } else {
    for (const Entry& e : by_key_) add(e);
  }
  return copies;
}

std::vector<NbxCache::EntryCopy> NbxCache::InKeyOrder() const { return Copy(false); }
std::vector<NbxCache::EntryCopy> NbxCache::InExpiryOrder() const { return Copy(true); }

yra::ref_ptr<yra::IThreadPoolTask> CacheCleanTask::Create(yra::ITracer* tracer, NbxCache* cache) {
  return yra::ref_ptr<yra::IThreadPoolTask>::adopt(yra::SimpleObjectFactory::New<CacheCleanTask>(tracer, cache));
}

void CacheCleanTask::Body() {
  if (!cache_) return;
  // CleanExpired may throw, for instance when locking the mutex fails with std::system_error.
  try {
    cache_->CleanExpired();
  } catch (const std::exception&) {
    yra::TraceCurrentException(TaskTracer(), "Error in cache clean task: ");
  }
}

}  // namespace zepsdk
