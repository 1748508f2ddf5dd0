#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <yra/exception.h>
#include <yra/trace_stream.h>
#include <zepsdk/engine_export.h>
#include <zep_testing/process_view.h>

#include "exports_env.h"

namespace zepsdk {
namespace {

using testing::ExportsTest;
using testing::HasLine;
namespace fs = std::filesystem;

TEST_F(ExportsTest, CreateChecksItsArgumentsFirst) {
  // A value no creation gives, to show below that a refused call leaves the caller's handle
  // unwritten.
  std::uint64_t h = 77;
  EXPECT_EQ(ZEP_CreateEngine(nullptr, 1, working.c_str(), updates.c_str()), ZEP_E_BAD_PARAMETER);
  // The second argument is the API version, as the creation's trace line names it; 1 is accepted
  // and 2 is not.
  EXPECT_EQ(ZEP_CreateEngine(&h, 2, working.c_str(), updates.c_str()), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_CreateEngine(&h, 1, nullptr, updates.c_str()), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_CreateEngine(&h, 1, "", updates.c_str()), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_CreateEngine(&h, 1, working.c_str(), ""), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_CreateEngine(&h, 1, working.c_str(), nullptr), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(h, 77u);
  EXPECT_FALSE(Engines().HasLiveEngine());
}

TEST_F(ExportsTest, OnlyOneEngineAndHandleOneAgainAfterDestroy) {
  Create();
  EXPECT_EQ(handle, 1u);
  std::uint64_t second = 0;
  EXPECT_EQ(ZEP_CreateEngine(&second, 1, working.c_str(), updates.c_str()), ZEP_E_ALREADY_INITIALIZED);
  // The refused creation writes no handle, so the caller can't mistake it for a second engine.
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(ZEP_IsOptionEnabled(handle, ZEP_OPTION_ANTI_SPAM), ZEP_S_TRUE);  // the first still works
  EXPECT_TRUE(HasLine(Lines(), "API CALL: ZEP_IsOptionEnabled, option=ANTI_SPAM(14)"));

  EXPECT_EQ(ZEP_DestroyEngine(handle), ZEP_S_OK);
  // The handle names nothing after the first destruction, so repeating the call is an error code
  // and not a second shutdown.
  EXPECT_EQ(ZEP_DestroyEngine(handle), ZEP_E_BAD_PARAMETER);
  handle = 0;
  Create();
  EXPECT_EQ(handle, 1u);
}

TEST_F(ExportsTest, CreateReadsTheLogConfigurationAndTracesItsCall) {
  const fs::path logs = dir / "logs";
  const fs::path conf = dir / "zeplog.conf";
  fs::create_directories(logs);
  // The stream is a temporary that closes at the end of the statement, so the whole file is on
  // disk before the engine reads it.
  std::ofstream(conf) << "<?xml version=\"1.0\"?>\n<LOGGING>\n  <Dir>" << logs.string()
                      << "</Dir>\n  <Level>dbg</Level>\n  <SizeLimit>0</SizeLimit>\n  <CleanOld>no</CleanOld>\n"
                      << "  <WriteToSyslog>false</WriteToSyslog>\n</LOGGING>\n";
  NewEngineOptions().logConfigPath = conf.string();
  std::uint64_t h = 0;
  const std::int32_t created = ZEP_CreateEngine(&h, 1, working.c_str(), updates.c_str());
  // Drops the log path for later creations, and with it the reload period that SetUp had put
  // there.
  NewEngineOptions() = Engine::Options{};
  ASSERT_EQ(created, ZEP_S_OK);
  // One below the limit of 2000, so that the log gets all three lines of a failed call: the call,
  // the reason and the result.
  EXPECT_EQ(ZEP_SetTimeout(h, 1999), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_DestroyEngine(h), ZEP_S_OK);

  // Read after the destruction, so the last check below covers the lines of the whole engine life.
  const std::string log = testing::ReadWholeFile(logs / ("zep_" + std::to_string(::getpid()) + ".log"));
  EXPECT_NE(log.find("ZEP SDK version: 6.0.0.281"), std::string::npos) << log;
  EXPECT_NE(log.find("\tZEPSDK\t"), std::string::npos);
  EXPECT_NE(log.find("API CALL: ZEP_CreateEngine, apiVersion=1, workingDir='" + working + "', updateDir='" + updates +
                     "'"),
            std::string::npos)
      << log;
  // Success is not traced by the creation: its arguments are logged, but no result line follows.
  // The destruction leaves no line with its name at all.
  EXPECT_EQ(log.find("ZEP_CreateEngine returned"), std::string::npos);
  EXPECT_NE(log.find("API CALL: ZEP_SetTimeout, timeout_ms=1999"), std::string::npos);
  EXPECT_NE(log.find("ZEP_SetTimeout: "), std::string::npos);
  EXPECT_NE(log.find("Parameter timeoutMs must be greater or equal 2000 milliseconds"), std::string::npos);
  EXPECT_NE(log.find("API CALL: ZEP_SetTimeout returned: [ZEP_E_BAD_PARAMETER] Invalid argument is provided. See SDK "
                     "traces for more details"),
            std::string::npos);
  EXPECT_EQ(log.find("ZEP_DestroyEngine"), std::string::npos);
}

// A failure traced with its source names the source file alone: no folder of
// the machine the library was built on reaches a log.
TEST_F(ExportsTest, TracedFailuresNameTheirSourceWithoutBuildFolders) {
  const fs::path logs = dir / "logs";
  const fs::path conf = dir / "zeplog.conf";
  fs::create_directories(logs);
  std::ofstream(conf) << "<?xml version=\"1.0\"?>\n<LOGGING>\n  <Dir>" << logs.string()
                      << "</Dir>\n  <Level>dbg</Level>\n  <SizeLimit>0</SizeLimit>\n  <CleanOld>no</CleanOld>\n"
                      << "  <WriteToSyslog>false</WriteToSyslog>\n</LOGGING>\n";
  std::ofstream(dir / "plain-file") << "x";
  // A path below a regular file can't be created by any user, root included, which missing
  // permissions would not ensure.
  const std::string underAFile = (dir / "plain-file" / "work").string();
  NewEngineOptions().logConfigPath = conf.string();
  std::uint64_t h = 0;
  const std::int32_t created = ZEP_CreateEngine(&h, 1, underAFile.c_str(), updates.c_str());
  NewEngineOptions() = Engine::Options{};
  ASSERT_NE(created, ZEP_S_OK);
  // The log is there although the creation failed: logging starts before the working folder is
  // made.
  const std::string log = testing::ReadWholeFile(logs / ("zep_" + std::to_string(::getpid()) + ".log"));
  EXPECT_NE(log.find("Error creating directory '"), std::string::npos) << log;
  EXPECT_NE(log.find(". At directory("), std::string::npos) << log;
  // Captures what stands between ". At " and the next bracket: ". At directory(" gives
  // "directory", while a full path would be captured with its slashes.
  const std::regex source(R"(\. At ([^ (]*)\()");
  int sources = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), source); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1].str();
    // The dot is refused as well, so the name has to come without its extension.
    EXPECT_EQ(name.find_first_of("/\\."), std::string::npos) << name;
    ++sources;
  }
  // Without this the test would pass on a log in which the pattern matches nothing.
  EXPECT_GT(sources, 0);
}

