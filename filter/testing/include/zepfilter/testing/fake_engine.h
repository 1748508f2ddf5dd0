// A stand-in for the library's function table in tests of the filter's own
// steps: records every call in order ("Name(arguments)") and answers each
// function with the result set for it (0 unless set).
//
// One FakeEngine is current at a time (the table holds plain function
// pointers); it becomes current when constructed. Calls may come from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <zepfilter/engine_api.h>

namespace zepfilter::testing {

class FakeEngine {
 public:
  FakeEngine();
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  // The table bound to the current FakeEngine; entries may be cleared to
  // play a library without them.
  EngineApi api;

  void SetResult(const std::string& function, std::int32_t result);
  void ClearResults();
  std::vector<std::string> Calls() const;
  // The calls without their arguments.
  std::vector<std::string> CallNames() const;
  void ClearCalls();

  // What GetDatabaseDate and GetDatabaseState report, and the event the
  // getters read.
  std::int64_t database_date = 1420070400 + 3723;  // 2015-01-01 01:02:03 UTC
  std::atomic<std::int32_t> database_state{ZEP_DATABASE_RAN};
  std::int32_t event_code = 0;
  const char* event_message = nullptr;
  // What SetEventCallback was given.
  ZEP_EventCallback callback = nullptr;
  void* callback_data = nullptr;

  // Messages and scans. PrepareMessage keeps the bytes under a new handle
  // (1, 2, ...); ScanMessage gives the result handle 1000000 + the message
  // handle, and GetResultRating rates that result with `rate` (of the
  // message's bytes; 42 when unset), or -1 for an unknown result. `on_scan`
  // runs inside ScanMessage on the scanning thread (to hold or crash it).
  // Set both before scans start.
  std::function<std::int32_t(const std::string& content)> rate;
  std::function<void(const std::string& content)> on_scan;
  // `hook` runs inside every later call of the table's functions, on the
  // caller's thread, once the call is recorded (to hold it, or to change a
  // result); null: none. May be set while calls run.
  void OnCall(std::function<void(const std::string& function)> hook);
  // The bytes of a message that is still alive (empty when gone).
  std::string MessageContent(std::uint64_t message) const;
  std::size_t LiveMessages() const;
  std::size_t LiveResults() const;

  // For the table's functions.
  static FakeEngine& Current();
  std::int32_t Record(const std::string& function, const std::string& arguments);
  std::uint64_t KeepMessage(std::string content);
  bool DropMessage(std::uint64_t message);
  std::uint64_t KeepResult(std::uint64_t message);
  bool RateResult(std::uint64_t result, std::int32_t* rating);
  bool DropResult(std::uint64_t result);

 private:
  mutable std::mutex lock_;
  std::vector<std::string> calls_;
  std::map<std::string, std::int32_t> results_;
  std::uint64_t next_message_ = 0;
  std::map<std::uint64_t, std::string> messages_;
  std::map<std::uint64_t, std::int32_t> ratings_;
  std::function<void(const std::string& function)> on_call_;
};

}  // namespace zepfilter::testing
