/*
 * Checks the process-wide locks, handle tables and constant texts that the library sets up for
 * itself. The tests share those objects within one process, so order counts: the first expects
 * counters still at 0, and the second then inserts records that move them.
 */
#include <zepsdk/globals.h>

#include <locale>
#include <sstream>

#include <gtest/gtest.h>

#include <yra/to_string.h>

// Record types of other components, completed here only so the owning tables
// can be linked into this test.
namespace zepsdk {
class CheckResult {};
class Message {};
struct AsyncScanRecord {};
void DestroyTableRecord(CheckResult* r) noexcept { delete r; }
void DestroyTableRecord(Message* r) noexcept { delete r; }
void DestroyTableRecord(AsyncScanRecord* r) noexcept { delete r; }
}  // namespace zepsdk

namespace zepsdk {
namespace {

TEST(Globals, LocksAndTablesAreReadyAtLoad) {
  EXPECT_EQ(ApiLock().Snapshot().state, 0);
  EXPECT_FALSE(Engines().HasLiveEngine());
  EXPECT_THROW(Engines().Lookup(1), XInvalidHandle);
  EXPECT_EQ(ResultTable().Size(), 0u);
  // A counter holds the last handle given, so 0 means no record has been registered yet.
  EXPECT_EQ(ResultTable().Counter(), 0u);
  EXPECT_EQ(MessageTable().Counter(), 0u);
  EXPECT_EQ(AsyncScans().Counter(), 0u);
  EXPECT_EQ(EventTable().Counter(), 0u);
  for (qm_sdk::RwLock* lock : {&MessageTable().Lock(), &AsyncScans().Lock(), &EventTable().Lock()})
    EXPECT_EQ(lock->Snapshot().state, 0);
}

TEST(Globals, FirstHandlesStartAtOneAndTablesOwnTheirRecords) {
  MessageTable().Lock().LockWrite();
  EXPECT_EQ(MessageTable().Insert(new Message), 1u);
  MessageTable().Clear();
  MessageTable().Lock().Unlock();
  EXPECT_EQ(ResultTable().Insert(new CheckResult), 1u);  // left in: goes with the process
}

TEST(Globals, Texts) {
  EXPECT_EQ(ReputationFilteringComponentName(), "Reputation Filtering");
  const char* expected[] = {"componentid", "os",     "osold",  "lang",          "app",   "appname", "arch",
                            "sysarch",     "instrset", "target", "applicationid", "build", "generic", "updater"};
  const auto& names = UpdateParameterNames();
  // The loop runs to the library's own count, so expected must hold at least that many entries, in
  // the library's order; it has 14.
  for (std::size_t i = 0; i < kUpdateParameterCount; ++i)
    EXPECT_EQ(qm_sdk::ToUtf8(names[i]), expected[i]) << i;
}

TEST(Globals, ConstantsOfTheStorageLibrary) {
  EXPECT_EQ(ClassicCLocale().name(), "C");
  std::ostringstream out;
  out.imbue(ClassicCLocale());
  // A stream prints six significant digits by default, so 1234567.5 becomes 1.23457e+06, with the
  // decimal point of the imbued locale.
  out << 1234567.5;
  EXPECT_EQ(out.str(), "1.23457e+06");
  EXPECT_EQ(EmptyStorageValue().tag(), 0u);
}

}  // namespace
}  // namespace zepsdk
