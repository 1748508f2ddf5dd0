/*
 * Builds one trace line per API call, such as "API CALL: ZEP_SetTimeout, timeout=6000", and a
 * second one when the call returns. An ApiCallLine opens its record when made, and the argument
 * methods append to it and return the object so that calls can be chained. Commit then ends the
 * line. If the tracer gives no record, each of these methods does nothing, so callers need not
 * test for tracing first.
 */
#include <zepsdk/api_call_line.h>

#include <zepsdk/name_tables.h>
#include <zepsdk/result_mapping.h>

namespace zepsdk {

ApiCallLine::ApiCallLine(yra::ITracer* tracer, const char* exportName) noexcept
    : record_(tracer, kApiTraceLevel), stream_(record_), open_(static_cast<bool>(record_)) {
  if (open_) stream_ << "API CALL: " << exportName;
}

// Does not test open_ itself, so a caller must have done so.
void ApiCallLine::Name(const char* name) noexcept { stream_ << ", " << name << "="; }

ApiCallLine& ApiCallLine::Int(const char* name, std::int64_t value) noexcept {
  if (open_) {
    Name(name);
    stream_ << value;
  }
  return *this;
}

ApiCallLine& ApiCallLine::UInt(const char* name, std::uint64_t value) noexcept {
  if (open_) {
    Name(name);
    stream_ << value;
  }
  return *this;
}

// A null pointer is written as NULL without quotes, which keeps it apart from the string 'NULL'.
ApiCallLine& ApiCallLine::Text(const char* name, const char* value) noexcept {
  if (open_) {
    Name(name);
    if (value == nullptr)
      stream_ << "NULL";
    else
      stream_ << "'" << value << "'";
  }
  return *this;
}

ApiCallLine& ApiCallLine::Option(const char* name, std::int32_t option) noexcept {
  if (open_) {
    Name(name);
    stream_ << OptionName(option) << "(" << option << ")";
  }
  return *this;
}

ApiCallLine& ApiCallLine::ListType(const char* name, std::int32_t listType) noexcept {
  if (open_) {
    Name(name);
    stream_ << ListTypeName(listType) << "(" << listType << ")";
  }
  return *this;
}

// Looks only at whether the pointer is null and never reads what it points to, so the password
// cannot reach the trace.
ApiCallLine& ApiCallLine::Password(const char* name, const void* password) noexcept {
  if (open_) {
    Name(name);
    stream_ << (password != nullptr ? "<hidden>" : "<not set>");
  }
  return *this;
}

ApiCallLine& ApiCallLine::Raw(std::string_view text) noexcept {
  if (open_) stream_ << text;
  return *this;
}

// open_ is cleared first, so a second Commit or a late argument call leaves the finished line
// alone.
void ApiCallLine::Commit() noexcept {
  if (open_) {
    open_ = false;
    stream_.Commit();
  }
}

void TraceApiReturned(yra::ITracer* tracer, const char* exportName, std::int32_t code) noexcept {
  yra::TraceRecord record(tracer, kApiTraceLevel);
  if (!record) return;
  yra::TraceStream stream(record);
  stream << "API CALL: " << exportName << " returned: " << ZepResultText(code);
  stream.Commit();
}

void TraceApiReturnedStatus(yra::ITracer* tracer, const char* exportName, std::int32_t status) noexcept {
  yra::TraceRecord record(tracer, kApiTraceLevel);
  if (!record) return;
  yra::TraceStream stream(record);
  stream << "API CALL: " << exportName << " returned status: " << CheckStatusName(status);
  stream.Commit();
}

}  // namespace zepsdk
