// The Vortel owner against a stand-in loader and component, so every failure
// path can be taken; the real component runs in holder_test.cpp.
#include "zepsdk/antispam/vortel.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <yra/to_string.h>

#include "services_env.h"

namespace zepsdk {
namespace {

using zep_engine::zep_engine554::IZEPVortel;
using zep_engine::loader::EngineBasePaths;
using zep_engine::loader::IZepObjectHolder;

template <class Base>
class Counted : public Base {
 public:
  std::uint32_t AddRef() override { return ++refs_; }
  std::uint32_t Release() override {
    // The new count is kept in a local because refs_ is gone once the object has deleted itself.
    const std::uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    // Only id 0 and the base interface's own id are answered. A successful answer carries a
    // reference the caller has to release; a refusal nulls the out pointer.
    if (iid == 0 || iid == Base::kIid) {
      AddRef();
      *out = static_cast<Base*>(this);
      return 0;
    }
    *out = nullptr;
    return yra::kInterfaceNotSupported;
  }

 protected:
  // Virtual, so that the delete in Release reaches the derived destructors, where FakeComponent
  // counts its end and FakeHolder gives up its component.
  virtual ~Counted() = default;

 private:
  std::atomic<std::uint32_t> refs_{1};
};

// What the stand-ins do and what they saw.
struct Script {
  // A success code other than 0, so code that compared the result with 0 instead of testing it
  // with Failed would not get past creation.
  yra::result_t createResult = 0x20000000;
  yra::result_t logLevelResult = 0;
  yra::result_t startResult = 0;
  yra::result_t stopResult = 0;
  yra::result_t restartQueryResult = 0;
  std::uint8_t restartNeeded = 0;
  // created minus destroyed is the number of components still alive.
  int created = 0;
  int destroyed = 0;
  // Calls in the order they arrive, shared by the loader and its components, so one list can prove
  // an order such as create before stop. Log level calls are not entered here.
  std::vector<std::string> calls;
  std::u16string basePath;
  std::u16string workingDir;
  std::u16string startDatabase, startService, startPlugins;
  // Starts at a value no test expects, so a level that was never set cannot pass for the expected
  // 7.
  std::uint32_t logLevel = 99;
};

// Logs each call with its id, which tells a replaced component from its successor. It keeps a
// reference to the script and writes to it even while being destroyed, so the script has to
// outlive it.
class FakeComponent final : public Counted<IZEPVortel> {
 public:
  FakeComponent(Script& script, int id) : script_(script), id_(id) { ++script_.created; }
  yra::result_t Start(const zep_engine::VortelStartParams* params, std::uint32_t* state) override {
    script_.calls.push_back("start " + std::to_string(id_));
    script_.startDatabase.assign(params->database.c_str(), params->database.size());
    script_.startService.assign(params->service.c_str(), params->service.size());
    script_.startPlugins.assign(params->plugins.c_str(), params->plugins.size());
    // The state is written only on success; this 7 is what StateWord is later expected to return.
    if (yra::Succeeded(script_.startResult)) *state = 7;
    return script_.startResult;
  }
  yra::result_t Stop() override {
    script_.calls.push_back("stop " + std::to_string(id_));
    return script_.stopResult;
  }
  yra::result_t IsRestartNeeded(std::uint8_t* needed) override {
    script_.calls.push_back("query " + std::to_string(id_));
    // A failing query leaves the caller's variable untouched, so the caller's own initial value
    // decides what it reads afterwards.
    if (yra::Succeeded(script_.restartQueryResult)) *needed = script_.restartNeeded;
    return script_.restartQueryResult;
  }
  yra::result_t SetLogLevel(std::uint32_t level) override {
    script_.logLevel = level;
    return script_.logLevelResult;
  }

 private:
  ~FakeComponent() override { ++script_.destroyed; }
  Script& script_;
  int id_;
};

// Takes over the reference the component was born with and releases it when the holder goes. Both
// getters return the pointer without adding a reference, so the component lives only as long as
// the holder unless someone else holds it too.
class FakeHolder final : public Counted<IZepObjectHolder<IZEPVortel>> {
 public:
  explicit FakeHolder(FakeComponent* component) : component_(component) {}
  IZEPVortel* GetObject() override { return component_; }
  IZEPVortel* GetObjectPtr() override { return component_; }

