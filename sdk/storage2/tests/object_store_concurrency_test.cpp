// Several threads share one store: every operation runs under the store's
// critical section, so the tree underneath sees one caller at a time.
#include <storage/object_store.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "store_fixture.h"

namespace {

using namespace storage_test;
using storage::ObjectRef;

TEST_F(XmlFixture, ConcurrentStoresLoadsAndEnumerations) {
  yra::ref_ptr<storage::IObjectStoreFactory> factory;
  ASSERT_EQ(storage::CreateObjectStoreFactory(&locator, storage::kIidObjectStoreFactory, factory.put_void()), 0);
  auto root = NewDocument();
  yra::ref_ptr<storage::IObjectStore> store;
  ASSERT_EQ(factory->Create(root.get(), store.put()), 0);

  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the counters need no lock, and they are read only
  // after the joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // The name is "t", a letter for the thread and a letter for i % 5: thread 1 in round 7
        // uses "tbc". No two threads share a name, and each name is rewritten in 8 of the 40
        // rounds.
        const std::u16string name = u"t" + std::u16string(1, static_cast<char16_t>(u'a' + t)) +
                                    std::u16string(1, static_cast<char16_t>(u'a' + i % 5));
        Simple simple{static_cast<std::uint32_t>(t * 1000 + i)};
        ObjectRef ref{&simple, &kSimpleMeta, nullptr};
        if (store->Store(name.data(), static_cast<std::uint32_t>(name.size()), &ref) != 0) ++failures[t];
        Simple back;
        ObjectRef in{&back, &kSimpleMeta, nullptr};
        if (store->Load(name.data(), static_cast<std::uint32_t>(name.size()), &in) != 0) ++failures[t];
        // The value carries its writer: thread 2 in round 7 stores 2007, and 2007 / 1000 gives 2
        // back.
        if (back.a / 1000 != static_cast<std::uint32_t>(t)) ++failures[t];
        if (store->Contains(name.data(), static_cast<std::uint32_t>(name.size())) != 0) ++failures[t];
        yra::ref_ptr<storage::IObjectStoreEnumerator> e;
        if (store->Enumerate(e.put()) != 0) {
          ++failures[t];
          continue;
        }
        // Other threads may replace children during this walk, so only the success of GetName is
        // checked, not which names appear.
        while (e->MoveNext() == 0) {
          yra::string16_t seen;
          if (e->GetName(&seen) != 0) ++failures[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
  std::uint32_t count = 0;
  ASSERT_EQ(root->GetNodesCount(&count), 0);
  // Repeated stores replace their child, so 4 threads with 5 names each leave 20 nodes.
  EXPECT_EQ(count, static_cast<std::uint32_t>(kThreads * 5));
  store.reset();
  factory.reset();
  root.reset();
}

}  // namespace
