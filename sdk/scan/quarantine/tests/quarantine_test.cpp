// The quarantine over a Scanner with a fake anti-spam check, a manual clock
// and a worker that the tests drive: files, limits, re-scans, cancels and
// waits, and the start-up clean-up.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <yra/exception.h>
#include <zepsdk/globals.h>
#include <zepsdk/held_file.h>
#include <zepsdk/quarantine.h>
#include <zepsdk/zep_codes.h>

#include "scanner_fakes.h"

namespace zepsdk::testing {
namespace {

using namespace std::chrono_literals;

// What the callback was given.
struct Delivery {
  std::uint64_t scanId;
  std::int32_t status;
  // Holds 0xFFFFFFFF when the callback's handle led to no result, which keeps that case apart from
  // an error of 0.
  std::uint32_t error;
};

// Collects deliveries under a mutex, because callbacks can come from a re-scan thread while the
// test thread reads. The store keeps a raw pointer to it through the handler, so it has to outlive
// the store.
class Recorder {
 public:
  static void Callback(std::uint64_t scanId, std::int32_t status, std::uint64_t result, void* user) {
    auto* self = static_cast<Recorder*>(user);
    std::uint32_t error = 0xFFFFFFFFu;
    {
      // The error is copied out while the result is being read, and the recorder's own mutex is
      // taken afterwards, so the two are not nested here.
      error = ResultTable().Read(result, [](const CheckResult* r) { return r != nullptr ? r->error : 0xFFFFFFFFu; });
    }
    std::lock_guard<std::mutex> lock(self->m);
    self->deliveries.push_back({scanId, status, error});
    self->cv.notify_all();
  }
  std::vector<Delivery> All() {
    std::lock_guard<std::mutex> lock(m);
    return deliveries;
  }
  AsyncHandler Handler() { return AsyncHandler{&Callback, this}; }

 private:
  std::mutex m;
  std::condition_variable cv;
  std::vector<Delivery> deliveries;
};

class QuarantineTest : public ScannerTest {
 protected:
  void SetUp() override {
    ScannerTest::SetUp();
    work = temp / "work";
    data.envelope.mailFrom = "<s@x.example>";
    data.envelope.recipients = {"r@x.example"};
    // The digest has to follow each change of the content, since reading a held file back compares
    // the two.
    data.md5 = ContentMD5Hex(data.content);
    Make(false, false);
  }
  void TearDown() override {
    // The store works on the base fixture's scanner and clock, so it is destroyed before the base
    // takes them down.
    store.reset();
    ScannerTest::TearDown();
  }
  void Open(std::uint32_t ttlMinutes = 40, std::uint32_t sizeMiB = 100) {
    Quarantine::Settings settings;
    settings.messageTtlMinutes = ttlMinutes;
    settings.storageSizeMiB = sizeMiB;
    settings.clock = &clock;
    settings.workerPeriod = 24h;  // the tests run the passes themselves
    store = std::make_unique<Quarantine>(root.Locator(), *scanner, work.string(), settings);
  }
  // A held scan whose first delivery is over.
  void HoldDelivered(std::uint64_t id) {
    ASSERT_TRUE(store->Hold(id, data, recorder.Handler()));
    store->Delivered(id);
  }
  // Computed from the current `data`, so it matches a held file just as long as `data` is
  // unchanged since the hold.
  std::uint64_t FileSize() { return HeldFileHeader(data).size() + data.content.size(); }
  static std::uint32_t ModeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  // The table hands out its counter plus one, so setting the counter to id - 1 yields the wanted
  // id: for 7 the counter becomes 6 and Insert returns 7. Both steps share one write lock, so no
  // other insert can take the id between them.
  static void Register(std::uint64_t id) {
    AsyncScanTable& table = AsyncScans();
    table.Lock().LockWrite();
    table.SetCounter(id - 1);
    EXPECT_EQ(table.Insert(new AsyncScanRecord{}), id);
    table.Lock().Unlock();
  }
  static bool Registered(std::uint64_t id) {
    AsyncScanTable& table = AsyncScans();
    table.Lock().LockRead();
    // The record is compared with null and not used further, so nothing depends on it once the
    // lock is released.
    const bool found = table.Find(id) != nullptr;
    table.Lock().Unlock();
    return found;
  }