// Zero is refused with and without a live engine, and 2 is refused while the engine is 1.
TEST_F(ExportsTest, DestroyRefusesUnknownHandles) {
  EXPECT_EQ(ZEP_DestroyEngine(0), ZEP_E_BAD_PARAMETER);
  Create();
  EXPECT_EQ(ZEP_DestroyEngine(0), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_DestroyEngine(2), ZEP_E_BAD_PARAMETER);
}

TEST_F(ExportsTest, DestroyReportsAFailedShutdownAndWritesNothingToStandardOutput) {
  Create();
  // The proxy provider vanished: revoking it fails with a framework error.
  testing::WithdrawService(TheEngine().RootLocator(), kProxyProviderServiceId);
  ::testing::internal::CaptureStdout();
  // Only this call runs between the start and the end of the capture, so any text found comes from
  // the destruction.
  const std::int32_t r = ZEP_DestroyEngine(handle);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The failure is reported but does not keep the engine alive, as the check of HasLiveEngine
  // shows.
  EXPECT_EQ(r, ZEP_E_FAILED);
  EXPECT_EQ(out, "");
  // The handle is free all the same.
  EXPECT_FALSE(Engines().HasLiveEngine());
  handle = 0;
}

using zep_testing::BlockedIn;

// A log whose output blocks for good (a pipe nobody reads) holds the
// destruction up for a bounded time only: it ends while a line is still
// blocked in the log's write, and that line ends whenever the pipe is read.
TEST_F(ExportsTest, DestroyIsNotHeldForGoodByALogLineThatCannotBeWritten) {
  const fs::path logs = dir / "logs";
  fs::create_directories(logs);
  const fs::path log = logs / ("zep_" + std::to_string(::getpid()) + ".log");
  // The log never opens a FIFO at its name (it makes a file there), so the
  // pipe is put behind the log file's descriptor once the engine has it
  // open. The pipe's reader reads nothing until the end.
  const fs::path fifo = dir / "log.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The read end comes first: opening a FIFO for writing waits for a reader, or fails at once with
  // O_NONBLOCK. Opened nonblocking itself, this end needs no writer to be there yet.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const fs::path conf = dir / "zeplog.conf";
  std::ofstream(conf) << "<?xml version=\"1.0\"?>\n<LOGGING>\n  <Dir>" << logs.string()
                      << "</Dir>\n  <Level>err</Level>\n  <SizeLimit>0</SizeLimit>\n  <CleanOld>no</CleanOld>\n"
                      << "  <WriteToSyslog>false</WriteToSyslog>\n</LOGGING>\n";
  NewEngineOptions().logConfigPath = conf.string();
  ASSERT_EQ(ZEP_CreateEngine(&handle, 1, working.c_str(), updates.c_str()), ZEP_S_OK);
  {
    // Filled to the last byte: the next line waits in its write.
    const int blocking = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(blocking, 0);
    const bool swapped = zep_testing::SwapDescriptorOf(log, blocking);
    ::close(blocking);
    ASSERT_TRUE(swapped) << "the log file " << log << " is not open";
    // A second open and not a copy of the first descriptor, because O_NONBLOCK belongs to the open
    // file description. The filler's writes thus fail once the pipe is full, while the log's
    // descriptor goes on blocking.
    const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    // Linux writes up to 4096 bytes to a pipe whole or not at all, so the blocks may stop with
    // some room left. The single bytes of the second loop use that up, and then even the shortest
    // line has to wait.
    const std::string block(4096, 'f');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    while (::write(filler, "f", 1) > 0) {
    }
    ::close(filler);
  }
  // Fetched before the destruction starts, since TheEngine needs a handle that still names an
  // engine.
  yra::ITracer* tracer = TheEngine().GetTracer();
  // Zero until the writer has started; blocked() then answers false without looking up a thread.
  std::atomic<pid_t> writer_id{0};
  std::atomic<bool> written{false};
  std::thread writer([&] {
    // The kernel's thread id, which is what BlockedIn is asked about; std::thread::id would not
    // serve.
    writer_id = static_cast<pid_t>(::syscall(SYS_gettid));
    {
      // The inner scope ends the stream and the record before written is set, so the flag can't
      // turn true while the line is still stuck.
      yra::TraceRecord record(tracer, yra::kTraceError);
      yra::TraceStream stream(record);
      stream << "a line nobody reads";
    }
    written = true;
  });
  const auto blocked = [&] {
    const pid_t t = writer_id.load();
    const std::string call = t != 0 ? BlockedIn(t) : "";
    // Either system call counts, so the test does not depend on which one the log uses.
    return call == std::to_string(SYS_write) || call == std::to_string(SYS_writev);
  };
  // The deadlines turn a hang into a failed check; none of them is a time the code is expected to
  // need.
  const auto wait_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!blocked() && std::chrono::steady_clock::now() < wait_deadline) std::this_thread::yield();
  // Asked again because the loop also ends when its time runs out.
  EXPECT_TRUE(blocked());

  // Guards destroyed and ended, which the destroyer thread sets and this one reads.
  std::mutex m;
  std::condition_variable ended_cv;
  bool ended = false;
  std::int32_t destroyed = -1;
  // On a thread of its own, so that a destruction that never returns can still be reported here
  // and then released by draining the pipe.
  std::thread destroyer([&] {
    const std::int32_t r = ZEP_DestroyEngine(handle);
    std::lock_guard<std::mutex> lock(m);
    destroyed = r;
    ended = true;
    ended_cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    // The predicate covers a destruction that ended before the wait began, as well as wakeups
    // without a cause.
    EXPECT_TRUE(ended_cv.wait_for(lock, std::chrono::seconds(60), [&] { return ended; }))
        << "the destruction waits for the blocked line";
    EXPECT_EQ(destroyed, ZEP_S_OK);
  }
  // Shows that the destruction really ended beside a stuck line, and not because the line had got
  // through.
  EXPECT_FALSE(written.load());
  // Reading the pipe lets the line end (and a destruction still waiting).
  const auto drain_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The read end is nonblocking, so an empty pipe gives an error and the loop yields and tries
  // again. It goes on until the writer reports its line done, not until the pipe is empty.
  while (!written.load() && std::chrono::steady_clock::now() < drain_deadline) {
    char buffer[4096];
    if (::read(reader, buffer, sizeof buffer) <= 0) std::this_thread::yield();
  }
  EXPECT_TRUE(written.load());
  // Joined only after the draining: before it, the writer would still sit in its write and the
  // join would not return.
  writer.join();
  destroyer.join();
  handle = 0;
  ::close(reader);
}

