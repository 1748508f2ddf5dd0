/*
 * Plays the engine library for tests: a table of captureless functions finds the current fake
 * through one global pointer and passes most calls to Record, which logs the call, picks its set
 * result and runs the hook. Messages and ratings live in maps under handles, so a message goes
 * from PrepareMessage through ScanMessage to a rated result, and each is dropped by its own
 * destroy call. One mutex guards the log, results, maps and hook, and test callbacks run outside
 * it so that they may call back into the fake.
 */
#include <zepfilter/testing/fake_engine.h>

#include <cstdlib>

namespace zepfilter::testing {
namespace {

// Plain, without a lock: construct the fake before threads use its table, and let them finish
// before it is destroyed.
FakeEngine* g_current = nullptr;

// Null is written without quotes, so a null argument and the text 'null' stay apart in the
// recorded calls.
std::string Text(const char* s) { return s == nullptr ? "null" : "'" + std::string(s) + "'"; }

// The lambdas capture nothing, which is what lets them convert to the plain function pointers of
// the table; each finds its object through Current() at the time of the call.
EngineApi Table() {
  EngineApi api;
  api.CreateEngine = [](std::uint64_t* engine, std::int32_t version, const char* working, const char* bases) {
    *engine = 1;
    return FakeEngine::Current().Record("CreateEngine",
                                        std::to_string(version) + "," + Text(working) + "," + Text(bases));
  };
  api.DestroyEngine = [](std::uint64_t engine) {
    return FakeEngine::Current().Record("DestroyEngine", std::to_string(engine));
  };
  api.SetEventCallback = [](std::uint64_t engine, ZEP_EventCallback callback, void* data) {
    // Stored before the call is recorded, so a hook that runs for SetEventCallback can already use
    // the new callback and its data.
    FakeEngine::Current().callback = callback;
    FakeEngine::Current().callback_data = data;
    return FakeEngine::Current().Record("SetEventCallback", std::to_string(engine));
  };
  api.SetProxySettings = [](std::uint64_t engine, const char* host, std::uint16_t port, const char* user,
                            const char* password, std::int32_t auth) {
    return FakeEngine::Current().Record("SetProxySettings", std::to_string(engine) + "," + Text(host) + "," +
                                                                std::to_string(port) + "," + Text(user) + "," +
                                                                Text(password) + "," + std::to_string(auth));
  };
  api.EnableOption = [](std::uint64_t, std::int32_t option) {
    return FakeEngine::Current().Record("EnableOption", std::to_string(option));
  };
  api.DisableOption = [](std::uint64_t, std::int32_t option) {
    return FakeEngine::Current().Record("DisableOption", std::to_string(option));
  };
  api.Update = [](std::uint64_t, const char* source, std::uint8_t servers) {
    return FakeEngine::Current().Record("Update", Text(source) + "," + std::to_string(servers));
  };
  api.UpdateEx = [](std::uint64_t, const char* source, std::uint8_t servers, std::uint32_t flags) {
    return FakeEngine::Current().Record("UpdateEx",
                                        Text(source) + "," + std::to_string(servers) + "," + std::to_string(flags));
  };
  api.InitializeInprocModeEx = [](std::uint64_t engine, std::uint32_t flags) {
    return FakeEngine::Current().Record("InitializeInprocModeEx", std::to_string(engine) + "," + std::to_string(flags));
  };
  api.InitializeInprocMode = [](std::uint64_t engine) {
    return FakeEngine::Current().Record("InitializeInprocMode", std::to_string(engine));
  };
  api.GetDatabaseDate = [](std::uint64_t, std::int64_t* date) {
    *date = FakeEngine::Current().database_date;
    return FakeEngine::Current().Record("GetDatabaseDate", "");
  };
  api.GetDatabaseState = [](std::uint64_t, std::int32_t* state) {
    *state = FakeEngine::Current().database_state;
    return FakeEngine::Current().Record("GetDatabaseState", "");
  };
  api.AutoUpdate = [](std::uint64_t, std::uint32_t period, const char* source, std::uint8_t servers) {
    return FakeEngine::Current().Record("AutoUpdate",
                                        std::to_string(period) + "," + Text(source) + "," + std::to_string(servers));
  };
  // The two event getters bypass Record: they leave no entry in Calls(), run no hook and take no
  // set result.
  api.GetEventCode = [](std::uint64_t) { return FakeEngine::Current().event_code; };
  api.GetEventMessage = [](std::uint64_t) { return FakeEngine::Current().event_message; };
  api.PrepareMessage = [](std::uint64_t* message, const void* data, std::uint64_t size) {
    FakeEngine& fake = FakeEngine::Current();
    const std::int32_t result = fake.Record("PrepareMessage", std::to_string(size));
    // A handle is written just when the set result is 0; on a failure *message stays as the caller
    // left it. The bytes are copied by size, so they may contain zeros and the caller's buffer
    // need not outlive the call.
    if (result == 0) *message = fake.KeepMessage(std::string(static_cast<const char*>(data), size));
    return result;
  };
  api.DestroyMessage = [](std::uint64_t message) {
    FakeEngine& fake = FakeEngine::Current();
    const std::int32_t result = fake.Record("DestroyMessage", std::to_string(message));
    // An unknown or already destroyed handle gives 6, whatever result was set. A live message is
    // dropped even when the set result is an error.
    return fake.DropMessage(message) ? result : 6;
  };
  api.MessageSetMailFrom = [](std::uint64_t message, const char* from) {
    return FakeEngine::Current().Record("MessageSetMailFrom", std::to_string(message) + "," + Text(from));
  };
  api.MessageAddRecipient = [](std::uint64_t message, const char* rcpt) {
    return FakeEngine::Current().Record("MessageAddRecipient", std::to_string(message) + "," + Text(rcpt));
  };
  api.MessageSetIp4Address = [](std::uint64_t message, const std::uint8_t* a) {
    return FakeEngine::Current().Record("MessageSetIp4Address", std::to_string(message) + "," + std::to_string(a[0]) +
                                                                    "." + std::to_string(a[1]) + "." +
                                                                    std::to_string(a[2]) + "." + std::to_string(a[3]));
  };
  api.MessageSetIp6Address = [](std::uint64_t message, const std::uint8_t* a) {
    std::string hex;
    for (int i = 0; i < 16; ++i) {
      static const char kDigits[] = "0123456789abcdef";
      // High half first, two lower-case digits a byte and no colons: the bytes 0x20 0x01 begin the
      // text with 2001, and the whole address takes 32 digits.
      hex += kDigits[a[i] >> 4];
      hex += kDigits[a[i] & 15];
    }
    return FakeEngine::Current().Record("MessageSetIp6Address", std::to_string(message) + "," + hex);
  };
  api.ScanMessage = [](std::uint64_t engine, std::uint64_t message, std::uint64_t* result) {
    FakeEngine& fake = FakeEngine::Current();
    fake.Record("ScanMessage", std::to_string(engine) + "," + std::to_string(message));
    // Gets a copy of the bytes and runs with no lock held, so it can block one scan while other
    // threads go on using the fake.
    if (fake.on_scan) fake.on_scan(fake.MessageContent(message));
    // Looks the message up again after on_scan. If it was destroyed meanwhile the handle is 0,
    // *result is left alone and the call returns 1.
    const std::uint64_t handle = fake.KeepResult(message);
    if (result != nullptr && handle != 0) *result = handle;
    return handle != 0 ? 0 : 1;
  };
  api.GetResultRating = [](std::uint64_t result) {
    // Stays -1 when the result is unknown, which the caller sees as 4294967295 after the unsigned
    // cast. This call is not recorded either.
    std::int32_t rating = -1;
    FakeEngine::Current().RateResult(result, &rating);
    return static_cast<std::uint32_t>(rating);
  };
  api.DestroyCheckResult = [](std::uint64_t result) {
    FakeEngine& fake = FakeEngine::Current();
    const std::int32_t code = fake.Record("DestroyCheckResult", std::to_string(result));
    return fake.DropResult(result) ? code : 6;
  };
  return api;
}

}  // namespace

FakeEngine::FakeEngine() : api(Table()) { g_current = this; }

FakeEngine::~FakeEngine() {
  // Clears the pointer just when it still names this object: with A then B constructed, destroying
  // A leaves B current. Destroying B first leaves none current, as A is not restored.
  if (g_current == this) g_current = nullptr;
}

FakeEngine& FakeEngine::Current() {
  if (g_current == nullptr) std::abort();  // a table call outlived its FakeEngine
  return *g_current;
}

void FakeEngine::SetResult(const std::string& function, std::int32_t result) {
  std::lock_guard<std::mutex> hold(lock_);
  results_[function] = result;
}

void FakeEngine::ClearResults() {
  std::lock_guard<std::mutex> hold(lock_);
  results_.clear();
}

std::int32_t FakeEngine::Record(const std::string& function, const std::string& arguments) {
  std::int32_t result = 0;
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(function + "(" + arguments + ")");
    auto it = results_.find(function);
    if (it != results_.end()) result = it->second;
    // Copied under the lock and run after it is released: the mutex is not recursive, so a hook
    // that calls SetResult or Calls() would otherwise deadlock. The result was picked above, so
    // one that the hook sets for this function counts from the next call.
    hook = on_call_;
  }
  if (hook) hook(function);
  return result;
}