  fs::path work;
  Recorder recorder;
  std::unique_ptr<Quarantine> store;
};

TEST_F(QuarantineTest, AHeldMessageIsAPrivateFileUntilItsRescanDeliversTheFinalVerdict) {
  Open();
  // Hold() does not need a table entry; this one is made so that the end of the test can see the
  // final delivery remove it.
  Register(7);
  HoldDelivered(7);
  const fs::path file = store->FilePath(7);
  EXPECT_EQ(file, work / "quarantine" / "zep-rf-0000000007.msg");
  EXPECT_EQ(ReadWholeFile(file), HeldFileHeader(data) + data.content);
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(work / "quarantine"), 0700u);
  EXPECT_EQ(store->Usage(), FileSize());
  EXPECT_EQ(CountLines("Reputation Filtering: stored file: '" + file.string() + "' of size " +
                       std::to_string(FileSize()) + " B; storage usage is now 0 KB"),
            1);

  // Not before the hold time is over.
  clock.Advance(40min - 1s);
  store->RescanExpired();
  EXPECT_TRUE(recorder.All().empty());
  // Changed after the hold, so a spam delivery can come from nothing but a new check of the stored
  // message.
  antispam.status = kStatusSpam;
  clock.Advance(1s);
  store->RescanExpired();
  ASSERT_EQ(recorder.All().size(), 1u);
  EXPECT_EQ(recorder.All()[0].scanId, 7u);
  EXPECT_EQ(recorder.All()[0].status, static_cast<std::int32_t>(kStatusSpam));
  EXPECT_EQ(CountLines("Reputation Filtering: rescanning message for Async scan #7, md5=" + data.md5), 1);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(store->Count(), 0u);
  EXPECT_EQ(store->Usage(), 0u);
  EXPECT_FALSE(Registered(7));
}

TEST_F(QuarantineTest, ARescanWaitsForTheFirstDelivery) {
  Open(1);
  // Hold() is called directly, leaving the first delivery open. The entry is a minute overdue at
  // the first pass and is still passed over; once Delivered() is called, the next pass takes it
  // with no further clock step.
  ASSERT_TRUE(store->Hold(3, data, recorder.Handler()));
  clock.Advance(2min);
  store->RescanExpired();
  EXPECT_TRUE(recorder.All().empty());
  store->Delivered(3);
  store->RescanExpired();
  EXPECT_EQ(recorder.All().size(), 1u);
}

TEST_F(QuarantineTest, TheSizeLimitAllowsEqualityAndIsCountedInSixtyFourBits) {
  Open(40, 1);
  // A message whose file is exactly one MiB.
  data.content = std::string(data.content.view()) + std::string(1048576 - FileSize(), 'x');
  // The digest text has a fixed length, so a new digest leaves the header size alone and the file
  // stays at 1048576 bytes.
  data.md5 = ContentMD5Hex(data.content);
  ASSERT_EQ(FileSize(), 1048576u);
  EXPECT_TRUE(store->Hold(1, data, recorder.Handler()));
  // Frees the room, so that the next hold is refused for its own 1048577 bytes and not because the
  // first file still fills the store.
  store->Cancel(1);
  data.content = std::string(data.content.view()) + 'y';
  data.md5 = ContentMD5Hex(data.content);
  EXPECT_FALSE(store->Hold(2, data, recorder.Handler()));
  EXPECT_EQ(CountLines("Reputation Filtering: storage size limit reached (1 MB) when trying to save file of size " +
                       std::to_string(FileSize()) + " B"),
            1);
  EXPECT_FALSE(fs::exists(store->FilePath(2)));

  // 4096 MiB and a TTL whose seconds pass 2^32: neither wraps.
  store.reset();
  // In 32 bits, 71582789 minutes would wrap from 4294967340 seconds to 44, and 4096 MiB would wrap
  // to 0 bytes. The hold below would then be refused, or the message would be re-scanned within
  // the day.
  Open(71582789, 4096);
  HoldDelivered(3);
  clock.Advance(24h);
  store->RescanExpired();
  EXPECT_TRUE(store->Holds(3));
  EXPECT_TRUE(recorder.All().empty());
}

TEST_F(QuarantineTest, AnUnreadableOrChangedFileIsDeliveredAsAnErrorAndTheWorkGoesOn) {
  Open();
  HoldDelivered(1);
  HoldDelivered(2);
  HoldDelivered(3);
  {
    // The same size, one byte of the body changed: only the digest tells.
    std::fstream edit(store->FilePath(1), std::ios::in | std::ios::out | std::ios::binary);
    edit.seekg(-1, std::ios::end);
    const char last = static_cast<char>(edit.get());
    // Reading moved the position past the last byte, so it is set back; a file stream also needs a
    // seek between a read and a write.
    edit.seekp(-1, std::ios::end);
    edit.put(last == 'e' ? 'f' : 'e');
  }
  fs::remove(store->FilePath(2));
  clock.Advance(41min);
  store->RescanExpired();
  const std::vector<Delivery> all = recorder.All();
  // Three deliveries show that a failed re-scan does not end the pass: the intact third message
  // still gets its verdict, in the order the scans were held.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].status, static_cast<std::int32_t>(kStatusError));
  EXPECT_EQ(all[0].error, static_cast<std::uint32_t>(ZEP_E_IO));
  EXPECT_EQ(all[1].status, static_cast<std::int32_t>(kStatusError));
  EXPECT_EQ(all[1].error, static_cast<std::uint32_t>(ZEP_E_IO));
  EXPECT_EQ(all[2].status, static_cast<std::int32_t>(kStatusNotSpam));
  EXPECT_EQ(CountLines("Reputation Filtering: error rechecking message from Async scan #1: "), 1);
  bool md5Line = false;
  for (const std::string& line : sink.Lines())
    md5Line = md5Line || line.find("resulting body md5 does not match, file is corrupted") != std::string::npos;
  EXPECT_TRUE(md5Line);
  EXPECT_EQ(store->Count(), 0u);
  // A corrupt file is removed like any other once its error is delivered, so it is not tried
  // again.
  EXPECT_FALSE(fs::exists(store->FilePath(1)));
}

// A held file is read only at the size the store wrote: one grown since (a
// sparse terabyte here) or cut is an error before any of it is taken.
TEST_F(QuarantineTest, AHeldFileOfAnotherSizeIsAnErrorAndIsNeverTaken) {
  Open();
  HoldDelivered(1);
  HoldDelivered(2);
  HoldDelivered(3);
  fs::resize_file(store->FilePath(1), 1ull << 40);
  // One byte short is enough: the size has to match exactly, in both directions.
  fs::resize_file(store->FilePath(2), FileSize() - 1);
  clock.Advance(41min);
  store->RescanExpired();
  const std::vector<Delivery> all = recorder.All();
  ASSERT_EQ(all.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].status, static_cast<std::int32_t>(kStatusError));
    EXPECT_EQ(all[i].error, static_cast<std::uint32_t>(ZEP_E_IO));
  }
  EXPECT_EQ(all[2].status, static_cast<std::int32_t>(kStatusNotSpam));
  for (const int id : {1, 2}) {
    int said = 0;
    for (const std::string& line : sink.Lines())
      if (line.find("error rechecking message from Async scan #" + std::to_string(id) + ": ") != std::string::npos &&
          line.find("error reading file: '" + store->FilePath(id) + "'") != std::string::npos)
        ++said;
    EXPECT_EQ(said, 1) << id;
  }
  EXPECT_EQ(store->Count(), 0u);
}

