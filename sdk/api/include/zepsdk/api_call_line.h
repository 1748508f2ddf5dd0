// The "API CALL: " trace lines of the exports.
//
// Contract
// - ApiCallLine writes one record at level 700 through a tracer: "API CALL: "
//   and the export's name, then one ", <name>=<value>" piece per argument
//   added, submitted by Commit (or when the line goes). Integers are decimal;
//   texts between single quotes, or NULL for a null pointer; options and list
//   types as their table name followed by the number in parentheses
//   ("option=ANTI_SPAM(14)"); passwords as <hidden>, or <not set> for a null
//   pointer, never their text. Raw appends text as it is, for exports whose
//   line has a form of its own.
// - TraceApiReturned writes "API CALL: <name> returned: <code text>";
//   TraceApiReturnedStatus "API CALL: <name> returned status: <status name>".
// - Nothing is formatted when the tracer does not keep level 700. Never
//   throws; a line that cannot be grown is cut (see yra::TraceStream).
#pragma once

#include <cstdint>
#include <string_view>

#include <yra/object.h>
#include <yra/trace_stream.h>

namespace zepsdk {

constexpr std::int32_t kApiTraceLevel = 700;

class ApiCallLine {
 public:
  ApiCallLine(yra::ITracer* tracer, const char* exportName) noexcept;
  ApiCallLine(const ApiCallLine&) = delete;
  ApiCallLine& operator=(const ApiCallLine&) = delete;
  ~ApiCallLine() { Commit(); }

  ApiCallLine& Int(const char* name, std::int64_t value) noexcept;
  ApiCallLine& UInt(const char* name, std::uint64_t value) noexcept;
  ApiCallLine& Text(const char* name, const char* value) noexcept;
  ApiCallLine& Option(const char* name, std::int32_t option) noexcept;
  ApiCallLine& ListType(const char* name, std::int32_t listType) noexcept;
  ApiCallLine& Password(const char* name, const void* password) noexcept;
  ApiCallLine& Raw(std::string_view text) noexcept;

  void Commit() noexcept;

 private:
  void Name(const char* name) noexcept;

  yra::TraceRecord record_;
  yra::TraceStream stream_;
  bool open_;
};

void TraceApiReturned(yra::ITracer* tracer, const char* exportName, std::int32_t code) noexcept;
void TraceApiReturnedStatus(yra::ITracer* tracer, const char* exportName, std::int32_t status) noexcept;

}  // namespace zepsdk