void FakeEngine::OnCall(std::function<void(const std::string& function)> hook) {
  std::lock_guard<std::mutex> hold(lock_);
  on_call_ = std::move(hook);
}

std::uint64_t FakeEngine::KeepMessage(std::string content) {
  std::lock_guard<std::mutex> hold(lock_);
  // Incremented before use, so the first handle is 1 and 0 stays free for KeepResult to mean that
  // there is no such message.
  messages_[++next_message_] = std::move(content);
  return next_message_;
}

bool FakeEngine::DropMessage(std::uint64_t message) {
  std::lock_guard<std::mutex> hold(lock_);
  return messages_.erase(message) == 1;
}

std::string FakeEngine::MessageContent(std::uint64_t message) const {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = messages_.find(message);
  // An empty string can mean a message that is gone or one prepared with no bytes.
  return it == messages_.end() ? std::string() : it->second;
}

std::uint64_t FakeEngine::KeepResult(std::uint64_t message) {
  std::string content;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = messages_.find(message);
    if (it == messages_.end()) return 0;
    content = it->second;
  }
  // Runs without the lock, on the copy taken above, so a rating function may itself use the fake.
  const std::int32_t rating = rate ? rate(content) : 42;
  std::lock_guard<std::mutex> hold(lock_);
  // The rating is stored by value and outlives its message. Message 3 gives result 1000003;
  // scanning it again gives the same handle and replaces the rating, so LiveResults() still counts
  // one.
  ratings_[1000000 + message] = rating;
  return 1000000 + message;
}

bool FakeEngine::RateResult(std::uint64_t result, std::int32_t* rating) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = ratings_.find(result);
  if (it == ratings_.end()) return false;
  *rating = it->second;
  return true;
}

bool FakeEngine::DropResult(std::uint64_t result) {
  std::lock_guard<std::mutex> hold(lock_);
  return ratings_.erase(result) == 1;
}

std::size_t FakeEngine::LiveMessages() const {
  std::lock_guard<std::mutex> hold(lock_);
  return messages_.size();
}

std::size_t FakeEngine::LiveResults() const {
  std::lock_guard<std::mutex> hold(lock_);
  return ratings_.size();
}

std::vector<std::string> FakeEngine::Calls() const {
  std::lock_guard<std::mutex> hold(lock_);
  return calls_;
}

std::vector<std::string> FakeEngine::CallNames() const {
  std::vector<std::string> names = Calls();
  // Record puts a parenthesis after each name, so the search finds one, and the first is the right
  // one even when an argument contains another.
  for (std::string& name : names) name.erase(name.find('('));
  return names;
}

void FakeEngine::ClearCalls() {
  std::lock_guard<std::mutex> hold(lock_);
  calls_.clear();
}

}  // namespace zepfilter::testing