TEST_F(ExportsTest, FailedCreateLeavesNoEngine) {
  // The creation has to make and remove a folder of this name; the child x keeps it from being
  // removed, so the creation fails.
  fs::create_directories(fs::path(working) / "_zepsdk" / "x");
  std::uint64_t h = 0;
  EXPECT_NE(ZEP_CreateEngine(&h, 1, working.c_str(), updates.c_str()), ZEP_S_OK);
  EXPECT_EQ(h, 0u);
  EXPECT_FALSE(Engines().HasLiveEngine());
  fs::remove_all(fs::path(working) / "_zepsdk");
  // The failure used up neither the one engine slot nor the handle number: once the obstacle is
  // gone, the next engine is 1.
  Create();
  EXPECT_EQ(handle, 1u);
}

TEST_F(ExportsTest, EmptyProbeFolderLeftBehindDoesNotStopCreation) {
  fs::create_directories(fs::path(working) / "_zepsdk");
  Create();
  EXPECT_EQ(handle, 1u);
  // The leftover folder was taken over and removed like one the creation had made itself.
  EXPECT_FALSE(fs::exists(fs::path(working) / "_zepsdk"));
  EXPECT_EQ(ZEP_DestroyEngine(handle), ZEP_S_OK);
  handle = 0;
  // A file of that name is no folder that can be made and removed.
  std::ofstream(fs::path(working) / "_zepsdk") << "x";
  std::uint64_t h = 0;
  EXPECT_NE(ZEP_CreateEngine(&h, 1, working.c_str(), updates.c_str()), ZEP_S_OK);
  EXPECT_FALSE(Engines().HasLiveEngine());
}