TEST_F(QuarantineTest, CancelDropsAHeldScanButWaitsForOneBeingRescanned) {
  Open();
  HoldDelivered(1);
  store->Cancel(1);
  EXPECT_FALSE(fs::exists(store->FilePath(1)));
  EXPECT_EQ(store->Usage(), 0u);

  HoldDelivered(2);
  Gate gate;
  antispam.during = [&] { gate.Wait(); };
  clock.Advance(41min);
  std::thread worker([&] { store->RescanExpired(); });
  // Waits until the anti-spam check has begun. The gate holds it there, so scan 2 is in the middle
  // of its re-scan when the cancel thread starts.
  antispam.calls.WaitFor(1);
  std::thread canceller([&] { store->Cancel(2); });
  gate.Open();
  canceller.join();
  // The cancel came back only after the re-scan's delivery.
  EXPECT_EQ(recorder.All().size(), 1u);
  worker.join();
  EXPECT_TRUE(recorder.All().size() == 1u);
}

TEST_F(QuarantineTest, EveryWaiterWakesWhenItsEntryLeavesHoweverItLeaves) {
  Open();
  Register(1);
  Register(2);
  HoldDelivered(1);
  HoldDelivered(2);
  std::vector<std::thread> waiters;
  // Nothing makes these threads reach Wait() before the cancel below, so Wait() must also return
  // for an id that has already left; otherwise the join would hang.
  for (int i = 0; i < 2; ++i) waiters.emplace_back([&] { store->Wait(1); });
  std::thread all([&] { store->WaitAll(); });
  store->Cancel(1);
  for (std::thread& w : waiters) w.join();
  clock.Advance(41min);
  // Scan 2 leaves by its re-scan where scan 1 left by a cancel, and WaitAll() needs both gone
  // before it returns.
  store->RescanExpired();
  all.join();
  EXPECT_EQ(store->Count(), 0u);
  EXPECT_FALSE(Registered(1));
  EXPECT_FALSE(Registered(2));
}

