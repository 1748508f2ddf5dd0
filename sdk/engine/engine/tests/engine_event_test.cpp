/*
 * Tests the raising of engine events: RaiseEngineEvent traces the event, lends the callback a
 * handle to it, and traces the end of the call. The callback gets no event data directly, so
 * Record reads code, severity and message through the handle and copies them into the caller's
 * vector. The handles resolve through the shared EventTable(), which the raising tests expect to
 * find empty afterwards, whether the callback returned, threw or was not set.
 */
#include <zepsdk/engine_event.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zepsdk/globals.h>

#include "capture_tracer.h"

namespace zepsdk {
namespace {

using testing::CaptureTracer;

// The -1 defaults differ from the 0 that an unknown handle gives, so a field never filled cannot
// pass for that fallback.
struct Seen {
  std::uint64_t engine = 0;
  std::uint64_t event = 0;
  std::int32_t code = -1;
  std::int32_t severity = -1;
  std::string message;
  bool hadMessage = false;
};

// `data` must point to a std::vector<Seen> that outlives the raise.
void Record(std::uint64_t engine, std::uint64_t event, void* data) {
  auto* seen = static_cast<std::vector<Seen>*>(data);
  Seen s;
  s.engine = engine;
  s.event = event;
  s.code = EventCodeOf(event);
  s.severity = EventSeverityOf(event);
  const char* text = EventMessageOf(event);
  s.hadMessage = text != nullptr;
  // The text is copied while the handle is live; a null one is skipped, as a std::string cannot be
  // assigned from null.
  if (text != nullptr) s.message = text;
  seen->push_back(s);
}

void Throw(std::uint64_t, std::uint64_t, void*) { throw std::runtime_error("user failure"); }

TEST(EngineEvent, SeverityOfEveryCode) {
  const struct {
    std::int32_t code;
    std::int32_t severity;
  } cases[] = {{-1, 0}, {0, 0}, {1, 1}, {2, 2}, {3, 1}, {4, 0}, {7, 0}, {8, 2}, {9, 2}, {10, 0}};
  // Codes outside the known ones, such as -1, 4 and 10, fall back to severity 0.
  for (const auto& c : cases) EXPECT_EQ(EventSeverity(c.code), c.severity) << c.code;
  EXPECT_STREQ(EventSeverityWord(0), "INVALID");
  EXPECT_STREQ(EventSeverityWord(1), "INFO");
  EXPECT_STREQ(EventSeverityWord(2), "ERROR");
}

TEST(EngineEvent, CallbackReadsTheEventOnlyDuringTheCall) {
  CaptureTracer tracer;
  std::vector<Seen> seen;
  EngineEvent event{kEventDatabasesUpdated, "Database is successfully updated"};
  RaiseEngineEvent({&Record, &seen}, &tracer, 1, event);
  EngineEvent second{kEventProxyAuthorizationFailed, "Proxy authorization failed"};
  RaiseEngineEvent({&Record, &seen}, &tracer, 1, second);

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].engine, 1u);
  EXPECT_EQ(seen[0].code, 1);
  EXPECT_EQ(seen[0].severity, 1);
  EXPECT_EQ(seen[0].message, "Database is successfully updated");
  EXPECT_EQ(seen[1].event, seen[0].event + 1);  // consecutive handles
  EXPECT_EQ(seen[1].code, 9);
  EXPECT_EQ(seen[1].severity, 2);

  // After the call the handle names nothing.
  EXPECT_EQ(EventCodeOf(seen[0].event), 0);
  EXPECT_EQ(EventSeverityOf(seen[0].event), 0);
  EXPECT_EQ(EventMessageOf(seen[0].event), nullptr);
  EXPECT_EQ(EventTable().Size(), 0u);

  const std::vector<std::string> lines = tracer.Lines();
  // Two lines a raise, one before the callback and one after, so lines[2] opens the second raise.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Calling user event callback, event: [INFO][DATABASES_UPDATED] Database is successfully updated");
  EXPECT_EQ(lines[1], "Calling event callback: done");
  EXPECT_EQ(lines[2], "Calling user event callback, event: [ERROR][PROXY_AUTHORIZATION_FAILED] Proxy authorization failed");
}

TEST(EngineEvent, NoCallbackTracesTheSkip) {
  CaptureTracer tracer;
  EngineEvent event{kEventProxyConnectionFailed, "Proxy connection failed"};
  RaiseEngineEvent({}, &tracer, 1, event);
  // The closing line comes even when no callback was called.
  EXPECT_EQ(tracer.Lines(), (std::vector<std::string>{
                                "Calling user event callback, event: [ERROR][PROXY_CONNECTION_FAILED] Proxy connection failed",
                                "Skipping call - user callback not registered", "Calling event callback: done"}));
  EXPECT_EQ(EventTable().Size(), 0u);
}

// A raiser without a tracer still delivers the event.
TEST(EngineEvent, NullTracerStillDelivers) {
  std::vector<Seen> seen;
  EngineEvent event{kEventProxyConnectionFailed, "Proxy connection failed"};
  RaiseEngineEvent({&Record, &seen}, nullptr, 1, event);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].code, kEventProxyConnectionFailed);
  EXPECT_EQ(EventTable().Size(), 0u);
}

TEST(EngineEvent, ThrowingCallbackIsTracedAndTheDispatchEnds) {
  CaptureTracer tracer;
  EngineEvent event{42, "odd"};
  // Code 42 has no name or severity of its own: the name's fallback carries brackets itself, hence
  // the doubled ones in the trace.
  EXPECT_NO_THROW(RaiseEngineEvent({&Throw, nullptr}, &tracer, 3, event));
  const auto records = tracer.Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].second, "Calling user event callback, event: [INVALID][[UNKNOWN]] odd");
  EXPECT_EQ(records[1].first, 300);
  EXPECT_EQ(records[1].second, "Exception from event callback: user failure");
  EXPECT_EQ(records[2].second, "Calling event callback: done");
  // The entry goes even when the callback leaves by an exception.
  EXPECT_EQ(EventTable().Size(), 0u);
}

TEST(EngineEvent, UnknownHandlesGiveTheFallbacks) {
  EXPECT_EQ(EventCodeOf(0), 0);
  // No event is being raised here, so no handle is live, the largest value included.
  EXPECT_EQ(EventSeverityOf(~std::uint64_t{0}), 0);
  EXPECT_EQ(EventMessageOf(12345), nullptr);
}

}  // namespace
}  // namespace zepsdk