TEST_F(ExportsTest, DatabaseDateChecksItsPointer) {
  Create();
  ClearLines();
  EXPECT_EQ(ZEP_GetDatabaseDate(handle, nullptr), ZEP_E_BAD_PARAMETER);
  const auto lines = NewLines();
  // Call, reason and result. An ASSERT, because the checks below index into the lines.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("API CALL: ZEP_GetDatabaseDate"), std::string::npos);
  EXPECT_NE(lines[1].find("ZEP_GetDatabaseDate: "), std::string::npos);
  EXPECT_NE(lines[1].find("databaseDate must not be NULL"), std::string::npos);
  EXPECT_NE(lines[2].find("API CALL: ZEP_GetDatabaseDate returned: [ZEP_E_BAD_PARAMETER]"), std::string::npos);
  std::int64_t date = 0;
  EXPECT_EQ(ZEP_GetDatabaseDate(0, &date), ZEP_E_BAD_PARAMETER);
}

TEST_F(ExportsTest, DatabaseDateWithoutBasesFails) {
  Create();
  // Starts at 7 to show that a failing call leaves the caller's date as it was.
  std::int64_t date = 7;
  ClearLines();
  const std::int32_t r = ZEP_GetDatabaseDate(handle, &date);
  EXPECT_NE(r, ZEP_S_OK);
  EXPECT_EQ(date, 7);
  EXPECT_TRUE(HasLine(NewLines(), "ZEP_GetDatabaseDate: "));
  // The exact failure is left open, so the text is built from the code that came back; trace and
  // return value must still agree.
  EXPECT_TRUE(HasLine(NewLines(), std::string("API CALL: ZEP_GetDatabaseDate returned: ") + ZepResultText(r)));
}

}  // namespace
}  // namespace zepsdk

