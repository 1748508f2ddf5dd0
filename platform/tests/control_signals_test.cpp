#include "platform/control_signals.h"

#include <signal.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace {

using platform::ControlSignal;

class ControlSignalsTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(platform::InstallControlSignals(), 0);
  }
  void TearDown() override {
    platform::RestoreControlSignals();
    ::close(input[0]);
    if (input[1] >= 0) ::close(input[1]);
  }
  void Write(const char* text) { ASSERT_EQ(::write(input[1], text, 1), 1); }
  // Sent to the process: the system picks the thread that takes it.
  static void Send(int signal) { ASSERT_EQ(::kill(::getpid(), signal), 0); }
  ControlSignal Wait() { return platform::WaitForInputOrSignal(input[0]); }

  int input[2] = {-1, -1};
};

TEST_F(ControlSignalsTest, WhatAWaitGivesForWhatCameBeforeIt) {
  struct Case {
    const char* name;
    std::function<void(ControlSignalsTest&)> before;
    std::vector<ControlSignal> waits;
  };
  const std::vector<Case> cases = {
      {"input", [](ControlSignalsTest& t) { t.Write("x"); }, {ControlSignal::kInput, ControlSignal::kInput}},
      {"end of input", [](ControlSignalsTest& t) { ::close(t.input[1]); t.input[1] = -1; }, {ControlSignal::kInput}},
      {"stop, and it stays", [](ControlSignalsTest&) { Send(SIGTERM); },
       {ControlSignal::kStop, ControlSignal::kStop}},
      {"interrupt", [](ControlSignalsTest&) { Send(SIGINT); }, {ControlSignal::kStop}},
      {"stop before waiting input",
       [](ControlSignalsTest& t) {
         t.Write("x");
         Send(SIGTERM);
       },
       {ControlSignal::kStop}},
      {"reloads that came together are one",
       [](ControlSignalsTest& t) {
         Send(SIGHUP);
         Send(SIGHUP);
         t.Write("x");
       },
       {ControlSignal::kReload, ControlSignal::kInput}},
      {"stop after a reload", [](ControlSignalsTest&) {
         Send(SIGHUP);
         Send(SIGTERM);
       },
       {ControlSignal::kStop}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    EXPECT_FALSE(platform::StopSignalled());
    c.before(*this);
    for (ControlSignal expected : c.waits) EXPECT_EQ(Wait(), expected);
  }
}

// A signal that comes while the wait blocks ends it, on whatever thread the
// system delivers it.
TEST_F(ControlSignalsTest, ASignalEndsABlockedWait) {
  for (int signal : {SIGHUP, SIGTERM}) {
    std::promise<ControlSignal> got;
    std::thread waiter([&] { got.set_value(Wait()); });
    auto result = got.get_future();
    // The waiter may not have begun its wait yet: either way the signal is
    // seen, before the wait or by it.
    Send(signal);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(result.get(), signal == SIGHUP ? ControlSignal::kReload : ControlSignal::kStop);
    waiter.join();
  }
  EXPECT_TRUE(platform::StopSignalled());
}

TEST_F(ControlSignalsTest, RestoreGivesTheDefaultActionsBack) {
  platform::RestoreControlSignals();
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction now {};
    ASSERT_EQ(::sigaction(signal, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << signal;
  }
}

}  // namespace