TEST_F(QuarantineTest, CancelAllRemovesTheFilesAndDropAllKeepsThem) {
  Open();
  for (bool keepFiles : {false, true}) {
    SCOPED_TRACE(keepFiles);
    // The ids are reused in the second round, which works because the first round must have taken
    // them out of the table.
    Register(5);
    Register(6);
    HoldDelivered(5);
    HoldDelivered(6);
    if (keepFiles)
      store->DropAll();
    else
      store->CancelAll();
    EXPECT_EQ(store->Count(), 0u);
    EXPECT_FALSE(Registered(5));
    EXPECT_FALSE(Registered(6));
    EXPECT_EQ(fs::exists(store->FilePath(5)), keepFiles);
    // Neither way of emptying the store reports to the callback.
    EXPECT_TRUE(recorder.All().empty());
    // Clears what DropAll() left behind; after CancelAll() the file is already gone, and removing
    // a missing path is not an error.
    fs::remove(store->FilePath(5));
    fs::remove(store->FilePath(6));
  }
}

// A held file that cannot be removed (something else took its name) is
// traced; its entry goes all the same and the usage keeps counting it.
TEST_F(QuarantineTest, AHeldFileThatCannotBeRemovedIsTracedAndKeepsCounting) {
  Open();
  HoldDelivered(1);
  HoldDelivered(2);
  for (const std::uint64_t id : {1u, 2u}) {
    fs::remove(store->FilePath(id));
    // The folder is given a child because an empty folder could itself be removed by the same
    // call, and the removal would then succeed.
    fs::create_directories(fs::path(store->FilePath(id)) / "in-the-way");
  }
  store->Cancel(1);
  EXPECT_FALSE(store->Holds(1));
  clock.Advance(41min);
  // Scan 1 meets the blocked removal through Cancel() and scan 2 through a re-scan, which also
  // fails to read the folder and so delivers an error.
  store->RescanExpired();
  EXPECT_FALSE(store->Holds(2));
  ASSERT_EQ(recorder.All().size(), 1u);
  EXPECT_EQ(recorder.All()[0].status, static_cast<std::int32_t>(kStatusError));
  EXPECT_EQ(store->Count(), 0u);
  // The bytes of both files stay counted although no entry is left, so usage can be above zero
  // while the count is zero.
  EXPECT_EQ(store->Usage(), 2 * FileSize());
  const std::vector<std::string> errors = sink.At(yra::kTraceError);
  for (const std::uint64_t id : {1u, 2u}) {
    const std::string prefix = "Reputation Filtering: error removing quarantined file '" + store->FilePath(id) + "': ";
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }),
              1)
        << prefix;
  }
}

// The store cannot be built where its folder cannot be made: the failure
// is traced and passed on, and no worker is left running.
TEST_F(QuarantineTest, AStorageFolderThatCannotBeMadeFailsTheConstruction) {
  fs::create_directories(work);
  std::ofstream(work / "quarantine") << "a file in the way";
  EXPECT_THROW(Open(), yra::CheckResultFailedException);
  // The constructor threw before the assignment in Open(), so the pointer is still empty.
  EXPECT_EQ(store, nullptr);
  EXPECT_EQ(CountLines("Reputation Filtering: Error reading storage directory '" + (work / "quarantine").string() +
                       "': "),
            1);
  // Under a working folder that is a file, the same.
  fs::remove(work / "quarantine");
  fs::remove(work);
  std::ofstream(work) << "a file in the way";
  EXPECT_THROW(Open(), yra::CheckResultFailedException);
  // The shorter prefix matches both attempts, so the expected count is the earlier line plus the
  // new one.
  EXPECT_EQ(CountLines("Reputation Filtering: Error reading storage directory '"), 2);
}

