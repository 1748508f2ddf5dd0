// The cloud answer cache on a manual clock: the edge cases of eviction,
// expiry and key order, long random runs against a plain model, the clean
// task, failures that must change nothing, and concurrent use.
#include <zepsdk/cloud/nbx_cache.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include <yra/root_service_locator.h>
#include <yra/scheduled_task.h>
#include <yra/service_registry.h>

#include "cloud_test_env.h"

namespace zepsdk::testing {
namespace {

using Entries = std::vector<std::tuple<std::string, std::string, std::int64_t>>;

// A whole Unix second, so tests that add milliseconds know which second they land in: kStart plus
// 5999 ms still falls in second kStart + 5.
constexpr std::int64_t kStart = 1700000000;

// Public throughout: the table of edge cases drives the fixture from outside.
class NbxCacheTest : public ::testing::Test {
 public:
  // Replaces the fixture's cache. The cache reads the fixture's clock, so moving that clock ages
  // the entries without any real waiting.
  void Make(std::uint64_t capacity) { cache = NbxCache::Create(&locator, capacity, clock); }

  // The key goes in as a half-open byte range, so zero bytes and bytes above 0x7f pass unchanged,
  // and an empty key is an empty range rather than a null pointer.
  yra::result_t Put(const std::string& key, const std::string& value, std::uint32_t ttl) {
    auto v = Bytes(value);
    const auto* k = reinterpret_cast<const std::uint8_t*>(key.data());
    return cache->Put(k, k + key.size(), &v, &ttl);
  }
  // The value, or "<rc>" for a failed Get.
  std::string Get(const std::string& key) {
    // A fresh list for each call, so nothing left from an earlier Get can pass for an answer.
    yra::vector_t<std::uint8_t> out;
    const auto* k = reinterpret_cast<const std::uint8_t*>(key.data());
    const yra::result_t rc = cache->Get(k, k + key.size(), &out);
    // The failure form is an ordinary string, so a stored value that happened to read "<number>"
    // could not be told from a failure. Test values must not take that form.
    return rc == 0 ? Text(out) : "<" + std::to_string(rc) + ">";
  }
  void Advance(std::int64_t seconds) { clock.Advance(std::chrono::seconds(seconds)); }
  // Turns the copies into tuples, which compare and print in gtest. The order is kept, so
  // comparing two results checks the order as well as the contents.
  static Entries Flat(const std::vector<NbxCache::EntryCopy>& copies) {
    Entries out;
    for (const auto& c : copies) out.emplace_back(c.key, c.value, c.expiry);
    return out;
  }
  // Keys in key order by default, or with true in the order in which eviction would take them,
  // earliest expiry first.
  std::vector<std::string> Keys(bool by_expiry = false) {
    std::vector<std::string> keys;
    for (const auto& c : by_expiry ? cache->InExpiryOrder() : cache->InKeyOrder()) keys.push_back(c.key);
    return keys;
  }
  // Level of the first record with exactly this text. The -1 for a missing line differs from the
  // levels the tests expect, so a missing line fails the comparison.
  std::int32_t LevelOf(const std::string& line) {
    for (const auto& [level, text] : tracer.Records())
      if (text == line) return level;
    return -1;
  }