 private:
  ~FakeHolder() override { component_->Release(); }
  FakeComponent* component_;
};

// Only the Vortel 554 creation works; the other creation methods return kNotImplemented, so asking
// for a different engine ends in a failure result.
class FakeLoader final : public Counted<zep_engine::loader::IZepLoaderV2> {
 public:
  explicit FakeLoader(Script& script) : script_(script) {}
  yra::result_t SetLogLevel(std::int32_t) override { return 0x20000000; }
  yra::result_t CreateVortel554ObjectHolder(const EngineBasePaths* paths,
                                            IZepObjectHolder<IZEPVortel>** out) override {
    // Logged before the result is chosen, so a refused creation still shows up as "create". made_
    // grows only past the failure check, so ids count the components really made.
    script_.calls.push_back("create");
    script_.basePath = paths->basePath;
    // Assigning a null pointer to a string is undefined, so a missing working directory is
    // recorded as a marker text that a comparison can show.
    script_.workingDir = paths->workingDir != nullptr ? paths->workingDir : u"<null>";
    if (yra::Failed(script_.createResult)) return script_.createResult;
    *out = new FakeHolder(new FakeComponent(script_, ++made_));
    return 0x20000000;
  }
  yra::result_t CreateZepEngine550ObjectHolder(const EngineBasePaths*,
                                               IZepObjectHolder<zep_engine::zep_engine550::IZEPEngine>**) override {
    return yra::kNotImplemented;
  }
  yra::result_t CreateZepEngine531ObjectHolder(const EngineBasePaths*,
                                               IZepObjectHolder<zep_engine::zep_engine531::IZEPEngine>**) override {
    return yra::kNotImplemented;
  }
  yra::result_t CreateVortelObjectHolder(const EngineBasePaths*, IZepObjectHolder<zep_engine::IZEPVortel>**) override {
    return yra::kNotImplemented;
  }
  yra::result_t CreateQuarantineObjectHolder(
      const EngineBasePaths*, IZepObjectHolder<zep_engine::quarantine::IZEPQuarantine>**) override {
    return yra::kNotImplemented;
  }
  yra::result_t CreateZepEngineObjectHolderEx(const zep_engine::loader::EngineUpdatePaths*,
                                              IZepObjectHolder<zep_engine::IZEPEngineCompiler>**) override {
    return yra::kNotImplemented;
  }
  yra::result_t CreateZepEngineObjectHolder(const EngineBasePaths*,
                                            IZepObjectHolder<zep_engine::IZEPEngine>**) override {
    return yra::kNotImplemented;
  }

 private:
  Script& script_;
  int made_ = 0;
};

// A locator that also offers the transport factory.
class TransportLocator final : public Counted<yra::IServiceLocator> {
 public:
  // The wrapped locator is held as a plain pointer without a reference, so it has to outlive this
  // object.
  explicit TransportLocator(yra::IServiceLocator* inner) : inner_(inner) {}
  yra::result_t GetInterface(yra::iid_t iid, std::uint32_t reserved, void** out) override {
    // Both the interface id and the class id must match. No factory is built: the answer is this
    // locator itself with one more reference, and any other lookup goes on to the wrapped locator.
    if (iid == kIidTransportFactory && reserved == kClsidTcpTransportFactory) {
      AddRef();
      *out = static_cast<yra::IServiceLocator*>(this);
      return 0;
    }
    return inner_->GetInterface(iid, reserved, out);
  }

 private:
  yra::IServiceLocator* inner_;
};

class VortelTest : public testing::ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    // The sink has to be in place before a Vortel is made, because its constructor already traces
    // a line.
    ASSERT_EQ(control->SetSink(&sink), 0);
    ASSERT_EQ(control->SetLevel(1000), 0);
    loader = yra::ref_ptr<FakeLoader>::adopt(new FakeLoader(script));
  }
  void TearDown() override {
    loader.reset();
    ServicesTest::TearDown();
  }
  std::unique_ptr<Vortel> Make(bool enabled) {
    return std::make_unique<Vortel>(root.Locator(), dir.string(), loader.get(), enabled,
                                    std::make_shared<std::mutex>());
  }
  // Keeps only lines that begin with "Vortel", so the tests can compare whole lists without being
  // disturbed by what other code traces.
  std::vector<std::string> VortelLines() {
    std::vector<std::string> out;
    for (const std::string& line : sink.Lines())
      if (line.rfind("Vortel", 0) == 0) out.push_back(line);
    return out;
  }

