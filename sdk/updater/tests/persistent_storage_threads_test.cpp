// The persistent update storage shared by threads, as the update library's
// tasks share it when a date query runs beside an update: nodes are found,
// made, removed, written, read and released from several threads at once,
// and the file always reads back with each value once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <storage/object_factory.h>
#include <updater/persistent_storage.h>

#include "storage_file_problem.h"
#include "updater_fixture.h"

namespace {

namespace fs = std::filesystem;
using updater::PersistentStorage;
using updater_test::FakeLocator;

yra::StorageValue Int32(std::int32_t n) {
  yra::StorageValue value;
  value.Set<yra::StorageValue::kInt32>(n);
  return value;
}

// The int32 value `name` of `node`, or -1 when it cannot be read as one.
std::int32_t ReadInt32(yra::IStorage* node, const char* name) {
  yra::StorageValue value;
  value.Emplace<yra::StorageValue::kInt32>();
  if (yra::Failed(node->GetValue(name, &value, nullptr))) return -1;
  const std::int32_t* n = value.Get<yra::StorageValue::kInt32>();
  return n != nullptr ? *n : -1;
}

std::string NodeName(yra::IStorage* node) {
  char name[64] = {};
  std::uint32_t size = sizeof name;
  return yra::Failed(node->GetName(name, &size)) ? std::string("?") : std::string(name);
}

class PersistentStorageThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = updater_test::MakeTempFolder("persistent_threads_");
    path_ = updater::MakePersistentStoragePath(dir_.string());
    ASSERT_EQ(storage::RegisterStorageServices(&locator_), 0);
  }
  void TearDown() override {
    storage::UnregisterStorageServices(&locator_);
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::string path_;
  FakeLocator locator_;
};

// Every thread, in every round: finds the shared node by name and by index,
// adds a value of the round's name that all threads add at once, writes
// and reads a value they all share, replaces a node of its own (a node of
// a node of a node), now and then writes the file, and releases every node
// it got. Each thread made its own node in its first round, beside the
// others.
TEST_F(PersistentStorageThreads, NodesSharedByThreadsLeaveEachValueOnce) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 1000;
  constexpr int kFlushEvery = 100;
  {
    auto storage = PersistentStorage::Create(&locator_, path_);
    {
      yra::ref_ptr<yra::IStorage> state;
      ASSERT_EQ(storage->CreateNode("refresh", state.put()), 0);
    }
    std::mutex m;
    std::condition_variable cv;
    int ready = 0;
    std::atomic<int> failures{0};
    std::vector<std::string> firstFailure(kThreads);
    const auto work = [&](int self) {
      {
        std::unique_lock<std::mutex> lock(m);
        ++ready;
        cv.notify_all();
        cv.wait(lock, [&] { return ready == kThreads; });
      }
      const std::string own = "worker" + std::to_string(self);
      const auto check = [&](bool ok, const std::string& what) {
        if (ok) return true;
        ++failures;
        if (firstFailure[self].empty()) firstFailure[self] = what;
        return false;
      };
      for (int round = 0; round < kRounds; ++round) {
        const std::string at = " in round " + std::to_string(round);
        yra::ref_ptr<yra::IStorage> state, first, worker, deep, scratch;
        if (!check(storage->GetNode("refresh", state.put()) == 0 && state, "GetNode(refresh)" + at)) return;
        if (!check(storage->GetNode(0u, first.put()) == 0 && first && NodeName(first.get()) == "refresh",
                   "GetNode(0)" + at))
          return;
        const yra::StorageValue roundValue = Int32(round);
        const std::string added = "r" + std::to_string(round);
        check(state->SetValue(added.c_str(), &roundValue, nullptr) == 0, "SetValue(" + added + ")" + at);
        const yra::StorageValue mine = Int32(self * kRounds + round);
        check(first->SetValue("shared", &mine, nullptr) == 0, "SetValue(shared)" + at);
        const std::int32_t shared = ReadInt32(state.get(), "shared");
        check(shared >= 0 && shared < kThreads * kRounds, "GetValue(shared) read " + std::to_string(shared) + at);
        if (round == 0) {
          if (!check(state->CreateNode(own.c_str(), worker.put()) == 0 && worker, "CreateNode(" + own + ")")) return;
          if (!check(worker->CreateNode("deep", deep.put()) == 0 && deep, "CreateNode(deep)")) return;
        } else {
          if (!check(state->GetNode(own.c_str(), worker.put()) == 0 && worker, "GetNode(" + own + ")" + at)) return;
          if (!check(worker->GetNode(0u, deep.put()) == 0 && deep && NodeName(deep.get()) == "deep",
                     "GetNode(0) of " + own + at))
            return;
          check(deep->RemoveNode("scratch") == 0, "RemoveNode(scratch)" + at);
        }
        if (!check(deep->CreateNode("scratch", scratch.put()) == 0 && scratch, "CreateNode(scratch)" + at)) return;
        check(scratch->SetValue("round", &roundValue, nullptr) == 0, "SetValue(round)" + at);
        check(worker->SetValue("round", &roundValue, nullptr) == 0, "SetValue(round) of " + own + at);
        if (round % kFlushEvery == self % kFlushEvery) check(storage->Flush() == 0, "Flush" + at);
      }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(firstFailure[t], "") << "thread " << t;
    EXPECT_EQ(storage->Flush(), 0);
  }
  ASSERT_EQ(updater_test::StorageFileProblem(updater_test::ReadFile(path_)), "");

  // Read back: one node of each, each value once and as last written.
  auto storage = PersistentStorage::Create(&locator_, path_);
  std::uint32_t count = 0;
  ASSERT_EQ(storage->GetNodesCount(&count), 0);
  EXPECT_EQ(count, 1u);
  yra::ref_ptr<yra::IStorage> state;
  ASSERT_EQ(storage->GetNode("refresh", state.put()), 0);
  ASSERT_EQ(state->GetValuesCount(&count), 0);
  EXPECT_EQ(count, static_cast<std::uint32_t>(kRounds + 1)) << "r0..r" << kRounds - 1 << " and shared";
  for (int round = 0; round < kRounds; ++round)
    EXPECT_EQ(ReadInt32(state.get(), ("r" + std::to_string(round)).c_str()), round);
  EXPECT_GE(ReadInt32(state.get(), "shared"), 0);
  ASSERT_EQ(state->GetNodesCount(&count), 0);
  EXPECT_EQ(count, static_cast<std::uint32_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) {
    const std::string own = "worker" + std::to_string(t);
    yra::ref_ptr<yra::IStorage> worker, deep, scratch;
    ASSERT_EQ(state->GetNode(own.c_str(), worker.put()), 0) << own;
    EXPECT_EQ(ReadInt32(worker.get(), "round"), kRounds - 1) << own;
    ASSERT_EQ(worker->GetNodesCount(&count), 0);
    EXPECT_EQ(count, 1u) << own;
    ASSERT_EQ(worker->GetNode("deep", deep.put()), 0) << own;
    ASSERT_EQ(deep->GetNodesCount(&count), 0);
    EXPECT_EQ(count, 1u) << own << "/deep";
    ASSERT_EQ(deep->GetNode("scratch", scratch.put()), 0) << own;
    EXPECT_EQ(ReadInt32(scratch.get(), "round"), kRounds - 1) << own;
  }
}