namespace zepsdk {
namespace {

using testing::ExportsTest;
using testing::HasLine;

// A scanning part that counts what the engine hands it.
class CountingPart final : public InprocPart {
 public:
  // The counter stays the test's own; the part only keeps a pointer to it.
  explicit CountingPart(std::atomic<int>* applied) : applied_(applied) {}
  void ApplyTraceSettings(const TraceSettings&) override { ++*applied_; }
  void ReloadAfterUpdate() override {}

 private:
  std::atomic<int>* applied_;  // counted on the reconfigurator's thread too
};

// Installs a builder for the length of a test and takes it away again.
class BuilderScope {
 public:
  explicit BuilderScope(Engine::InprocBuilder build) { InprocEngineBuilder() = std::move(build); }
  // The slot is global and the builders capture locals of their test by reference, so none may
  // stay installed once those locals are gone.
  ~BuilderScope() { InprocEngineBuilder() = nullptr; }
};

// The first start builds the part, dumps the settings between its call line and its result line,
// and closes the configuration. A second start is refused without another build or dump.
TEST_F(ExportsTest, InprocModeStartsOnceAndFreezesTheConfiguration) {
  int built = 0;
  std::atomic<int> applied{0};
  BuilderScope scope([&](Engine&) {
    ++built;
    return std::make_unique<CountingPart>(&applied);
  });
  Create();
  ClearLines();
  EXPECT_EQ(ZEP_InitializeInprocMode(handle), ZEP_S_OK);
  EXPECT_EQ(built, 1);
  EXPECT_EQ(applied, 1);  // the trace settings in force are handed over
  EXPECT_TRUE(TheEngine().HasInprocEngine());
  auto lines = NewLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("API CALL: ZEP_InitializeInprocMode"), std::string::npos) << lines.front();
  EXPECT_TRUE(HasLine(lines, "ZEP SDK settings:  option is  ON: ANTI_SPAM"));
  EXPECT_TRUE(HasLine(lines, "ZEP SDK settings:  option is OFF: CYRILLIC_FILTRATION"));
  EXPECT_NE(lines.back().find("API CALL: ZEP_InitializeInprocMode returned: [ZEP_S_OK] Operation completed "
                              "successfully"),
            std::string::npos)
      << lines.back();
  // 5000 is a valid timeout, accepted before a start, so this refusal comes from the running
  // in-process mode.
  EXPECT_EQ(ZEP_SetTimeout(handle, 5000), ZEP_E_ALREADY_INITIALIZED);