  testing::CaptureSink sink;
  // Declared before loader and therefore destroyed after it, since the loader and what it makes
  // refer to this object.
  Script script;
  yra::ref_ptr<FakeLoader> loader;
};

TEST_F(VortelTest, DisabledOwnerOnlyTracesTheTransportLookup) {
  {
    // The inner scope ends the owner's life before the checks, so they also cover its destructor:
    // no call reaches the loader at any point.
    auto vortel = Make(false);
    vortel->Restart();
    vortel->Restart();
    vortel->Stop();
    EXPECT_FALSE(vortel->HasComponent());
  }
  EXPECT_TRUE(script.calls.empty());
  EXPECT_EQ(VortelLines(),
            std::vector<std::string>{"Vortel constructor: can't get tp::CLSID_TcpTransportFactory, use default"});
}

TEST_F(VortelTest, TransportFactoryFoundIsTraced) {
  auto locator = yra::ref_ptr<TransportLocator>::adopt(new TransportLocator(root.Locator()));
  // Enabled, yet the constructor's line is the only one traced: construction alone starts nothing,
  // Restart does.
  Vortel vortel(locator.get(), dir.string(), loader.get(), true);
  EXPECT_EQ(VortelLines(), std::vector<std::string>{"Vortel constructor: successfully got tp::CLSID_TcpTransportFactory"});
}

TEST_F(VortelTest, FirstRestartCreatesAndStartsLaterOnesOnlyWhenAsked) {
  auto vortel = Make(true);
  vortel->Restart();
  EXPECT_EQ(script.calls, (std::vector<std::string>{"create", "start 1"}));
  EXPECT_EQ(script.logLevel, 7u);  // the level when the component was made: 1000 -> flood
  EXPECT_EQ(vortel->StateWord(), 7u);
  // The component comes from db.fs, its library only from "plugins".
  const std::u16string base = yra::string16_t(qm_sdk::ToWideFromStdString(dir.string())).c_str();
  EXPECT_EQ(script.basePath, base + u"/db.fs");
  EXPECT_EQ(script.workingDir, base + u"/plugins");
  EXPECT_EQ(script.startDatabase, base + u"/db.fs");
  EXPECT_EQ(script.startService, base + u"/service");
  EXPECT_EQ(script.startPlugins, base + u"/plugins");

  // The log is emptied before each step, so each expected list shows the calls of that step alone.
  script.calls.clear();
  vortel->Restart();  // not needed
  EXPECT_EQ(script.calls, std::vector<std::string>{"query 1"});
  script.restartNeeded = 1;
  script.calls.clear();
  vortel->Restart();
  // The new component is made before the running one stops.
  EXPECT_EQ(script.calls, (std::vector<std::string>{"query 1", "create", "stop 1", "start 2"}));
  // The first component was released when the second took its place; the second is still held.
  EXPECT_EQ(script.destroyed, 1);
  script.calls.clear();
  vortel->Stop();
  EXPECT_EQ(script.calls, std::vector<std::string>{"stop 2"});
  EXPECT_TRUE(vortel->HasComponent());  // kept until destruction
  vortel.reset();
  EXPECT_EQ(script.destroyed, 2);
  // Two starts and two stops in all: destroying the owner after Stop traces no further stop.
  EXPECT_EQ(VortelLines(), (std::vector<std::string>{
                               "Vortel constructor: can't get tp::CLSID_TcpTransportFactory, use default",
                               "Vortel: starting...", "Vortel: started", "Vortel: restart is NOT needed",
                               "Vortel: restart IS needed", "Vortel: stopping...", "Vortel: stopped.",
                               "Vortel: starting...", "Vortel: started", "Vortel: stopping...", "Vortel: stopped."}));
}

// A failed start does not throw and does not drop the component, so the next Restart queries
// component 1 instead of creating another.
TEST_F(VortelTest, FailedStartIsTracedAndTheSameComponentIsAskedNextTime) {
  auto vortel = Make(true);
  script.startResult = yra::MakeResult(0x80000045);
  EXPECT_NO_THROW(vortel->Restart());
  EXPECT_TRUE(sink.HasLine("Vortel is failed to start: 0x80000045"));
  EXPECT_TRUE(sink.HasLine("Vortel is failed to start: 0x80000045 (") );
  const auto lines = sink.Lines();
  // Stays false when no such line exists, so a missing trace fails the test just as a wrong ending
  // does.
  bool suffix = false;
  for (const auto& l : lines)
    if (l.rfind("Vortel is failed to start", 0) == 0)
      suffix = l.ends_with(", second instance is possible");
  EXPECT_TRUE(suffix);
  script.calls.clear();
  vortel->Restart();
  EXPECT_EQ(script.calls, std::vector<std::string>{"query 1"});
}