// A pass that fails outside any re-scan (here: the clock cannot be read) is
// traced, and the worker goes on with the next pass.
TEST_F(QuarantineTest, TheWorkerTracesAFailedPassAndGoesOn) {
  class FailingClock final : public platform::Clock {
   public:
    explicit FailingClock(const platform::Clock& base) : base_(base) {}
    platform::FileTime Now() const override {
      if (fail) throw std::runtime_error("the clock cannot be read");
      return base_.Now();
    }
    platform::SteadyClock::time_point Steady() const override { return base_.Steady(); }
    // Atomic because the test thread sets it while the store's worker reads the clock.
    std::atomic<bool> fail{false};

   private:
    const platform::Clock& base_;
  } failing(clock);
  // The store goes before the clock it reads, whatever happens below.
  struct StoreFirst {
    // Declared after `failing`, so it is destroyed first, also on an early return. TearDown()
    // would be too late, as the clock is a local of this test.
    std::unique_ptr<Quarantine>& store;
    ~StoreFirst() { store.reset(); }
  } storeFirst{store};
  Quarantine::Settings settings;
  settings.clock = &failing;
  settings.workerPeriod = 24h;
  store = std::make_unique<Quarantine>(root.Locator(), *scanner, work.string(), settings);
  HoldDelivered(9);
  // Switched on after the hold, so that the hold itself runs with a working clock and the failure
  // falls in the worker's pass.
  failing.fail = true;
  store->Kick();
  // The failed pass must be seen before the clock is mended; otherwise the worker might wake late
  // and find nothing wrong.
  sink.WaitFor("Error in Reputation Filtering thread: ");
  EXPECT_EQ(CountLines("Error in Reputation Filtering thread: "), 1);
  EXPECT_TRUE(store->Holds(9));
  failing.fail = false;
  clock.Advance(41min);
  store->Kick();
  // Polls with a time limit instead of calling Wait(9), so a worker that died on the exception
  // fails the test rather than hanging it.
  const auto giveUp = std::chrono::steady_clock::now() + kSafetyNet;
  while (store->Holds(9) && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  EXPECT_FALSE(store->Holds(9));
  EXPECT_EQ(recorder.All().size(), 1u);
}

TEST_F(QuarantineTest, AFileThatCannotBeWrittenFailsTheHoldAndTakesNoRoom) {
  Open();
  // The folder goes after the store has opened, so the write fails inside Hold(). That throws,
  // unlike the size limit, which makes Hold() return false.
  fs::remove_all(work / "quarantine");
  try {
    store->Hold(4, data, recorder.Handler());
    ADD_FAILURE() << "held";
  } catch (const yra::ResultCodeException& e) {
    EXPECT_EQ(e.GetResult(), kQuarantineIoError);
  }
  // A failed write must leave neither an entry nor counted bytes, or repeated failures would use
  // up the limit.
  EXPECT_EQ(store->Usage(), 0u);
  EXPECT_EQ(store->Count(), 0u);
}

TEST_F(QuarantineTest, AStartUpRemovesOnlyFilesOfTheStoresOwnNames) {
  const fs::path folder = work / "quarantine";
  fs::create_directories(folder);
  // A leftover temporary file is cleaned up too, since its name has the same prefix and ending.
  const char* removed[] = {"zep-rf-0000000001.msg", "zep-rf-x.msg", "zep-rf-0000000009-2.tmp.msg"};
  const char* kept[] = {"zep-rf-.msg", "ZEP-RF-1.msg", "zep-rf-1.MSG", "notes.txt"};
  for (const char* name : removed) std::ofstream(folder / name) << "x";
  for (const char* name : kept) std::ofstream(folder / name) << "x";
  // The files have to be in place by now, because the clean-up is part of opening the store.
  Open();
  for (const char* name : removed) {
    EXPECT_FALSE(fs::exists(folder / name)) << name;
    EXPECT_EQ(CountLines("Removed old quarantined file: '" + (folder / name).string() + "'"), 1) << name;
  }
  for (const char* name : kept) EXPECT_TRUE(fs::exists(folder / name)) << name;
}

TEST_F(QuarantineTest, TheWorkerRescansOnItsOwnWhenWoken) {
  Quarantine::Settings settings;
  settings.clock = &clock;
  settings.workerPeriod = 24h;
  store = std::make_unique<Quarantine>(root.Locator(), *scanner, work.string(), settings);
  HoldDelivered(8);
  clock.Advance(41min);
  store->Kick();
  // Returns once the worker has finished with the entry. Reading the recorder straight afterwards
  // relies on the delivery coming before the entry leaves.
  store->Wait(8);
  EXPECT_EQ(recorder.All().size(), 1u);
}

}  // namespace
}  // namespace zepsdk::testing