  ClearLines();
  EXPECT_EQ(ZEP_InitializeInprocMode(handle), ZEP_E_ALREADY_INITIALIZED);
  // The refusal comes before the builder is asked, so the running part is not replaced.
  EXPECT_EQ(built, 1);
  lines = NewLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("API CALL: ZEP_InitializeInprocMode"), std::string::npos);
  EXPECT_NE(lines[1].find("ZEP_InitializeInprocMode: "), std::string::npos);
  EXPECT_NE(lines[1].find("ZEP SDK has already been initialized in inproc mode"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("API CALL: ZEP_InitializeInprocMode returned: [ZEP_E_ALREADY_INITIALIZED]"),
            std::string::npos);
}

TEST_F(ExportsTest, FailedInprocStartLeavesTheEngineConfigurableAndCanBeRepeated) {
  std::atomic<int> applied{0};
  int attempt = 0;
  BuilderScope scope([&](Engine&) -> std::unique_ptr<InprocPart> {
    // Counts the starts: the first two fail, each with another kind of exception, and the third
    // gets a part.
    switch (++attempt) {
      case 1:
        throw boost::system::system_error(EACCES, boost::system::generic_category(), "bases folder");
      case 2:
        // Reaches the client as ZEP_E_ALREADY_STARTED, with the exception's text in the trace.
        throw yra::ResultCodeException("backup_controller", 249, "ZEP SDK bases directory used by another instance",
                                       static_cast<yra::result_t>(0xA0100001u));
      default:
        return std::make_unique<CountingPart>(&applied);
    }
  });
  Create();
  ClearLines();
  // The EACCES of the thrown system error becomes the export's own code, and its text ends up as
  // the description in the trace.
  EXPECT_EQ(ZEP_InitializeInprocMode(handle), ZEP_E_ACCESS_DENIED);
  auto lines = NewLines();
  EXPECT_TRUE(HasLine(lines, "API CALL: ZEP_InitializeInprocMode error: [ZEP_E_ACCESS_DENIED] Access to file is "
                             "denied, description: bases folder"));
  EXPECT_TRUE(HasLine(lines, "API CALL: ZEP_InitializeInprocMode returned: [ZEP_E_ACCESS_DENIED]"));
  EXPECT_FALSE(TheEngine().HasInprocEngine());
  // A failed start does not freeze the settings. The value set here must outlast the second
  // failure and still be in force after the third start.
  EXPECT_EQ(ZEP_SetTimeout(handle, 5000), ZEP_S_OK);

  ClearLines();
  EXPECT_EQ(ZEP_InitializeInprocMode(handle), ZEP_E_ALREADY_STARTED);
  lines = NewLines();
  EXPECT_TRUE(HasLine(lines, "ZEP SDK bases directory used by another instance"));
  EXPECT_TRUE(HasLine(lines, "API CALL: ZEP_InitializeInprocMode returned: [ZEP_E_ALREADY_STARTED]"));
  EXPECT_FALSE(TheEngine().HasInprocEngine());

  EXPECT_EQ(ZEP_InitializeInprocMode(handle), ZEP_S_OK);
  EXPECT_TRUE(TheEngine().HasInprocEngine());
  EXPECT_EQ(TheEngine().Settings().scanTimeoutMs, 5000u);
}

// No BuilderScope here: without a builder the start is refused, and the engine stays configurable
// as after any failed start.
TEST_F(ExportsTest, InprocModeWithoutScanningPartIsNotSupported) {
  Create();
  ClearLines();
  EXPECT_EQ(ZEP_InitializeInprocMode(handle), ZEP_E_NOT_SUPPORTED);
  EXPECT_TRUE(HasLine(NewLines(), "API CALL: ZEP_InitializeInprocMode returned: [ZEP_E_NOT_SUPPORTED]"));
  EXPECT_FALSE(TheEngine().HasInprocEngine());
  EXPECT_EQ(ZEP_SetTimeout(handle, 5000), ZEP_S_OK);
}

// The calls with flags know theirs and refuse any other before they touch
// the engine; with none they are the calls without flags.
TEST_F(ExportsTest, CallsWithFlagsRefuseFlagsTheyDoNotKnow) {
  // Throws so that a start which gets past the flag check can't succeed unnoticed.
  BuilderScope scope([](Engine&) -> std::unique_ptr<InprocPart> { throw std::logic_error("must not be built"); });
  Create();
  // A low bit, the highest bit, and an unknown bit beside a known flag: the known one does not
  // excuse the other.
  for (const std::uint32_t unknown : {2u, 0x80000000u, ZEP_INPROC_RAN_BASES_ONLY | 4u}) {
    EXPECT_EQ(ZEP_InitializeInprocModeEx(handle, unknown), ZEP_E_BAD_PARAMETER) << unknown;
    // With 1 as the third argument a null source is accepted by ZEP_Update, so the refusal here is
    // due to the flags.
    EXPECT_EQ(ZEP_UpdateEx(handle, nullptr, 1, unknown), ZEP_E_BAD_PARAMETER) << unknown;
  }
  ClearLines();
  EXPECT_EQ(ZEP_UpdateEx(handle, nullptr, 0, 0), ZEP_E_BAD_PARAMETER);  // no source, as ZEP_Update answers
  EXPECT_TRUE(HasLine(NewLines(), "API CALL: ZEP_UpdateEx returned: [ZEP_E_BAD_PARAMETER]"));
  EXPECT_FALSE(TheEngine().HasInprocEngine());
}

TEST_F(ExportsTest, InprocModeRefusesUnknownEnginesSilently) {
  BuilderScope scope([](Engine&) -> std::unique_ptr<InprocPart> { throw std::logic_error("must not be built"); });
  EXPECT_EQ(ZEP_InitializeInprocMode(0), ZEP_E_BAD_PARAMETER);
  Create();
  ClearLines();
  // Zero and handle + 1, which is 2, both miss the live engine 1. Not even the call line is traced
  // for them.
  EXPECT_EQ(ZEP_InitializeInprocMode(0), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_InitializeInprocMode(handle + 1), ZEP_E_BAD_PARAMETER);
  EXPECT_TRUE(NewLines().empty());
}

}  // namespace
}  // namespace zepsdk