TEST_F(VortelTest, FailedRestartQueryIsTracedAndCountsAsNotNeeded) {
  auto vortel = Make(true);
  vortel->Restart();
  script.restartQueryResult = yra::MakeResult(0x8000006B);
  script.restartNeeded = 1;  // not written by a failing query
  script.calls.clear();
  vortel->Restart();
  EXPECT_EQ(script.calls, std::vector<std::string>{"query 1"});
  const auto lines = VortelLines();
  // Guards the index below: size() is unsigned, so size() - 2 would wrap round with fewer than two
  // lines.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].rfind("Vortel is failed to restart: 0x8000006b", 0), 0u) << lines[lines.size() - 2];
  EXPECT_EQ(lines.back(), "Vortel: restart is NOT needed");
}

TEST_F(VortelTest, FailedStopIsTracedAsAWarning) {
  auto vortel = Make(true);
  vortel->Restart();
  script.stopResult = yra::MakeResult(0x80000040);
  EXPECT_NO_THROW(vortel->Stop());
  EXPECT_TRUE(sink.HasLine("Vortel: error stopping: 0x80000040 ("));
  EXPECT_FALSE(sink.HasLine("Vortel: stopped."));
}

// A component that cannot be made (the loader's code) or that refuses its
// set-up never runs, and a running component stays running, never stopped:
// the engine it was started with stays in use with it. With no component
// yet, and with one that asked for a restart; the next restart asks the
// running one again, or makes one afresh.
TEST_F(VortelTest, CreationFailuresLeaveRestartAndTheRunningComponentRunning) {
  struct Failure {
    const char* name;
    yra::result_t create, logLevel;
    std::uint32_t code;
  };
  const Failure failures[] = {
      {"the loader's code", yra::MakeResult(0xA00000CB), 0, 0xA00000CBu},
      {"the component's set-up", 0x20000000, yra::MakeResult(0x80000046), 0x80000046u},
  };
  for (const Failure& f : failures) {
    for (const bool running : {false, true}) {
      SCOPED_TRACE(std::string(f.name) + (running ? ", a component running" : ", no component yet"));
      // The previous round's owner has already gone, so its destructor counts cannot leak into the
      // fresh script. The new loader numbers from 1 again, which "query 1" and "stop 1" rely on.
      script = Script{};
      loader = yra::ref_ptr<FakeLoader>::adopt(new FakeLoader(script));
      auto vortel = Make(true);
      if (running) {
        vortel->Restart();
        // Without this the second Restart would end at the query and never reach the creation that
        // is meant to fail.
        script.restartNeeded = 1;
      }
      script.calls.clear();
      // Set only now, so that the component already running was made and started normally.
      script.createResult = f.create;
      script.logLevelResult = f.logLevel;
      try {
        vortel->Restart();
        ADD_FAILURE() << "no exception";
      } catch (const yra::CheckResultFailedException& e) {
        EXPECT_EQ(static_cast<std::uint32_t>(e.GetResult()), f.code);
      }
      const std::vector<std::string> query = running ? std::vector<std::string>{"query 1"} : std::vector<std::string>{};
      std::vector<std::string> calls = query;
      calls.push_back("create");
      EXPECT_EQ(script.calls, calls) << "nothing stopped, nothing started";
      EXPECT_EQ(vortel->HasComponent(), running);
      // With one running, a loader failure gives 1 created and 0 destroyed, while a refused set-up
      // gives 2 created and 1 destroyed. With none running the pairs are 0 and 0, then 1 and 1.
      EXPECT_EQ(script.destroyed, script.created - (running ? 1 : 0)) << "a refused component goes at once";

      script.createResult = 0x20000000;
      script.logLevelResult = 0;
      script.calls.clear();
      vortel->Restart();
      calls = query;
      calls.push_back("create");
      if (running) calls.push_back("stop 1");
      // A refused component has used up an id, so the new one's id is read from created: with one
      // running it is 2 after a loader failure and 3 after a refused set-up.
      calls.push_back("start " + std::to_string(script.created));
      EXPECT_EQ(script.calls, calls);
      EXPECT_TRUE(vortel->HasComponent());
    }
  }
}

}  // namespace
}  // namespace zepsdk