// A converter runs inside the storage's call, and may call the storage
// again on the same thread: it must not wait for itself.
class ReadingConverter final : public yra::ValueTextConverter {
 public:
  explicit ReadingConverter(yra::IStorage* storage) : storage_(storage) {}
  yra::result_t ToText(const yra::StorageValue* value, char* buffer, std::uint32_t* size) override {
    yra::ref_ptr<yra::IStorage> state;
    if (storage_->GetNode("refresh", state.put()) == 0) seen = ReadInt32(state.get(), "seen");
    const std::int32_t* n = value->Get<yra::StorageValue::kInt32>();
    const std::string text = std::to_string(n != nullptr ? *n : -1);
    if (*size < text.size() + 1) {
      *size = static_cast<std::uint32_t>(text.size() + 1);
      return yra::kBufferTooSmall;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *size = static_cast<std::uint32_t>(text.size());
    return yra::kOk;
  }
  yra::result_t FromText(const char*, std::uint32_t, yra::StorageValue*) override { return yra::kNotImplemented; }

  std::int32_t seen = -1;

 private:
  yra::IStorage* storage_;
};

// Where the storage's lock could fail its users: a converter that calls the
// storage back from inside a call, and nodes still held, and used by
// several threads, after the storage object itself was released (the file
// is then written when the last node goes).
TEST_F(PersistentStorageThreads, CallsFromAConverterAndNodesThatOutliveTheStorage) {
  yra::ref_ptr<yra::IStorage> state, child;
  {
    auto storage = PersistentStorage::Create(&locator_, path_);
    ASSERT_EQ(storage->CreateNode("refresh", state.put()), 0);
    ASSERT_EQ(state->CreateNode("child", child.put()), 0);
    const yra::StorageValue seen = Int32(7);
    ASSERT_EQ(state->SetValue("seen", &seen, nullptr), 0);

    // On a thread of its own, so that a call that waits for itself fails
    // the test instead of hanging it.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    yra::result_t written = yra::kUnexpected;
    ReadingConverter converter(storage.get());
    std::thread caller([&] {
      const yra::StorageValue value = Int32(42);
      written = state->SetValue("converted", &value, &converter);
      std::lock_guard<std::mutex> lock(m);
      done = true;
      cv.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(m);
      if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
        ADD_FAILURE() << "a converter calling the storage back waited for itself";
        std::_Exit(1);
      }
    }
    caller.join();
    EXPECT_EQ(written, 0);
    EXPECT_EQ(converter.seen, 7) << "the converter read the storage from inside the call";
  }

  // The storage object is gone; its nodes still share one lock.
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const yra::StorageValue value = Int32(round);
        const std::string name = "late" + std::to_string(round);
        yra::ref_ptr<yra::IStorage> again;
        if (state->SetValue(name.c_str(), &value, nullptr) != 0) ++failures;
        if (state->GetNode("child", again.put()) != 0 || !again) ++failures;
        else if (again->SetValue(("t" + std::to_string(t)).c_str(), &value, nullptr) != 0) ++failures;
        if (ReadInt32(child.get(), ("t" + std::to_string(t)).c_str()) != round) ++failures;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  child.reset();
  state.reset();

  ASSERT_EQ(updater_test::StorageFileProblem(updater_test::ReadFile(path_)), "");
  auto storage = PersistentStorage::Create(&locator_, path_);
  yra::ref_ptr<yra::IStorage> read, readChild;
  ASSERT_EQ(storage->GetNode("refresh", read.put()), 0);
  EXPECT_EQ(ReadInt32(read.get(), "converted"), 42);
  EXPECT_EQ(ReadInt32(read.get(), "late0"), 0);
  EXPECT_EQ(ReadInt32(read.get(), ("late" + std::to_string(kRounds - 1)).c_str()), kRounds - 1);
  ASSERT_EQ(read->GetNode("child", readChild.put()), 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(ReadInt32(readChild.get(), ("t" + std::to_string(t)).c_str()), kRounds - 1);
}

}  // namespace