  // The order of these members matters. The locator takes the addresses of the tracer and the
  // allocator, so they come first; the cache comes last, so it is destroyed first, while the
  // allocator it frees into and the locator it releases still exist.
  CaptureTracer tracer;
  SwitchAllocator allocator;
  TestLocator locator{&tracer, &allocator};
  platform::ManualClock clock{UnixSeconds(kStart)};
  yra::ref_ptr<NbxCache> cache;
};

// What Get gives for a key that was never stored, was evicted or has expired; the three cannot be
// told apart by a caller. Model::Get returns the same text so that both can be compared directly.
const std::string kGone = "<" + std::to_string(yra::kNotFound) + ">";

// A 4-byte key and an 8-byte value cost 100.
struct EdgeCase {
  // Becomes part of the gtest name, so it must be unique in the table and made of letters, digits
  // and underscores.
  const char* name;
  std::uint64_t capacity;
  // Gets a fixture whose cache already has the capacity above. It returns void because the ASSERT
  // macros need that; a failed ASSERT leaves the lambda but not the test, so the closing checks in
  // Holds still run.
  std::function<void(NbxCacheTest&)> run;
};

// WithParamInterface adds GetParam without bringing a second ::testing::Test base, which
// NbxCacheTest already has.
class NbxCacheEdges : public NbxCacheTest, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(NbxCacheEdges, Holds) {
  Make(GetParam().capacity);
  GetParam().run(*this);
  // After each case the bookkeeping is recomputed from the contents: the used figure must equal
  // the sum of the entry costs, and the count must match both the key order and the expiry order.
  // An entry dropped from one order but not the other shows up here.
  const auto figures = cache->GetFigures();
  std::uint64_t used = 0;
  for (const auto& c : cache->InKeyOrder()) used += NbxCache::CostOf(c.key.size(), c.value.size());
  EXPECT_EQ(figures.used, used);
  EXPECT_EQ(figures.count, cache->InExpiryOrder().size());
  EXPECT_EQ(figures.count, cache->InKeyOrder().size());
}

// Capacities of 300 hold exactly three of the 100-cost entries, so a fourth one forces an
// eviction. The larger capacities keep eviction out of cases that are about something else.
const EdgeCase kEdgeCases[] = {
    {"EvictsTheEarliestExpiryStoredFirst", 300,
     [](NbxCacheTest& t) {
       ASSERT_EQ(t.Put("key1", "value--1", 50), 0);
       ASSERT_EQ(t.Put("key2", "value--2", 40), 0);
       ASSERT_EQ(t.Put("key3", "value--3", 40), 0);
       // Exactly full is allowed: 200 + 100 is not above 300, so the third Put evicted nothing.
       EXPECT_EQ(t.cache->GetFigures().used, 300u);
       // 300 + 100 is above 300, so one entry has to go. key2 and key3 both expire at kStart + 40,
       // earlier than key1 at kStart + 50; key2 was stored first and loses the tie.
       ASSERT_EQ(t.Put("key4", "value--4", 60), 0);
       EXPECT_EQ(t.Keys(), (std::vector<std::string>{"key1", "key3", "key4"}));
       EXPECT_EQ(t.Keys(true), (std::vector<std::string>{"key3", "key1", "key4"}));
       EXPECT_EQ(t.cache->GetFigures().used, 300u);
       EXPECT_EQ(t.Get("key2"), kGone);
     }},
    {"TimeToLiveZeroLastsTheCurrentSecond", 1000,
     [](NbxCacheTest& t) {
       // The expiry is kStart + 0, and an entry is valid while now is not later than its expiry,
       // so it can still be read in the second it was stored.
       ASSERT_EQ(t.Put("now", "v", 0), 0);
       EXPECT_EQ(t.Get("now"), "v");
       // The clean removes entries whose expiry is strictly before now, the same boundary that Get
       // uses. An entry that Get still returns is therefore not cleaned away.
       EXPECT_EQ(t.cache->CleanExpired(), 0u);
       t.Advance(1);
       EXPECT_EQ(t.Get("now"), kGone);
       EXPECT_EQ(t.cache->GetFigures().count, 1u);  // Get never removes
       EXPECT_EQ(t.cache->CleanExpired(), 1u);
       EXPECT_EQ(t.cache->GetFigures().count, 0u);
     }},
    {"ValidThroughItsExpirySecond", 1000,
     [](NbxCacheTest& t) {
       ASSERT_EQ(t.Put("k", "v", 5), 0);
       // The entry expires at kStart + 5. After 5999 ms the time, cut to whole seconds, is still
       // kStart + 5; the next millisecond makes it kStart + 6, and the entry is gone for Get and
       // for the clean alike.
       t.clock.Advance(std::chrono::milliseconds(5999));
       EXPECT_EQ(t.Get("k"), "v");
       EXPECT_EQ(t.cache->CleanExpired(), 0u);
       t.clock.Advance(std::chrono::milliseconds(1));
       EXPECT_EQ(t.Get("k"), kGone);
       EXPECT_EQ(t.cache->CleanExpired(), 1u);
     }},
    {"AnOversizeEntryEmptiesTheCacheAndStays", 300,
     [](NbxCacheTest& t) {
       ASSERT_EQ(t.Put("key1", "value--1", 50), 0);
       ASSERT_EQ(t.Put("key2", "value--2", 50), 0);
       const std::string big(300, 'x');
       // This entry alone costs more than the capacity. Making room stops when the cache is empty,
       // and the entry is then stored anyway, so used may exceed the capacity while a single
       // oversize entry is present.
       ASSERT_EQ(t.Put("huge", big, 10), 0);
       EXPECT_EQ(t.Keys(), (std::vector<std::string>{"huge"}));
       EXPECT_EQ(t.cache->GetFigures().used, NbxCache::CostOf(4, 300));
       EXPECT_GT(t.cache->GetFigures().used, 300u);
       EXPECT_EQ(t.Get("huge"), big);
       ASSERT_EQ(t.Put("key3", "value--3", 50), 0);  // room only without it
       EXPECT_EQ(t.Keys(), (std::vector<std::string>{"key3"}));
     }},
    {"KeysOrderByUnsignedBytesShorterFirst", 10000,
     [](NbxCacheTest& t) {
       // The explicit lengths matter: without the 2, the string built from "a\0" would end before
       // its zero byte and become plain "a".
       for (const std::string& key : {std::string("abc"), std::string("b"), std::string("ab"), std::string("\xff", 1),
                                      std::string("\x01", 1), std::string(), std::string("a\0", 2)})
         ASSERT_EQ(t.Put(key, "v" + key, 10), 0);
       // As bytes the order is nothing, 01, 61 00, 61 62, 61 62 63, 62, ff. With a signed
       // comparison ff would count as -1 and come before 01; here it must come last. A key that is
       // a prefix of another sorts before it.
       EXPECT_EQ(t.Keys(), (std::vector<std::string>{"", "\x01", "a" + std::string(1, '\0'), "ab", "abc", "b",
                                                     "\xff"}));
       EXPECT_EQ(t.Get("ab"), "vab");
       EXPECT_EQ(t.Get("abc"), "vabc");
       // "a" was never stored, although it is a prefix of three stored keys; a lookup has to
       // compare lengths too.
       EXPECT_EQ(t.Get("a"), kGone);
       EXPECT_EQ(t.Get(""), "v");
     }},
    {"AReplacedKeyKeepsOneEntry", 10000,
     [](NbxCacheTest& t) {
       ASSERT_EQ(t.Put("key", "old-value", 100), 0);
       ASSERT_EQ(t.Put("other", "x", 50), 0);
       // The new time to live is shorter than that of "other", so the replacement must also move
       // the key to the front of the expiry order, not just swap the value.
       ASSERT_EQ(t.Put("key", "a newer, longer value", 10), 0);
       EXPECT_EQ(t.cache->GetFigures().count, 2u);
       // The new value is 21 bytes long and "other" holds one byte. The cost of the 9-byte old
       // value must have been given back.
       EXPECT_EQ(t.cache->GetFigures().used, NbxCache::CostOf(3, 21) + NbxCache::CostOf(5, 1));
       EXPECT_EQ(NbxCacheTest::Flat(t.cache->InExpiryOrder()),
                 (Entries{{"key", "a newer, longer value", kStart + 10}, {"other", "x", kStart + 50}}));
       EXPECT_EQ(t.Get("key"), "a newer, longer value");
     }},
    {"AReplacementCountsTheOldCostWhileMakingRoom", 300,
     [](NbxCacheTest& t) {
       ASSERT_EQ(t.Put("key1", "value--1", 10), 0);
       ASSERT_EQ(t.Put("key2", "value--2", 20), 0);
       ASSERT_EQ(t.Put("key3", "value--3", 30), 0);
       // 300 + 100 > 300: the earliest goes first, then the old key2 leaves
       // by replacement.
       ASSERT_EQ(t.Put("key2", "value--9", 40), 0);
       EXPECT_EQ(t.Keys(true), (std::vector<std::string>{"key3", "key2"}));
       // The used figure goes from 300 to 200 when key1 is evicted. Then 200 + 100 fits, so key3
       // stays; the old key2 leaves, giving 100, and the new one brings it to 200.
       EXPECT_EQ(t.cache->GetFigures().used, 200u);
     }},
};

INSTANTIATE_TEST_SUITE_P(Cache, NbxCacheEdges, ::testing::ValuesIn(kEdgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NbxCacheTest, TracesWhatItDoes) {
  Make(1000);
  // The key bytes 6b 01 fe are not all printable, which is why the trace lines write keys as two
  // hex digits per byte, leading zero included.
  ASSERT_EQ(Put(std::string("k\x01\xfe", 3), "v", 50), 0);
  EXPECT_EQ(Get(std::string("k\x01\xfe", 3)), "v");
  EXPECT_EQ(Get("zz"), kGone);
  // Moves past the time to live of 50, so the next Get misses although the entry is still stored,
  // and it traces the same line as a key that never existed.
  Advance(100);
  EXPECT_EQ(Get(std::string("k\x01\xfe", 3)), kGone);
  // Two cleans in a row: the first removes the expired entry and traces at 700, the second finds
  // nothing and traces at the separate level 800.
  cache->CleanExpired();
  cache->CleanExpired();
  // Null pointers are not reported as bad arguments here; the call answers kNotImplemented just as
  // it does for a real key.
  EXPECT_EQ(cache->Delete(nullptr, nullptr), yra::kNotImplemented);
  const std::vector<std::pair<std::int32_t, std::string>> expected = {
      {700, "Object is stored to cache with ttl=50: 6b01fe"},
      {700, "Object is retrieved from cache: 6b01fe"},
      {700, "Object is missing from cache: 7a7a"},
      {700, "Object is missing from cache: 6b01fe"},
      {700, "1 expired nbx objects were evicted from cache"},
      {800, "No expired nbx objects were evicted from cache"},
      {500, "Warning: unimplemented CacheIface::Delete is called by nbx engine"},
  };
  // Compares the complete list of records, so an additional or reordered line fails as well as a
  // wrong one.
  EXPECT_EQ(tracer.Records(), expected);
  // A key longer than one formatting piece is written whole.
  tracer.Clear();
  // 300 key bytes give 600 hex digits in one line, which must not be cut or split.
  ASSERT_EQ(Put(std::string(300, '\xab'), "v", 1), 0);
  std::string hex;
  for (int i = 0; i < 300; ++i) hex += "ab";
  EXPECT_EQ(tracer.Lines(), std::vector<std::string>{"Object is stored to cache with ttl=1: " + hex});
}

TEST_F(NbxCacheTest, DeleteRemovesNothing) {
  Make(1000);
  ASSERT_EQ(Put("k", "v", 50), 0);
  const std::uint8_t key[] = {'k'};
  EXPECT_EQ(cache->Delete(key, key + 1), yra::kNotImplemented);
  EXPECT_EQ(Get("k"), "v");
  EXPECT_EQ(cache->GetFigures().count, 1u);
}

TEST_F(NbxCacheTest, AnswersItsInterfacesOnly) {
  Make(1000);
  // Starts non-null, and the successful queries below leave it non-null, so the null at the end
  // proves that a refused query clears the pointer.
  void* out = &out;
  EXPECT_EQ(cache->QueryInterface(0xFD330CCE, &out), 0);
  // The cast picks the CacheIface address of the object. With several bases this can differ from
  // the address of the whole object, and callers use the returned void pointer as that interface.
  EXPECT_EQ(out, static_cast<cloud_client::CacheIface*>(cache.get()));
  // A successful query adds a reference, and a raw void pointer will not drop it, so the test does
  // so by hand. Without this the cache would never be destroyed.
  cache->Release();
  EXPECT_EQ(cache->QueryInterface(0, &out), 0);
  cache->Release();
  EXPECT_EQ(cache->QueryInterface(0x1E503978, &out), yra::kInterfaceNotSupported);
  EXPECT_EQ(out, nullptr);
}

TEST_F(NbxCacheTest, RefusesBadArgumentsUnchanged) {
  Make(1000);
  ASSERT_EQ(Put("k", "v", 5), 0);
  const std::uint8_t key[] = {'k'};
  auto value = Bytes("w");
  std::uint32_t ttl = 5;
  // Filled beforehand, so a refused Get that cleared or resized the caller's list would be
  // noticed.
  yra::vector_t<std::uint8_t> out = Bytes("kept");
  EXPECT_EQ(cache->Put(key, key + 1, nullptr, &ttl), yra::kInvalidArgument);
  EXPECT_EQ(cache->Put(key, key + 1, &value, nullptr), yra::kInvalidArgument);
  // A range whose begin lies after its end, followed by one whose end is null. Either would give a
  // nonsensical length if it were subtracted unchecked.
  EXPECT_EQ(cache->Put(key + 1, key, &value, &ttl), yra::kInvalidArgument);
  EXPECT_EQ(cache->Put(key, nullptr, &value, &ttl), yra::kInvalidArgument);
  EXPECT_EQ(cache->Get(key, key + 1, nullptr), yra::kInvalidArgument);
  EXPECT_EQ(cache->Get(key + 1, key, &out), yra::kInvalidArgument);
  EXPECT_EQ(Text(out), "kept");
  EXPECT_EQ(Get("k"), "v");
  EXPECT_EQ(cache->GetFigures().count, 1u);
}

TEST_F(NbxCacheTest, APutOutOfMemoryChangesNothing) {
  Make(300);
  ASSERT_EQ(Put("key1", "value--1", 50), 0);
  ASSERT_EQ(Put("key2", "value--2", 40), 0);
  ASSERT_EQ(Put("key3", "value--3", 40), 0);
  // Contents, expiries and order before the failures, to compare with afterwards.
  const auto before = Flat(cache->InKeyOrder());
  tracer.Clear();
  // The cache is exactly full here, so a Put that evicted first and allocated second would lose
  // key2 on failure. Allocation has to succeed before anything is removed. The fixture's Put
  // builds its value list without this allocator, so the refusal hits the cache and not the test.
  allocator.refuse = true;
  // Storing would first evict key2; a new key and a replacement alike.
  EXPECT_EQ(Put("key4", "value--4", 60), yra::kOutOfMemory);
  EXPECT_EQ(Put("key1", "value--9", 60), yra::kOutOfMemory);
  allocator.refuse = false;
  EXPECT_EQ(Flat(cache->InKeyOrder()), before);
  EXPECT_EQ(cache->GetFigures().used, 300u);
  // A failed Put must not claim a store either: no line was traced since the Clear.
  EXPECT_TRUE(tracer.Records().empty());
}

TEST_F(NbxCacheTest, AGetThatCannotGrowTheListLeavesItUntouched) {
  Make(1000);
  ASSERT_EQ(Put("k", "a value longer than the list", 50), 0);
  // Separate from the fixture's allocator, so the caller's list can be made to fail while the
  // cache goes on working.
  SwitchAllocator list_allocator;
  yra::vector_t<std::uint8_t> out = Bytes("old", &list_allocator);
  list_allocator.refuse = true;
  const std::uint8_t key[] = {'k'};
  EXPECT_EQ(cache->Get(key, key + 1, &out), yra::kOutOfMemory);
  EXPECT_EQ(Text(out), "old");
  // A list with room takes the value without allocating.
  ASSERT_EQ(Put("s", "ab", 50), 0);
  const std::uint8_t small[] = {'s'};
  EXPECT_EQ(cache->Get(small, small + 1, &out), 0);
  EXPECT_EQ(Text(out), "ab");
  // Get copies into the caller's list and leaves it with its own allocator; it does not swap in a
  // list that belongs to the cache.
  EXPECT_EQ(out.get_allocator(), &list_allocator);
  list_allocator.refuse = false;
  EXPECT_EQ(cache->Get(key, key + 1, &out), 0);
  EXPECT_EQ(Text(out), "a value longer than the list");
  EXPECT_EQ(out.get_allocator(), &list_allocator);
  // Destroyed by hand so that the count of live blocks can be checked while the allocator is still
  // in scope.
  out.destroy();
  EXPECT_EQ(list_allocator.live, 0);
}

TEST_F(NbxCacheTest, NoExceptionLeavesASlot) {
  BrokenClock broken;
  cache = NbxCache::Create(&locator, 1000, broken);
  const std::uint8_t key[] = {'k'};
  auto value = Bytes("v");
  std::uint32_t ttl = 5;
  yra::vector_t<std::uint8_t> out;
  // These calls report through result codes, so an exception from the clock must be turned into
  // one at the boundary.
  EXPECT_EQ(cache->Put(key, key + 1, &value, &ttl), yra::kUnknownException);
  EXPECT_EQ(cache->Get(key, key + 1, &out), yra::kUnknownException);
  EXPECT_EQ(cache->GetFigures().count, 0u);
  auto task = CacheCleanTask::Create(&tracer, cache.get());
  // The task reports success to its scheduler and leaves the reason in the trace. The single line
  // compared below also shows that the failed Put and Get traced nothing.
  EXPECT_EQ(task->Run(), 0);
  EXPECT_EQ(tracer.Lines(), std::vector<std::string>{"Error in cache clean task: clock is broken"});
}

TEST_F(NbxCacheTest, EveryBlockGoesBack) {
  Make(500);
  // 37 distinct keys stored 200 times, with values of 0 to 49 bytes and times to live of 0 to 6,
  // in a small cache: entries leave by replacement and by eviction.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(Put(std::to_string(i % 37), std::string(i % 50, 'v'), i % 7), 0);
  // The cache object itself is one block, so more than one means that entries are still held.
  EXPECT_GT(allocator.live, 1);
  // Entries with a time to live of 0, 1 or 2 are now expired and go with the clean; those left
  // over must be freed by the cache's destruction.
  Advance(3);
  cache->CleanExpired();
  cache.reset();
  EXPECT_EQ(allocator.live, 0);
  // Both counts start at 1, the fixture's own reference, so 1 means the cache has returned
  // whatever references it took.
  EXPECT_EQ(locator.refs, 1u);
  EXPECT_EQ(allocator.refs, 1u);
}

// Lookups go through a hash table that doubles as entries come: every key is
// found across the growths, and none after the entries went.
TEST_F(NbxCacheTest, LookupsHoldAcrossTheHashTablesGrowth) {
  // Large enough that nothing is evicted; the two cleans of 2500 below add up to the 5000 stored
  // and would fall short otherwise.
  Make(10 * 1000 * 1000);
  // Even numbers get a time to live of 0 and odd ones 1, so each of the next two seconds expires
  // one half.
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(Put("key " + std::to_string(i), "value " + std::to_string(i), i % 2), 0);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(Get("key " + std::to_string(i)), "value " + std::to_string(i)) << i;
  EXPECT_EQ(Get("key 5000"), kGone);
  Advance(1);
  EXPECT_EQ(cache->CleanExpired(), 2500u);
  // Checked after half the entries were removed: the odd keys must still be reachable even where
  // they shared part of the table with removed ones.
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(Get("key " + std::to_string(i)), i % 2 == 0 ? kGone : "value " + std::to_string(i));
  Advance(1);
  EXPECT_EQ(cache->CleanExpired(), 2500u);
  EXPECT_EQ(cache->GetFigures().count, 0u);
  EXPECT_EQ(allocator.live, 1);  // the cache itself
}

// The plain model: a map by key and a list by (expiry, order of storing).
class Model {
 public:
  explicit Model(std::uint64_t capacity) : capacity_(capacity) {}
  void Put(const std::string& key, const std::string& value, std::int64_t expiry) {
    const std::uint64_t cost = NbxCache::CostOf(key.size(), value.size());
    while (used_ + cost > capacity_ && !entries_.empty()) Erase(Earliest());
    auto it = entries_.find(key);
    if (it != entries_.end()) Erase(key);
    // A replaced key takes a new storing number, so among entries of equal expiry it goes to the
    // back of the eviction order.
    entries_[key] = Item{value, expiry, ++stored_};
    used_ += cost;
  }
  std::string Get(const std::string& key, std::int64_t now) const {
    auto it = entries_.find(key);
    return it == entries_.end() || now > it->second.expiry ? kGone : it->second.value;
  }
  // Removes from the earliest expiry on and stops at the first entry that is still valid. The
  // emptiness test comes first because Earliest needs at least one entry.
  std::uint64_t Clean(std::int64_t now) {
    std::uint64_t n = 0;
    while (!entries_.empty() && entries_.at(Earliest()).expiry < now) {
      Erase(Earliest());
      ++n;
    }
    return n;
  }
  // std::string compares its characters as unsigned bytes with a prefix first, so the map's own
  // order is already the key order the cache must show.
  Entries ByKey() const {
    Entries out;
    for (const auto& [key, item] : entries_) out.emplace_back(key, item.value, item.expiry);
    return out;
  }
  Entries ByExpiry() const {
    std::vector<std::tuple<std::int64_t, std::uint64_t, std::string>> order;
    for (const auto& [key, item] : entries_) order.emplace_back(item.expiry, item.stored, key);
    // Sorts by expiry, then by storing number. Those numbers are unique, so the key at the end of
    // the tuple never decides the order.
    std::sort(order.begin(), order.end());
    Entries out;
    for (const auto& [expiry, stored, key] : order) out.emplace_back(key, entries_.at(key).value, expiry);
    return out;
  }
  std::uint64_t Used() const { return used_; }

 private:
  struct Item {
    std::string value;
    std::int64_t expiry;
    // Breaks ties between entries that expire in the same second: the lower number was stored
    // earlier and is evicted first.
    std::uint64_t stored;
  };
  // A linear search, slow but plainly right. It must not be called on an empty map, since it reads
  // the entry it starts from.
  std::string Earliest() const {
    auto best = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (std::tie(it->second.expiry, it->second.stored) < std::tie(best->second.expiry, best->second.stored))
        best = it;
    return best->first;
  }
  void Erase(const std::string& key) {
    // The cost is taken off before the entry goes, because it depends on the stored value's size.
    // The key must exist; at throws otherwise.
    used_ -= NbxCache::CostOf(key.size(), entries_.at(key).value.size());
    entries_.erase(key);
  }
  std::uint64_t capacity_;
  std::uint64_t used_ = 0;
  std::uint64_t stored_ = 0;
  std::map<std::string, Item> entries_;
};

TEST_F(NbxCacheTest, RandomRunsAgreeWithTheModelAfterEveryStep) {
  for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    // Between 200 and 1399, so a run may hold just a few entries or many of them.
    const std::uint64_t capacity = 200 + random() % 1200;
    // The previous seed left the clock advanced; it must match the model's time, which starts
    // again at kStart.
    clock.SetNow(UnixSeconds(kStart));
    Make(capacity);
    Model model(capacity);
    std::int64_t now = kStart;
    auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
    for (int step = 0; step < 3000; ++step) {
      // Zero to three copies of one of five byte values, which makes 16 distinct keys. So few keys
      // make hits and replacements frequent, and the byte values probe the zero byte and the
      // signed and unsigned boundary.
      const std::string key(pick(4), static_cast<char>("\x00\x01\x7f\x80\xff"[pick(5)]));
      std::string value(pick(90), 'v');
      for (char& c : value) c = static_cast<char>(random());
      // Out of ten steps, on average four store, three read, two move the clock and one cleans.
      switch (pick(10)) {
        case 0:
        case 1:
        case 2:
        case 3: {
          const std::uint32_t ttl = pick(30);
          ASSERT_EQ(Put(key, value, ttl), 0);
          model.Put(key, value, now + ttl);
          break;
        }
        case 4:
        case 5:
        case 6:
          ASSERT_EQ(Get(key), model.Get(key, now)) << step;
          break;
        case 7:
        case 8: {
          // Steps of 0 to 5 seconds against times to live of 0 to 29, so some entries expire and
          // others are evicted before they do.
          const std::int64_t by = pick(6);
          Advance(by);
          now += by;
          break;
        }
        default:
          ASSERT_EQ(cache->CleanExpired(), model.Clean(now)) << step;
      }
      // The full contents are compared in both orders after each step, and an ASSERT ends the test
      // at the first difference, so the reported step is the one that went wrong.
      ASSERT_EQ(Flat(cache->InKeyOrder()), model.ByKey()) << step;
      ASSERT_EQ(Flat(cache->InExpiryOrder()), model.ByExpiry()) << step;
      const auto figures = cache->GetFigures();
      ASSERT_EQ(figures.used, model.Used()) << step;
      ASSERT_EQ(figures.count, model.ByKey().size()) << step;
    }
  }
}

// The clean task on the real scheduler service, asked to run with Trigger.
TEST_F(NbxCacheTest, TheCleanTaskRunsOnTheScheduler) {
  // Declared outside the inner block, so the schedule is gone before the services are stopped.
  RootServiceLocator root;
  root.Load();
  {
    Make(1000);
    ASSERT_EQ(Put("a", "1", 1), 0);
    ASSERT_EQ(Put("b", "2", 1), 0);
    ASSERT_EQ(Put("c", "3", 100), 0);
    tracer.Clear();
    qm_sdk::ScheduledTask schedule(root.Locator());
    // The ref_ptr returned by Create dies at the end of this statement, so the schedule has to
    // hold its own reference to the task.
    schedule.Start(CacheCleanTask::Create(&tracer, cache.get()).get(), 10000);
    auto scheduler = schedule.GetScheduler();
    // A safety net only: the triggered run traces at once.
    auto wait_for = [&](const std::string& line) {
      // Real time, not the fixture's manual clock, which stands still here. If the line never
      // comes the loop ends and the EXPECT fails, instead of the test hanging.
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!tracer.Has(line) && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
      EXPECT_TRUE(tracer.Has(line)) << line;
    };
    ASSERT_EQ(scheduler->Trigger(schedule.Scheduled().get()), 0);
    wait_for("No expired nbx objects were evicted from cache");
    // "a" and "b" expire at kStart + 1 and are now past it, "c" lasts until kStart + 100. The
    // clock moves only after the first run has traced; otherwise that run could already find the
    // two expired.
    Advance(2);
    ASSERT_EQ(scheduler->Trigger(schedule.Scheduled().get()), 0);
    wait_for("2 expired nbx objects were evicted from cache");
    EXPECT_EQ(LevelOf("2 expired nbx objects were evicted from cache"), 700);
    EXPECT_EQ(LevelOf("No expired nbx objects were evicted from cache"), 800);
    EXPECT_EQ(Keys(), std::vector<std::string>{"c"});
    // Ends the schedule while the tracer and the scheduler still exist, so no run can come later
    // and use them.
    schedule.Stop();
  }
  // The task held the last reference but one: the cache is gone with it.
  cache.reset();
  EXPECT_EQ(allocator.live, 0);
  yra::ref_ptr<yra::IServiceLocatorControl> stop;
  ASSERT_EQ(root.Locator()->QueryInterface(yra::IServiceLocatorControl::kIid, stop.put_void()), 0);
  stop->Stop();
}

// The engine schedules its clean even when it has no cache, so the task must accept a null one: it
// succeeds and traces nothing.
TEST_F(NbxCacheTest, ACleanTaskWithoutACacheDoesNothing) {
  auto task = CacheCleanTask::Create(&tracer, nullptr);
  EXPECT_EQ(task->Run(), 0);
  EXPECT_TRUE(tracer.Records().empty());
  void* out = nullptr;
  EXPECT_EQ(task->QueryInterface(yra::IThreadPoolTask::kIid, &out), 0);
  // Gives back the reference that the successful query took.
  task->Release();
}

// Many threads storing and reading while the clean runs: the figures stay
// consistent and nothing is lost (ThreadSanitizer runs this too).
TEST_F(NbxCacheTest, ThreadsShareTheCacheWithTheClean) {
  tracer.SetLevel(300);
  Make(20000);
  std::atomic<bool> stop{false};
  // Counted by the workers and checked once after they have joined, which keeps assertions out of
  // the threads.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Seeded with the thread number: the threads follow different sequences, and each has the
      // same one in every run.
      std::mt19937 random(t);
      for (int i = 0; i < 4000; ++i) {
        const std::string key = "k" + std::to_string(random() % 300);
        if (random() % 10 == 0) {
          if (Put(key, "value of " + key, random() % 3) != 0) ++mismatches;
        } else {
          const std::string got = Get(key);
          // A value is determined by its key, so whichever thread stored it, a hit must give
          // exactly this text. A miss is no error, since the entry may have expired or been
          // evicted in between.
          if (got != kGone && got != "value of " + key) ++mismatches;
        }
      }
    });
  }
  std::thread cleaner([&] {
    while (!stop) {
      cache->CleanExpired();
      // Ten rounds make one second, so entries with times to live of 0 to 2 keep expiring while
      // the workers run.
      clock.Advance(std::chrono::milliseconds(100));
    }
  });
  for (auto& t : threads) t.join();
  // Set after the workers have finished, so cleans overlap with their whole run.
  stop = true;
  cleaner.join();
  EXPECT_EQ(mismatches, 0);
  const auto figures = cache->GetFigures();
  std::uint64_t used = 0;
  for (const auto& c : cache->InKeyOrder()) used += NbxCache::CostOf(c.key.size(), c.value.size());
  EXPECT_EQ(figures.used, used);
  // Holds because no entry here is large on its own; the excess over capacity occurs just for a
  // single oversize entry.
  EXPECT_LE(figures.used, figures.capacity);
}

}  // namespace
}  // namespace zepsdk::testing
