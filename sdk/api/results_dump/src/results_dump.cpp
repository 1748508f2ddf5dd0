/*
 * Writes the outcome of a check as a run of separate trace records. TraceCheckResult decides which
 * lines appear and in what order, and hands Line a small function for each; Line opens the record,
 * lets the function fill the stream and commits it. The level is asked anew for each line, and
 * nothing is kept between calls.
 */
#include <zepsdk/results_dump.h>

#include <yra/trace_stream.h>
#include <zepsdk/name_tables.h>
#include <zepsdk/result_mapping.h>

namespace zepsdk {

namespace {

// Formats and writes one line when the tracer keeps the level; `write` adds
// the pieces to the stream.
template <class Write>
void Line(yra::ITracer* tracer, Write&& write) noexcept {
  yra::TraceRecord record(tracer, kResultsDumpLevel);
  // Returning before `write` runs is what saves the formatting when the level is not kept.
  if (!record) return;
  yra::TraceStream stream(record);
  write(stream);
  stream.Commit();
}

}  // namespace

void TraceCheckResult(std::uint64_t scanId, yra::ITracer* tracer, const CheckResult& result) noexcept {
  if (tracer == nullptr) return;
  Line(tracer, [](yra::TraceStream& s) { s << "MESSAGE SCAN RESULTS"; });
  Line(tracer, [&](yra::TraceStream& s) {
    if (scanId != 0)
      s << "\tscan task: Async scan #" << scanId;
    else
      s << "\tscan task: Sync";
  });
  Line(tracer, [&](yra::TraceStream& s) {
    s << "\tMD5: ";
    if (result.md5.empty())
      s << "<Unknown>";
    else
      s << result.md5;
  });
  Line(tracer, [&](yra::TraceStream& s) {
    s << "\tcheck_status: " << CheckStatusName(static_cast<std::int32_t>(result.status));
  });
  if (result.status == kStatusError) {
    Line(tracer,
         [&](yra::TraceStream& s) { s << "\terror: " << ZepResultText(static_cast<std::int32_t>(result.error)); });
    // An error has no verdict, so rating, method and headers are left out even if the record holds
    // values for them.
    return;
  }
  Line(tracer, [&](yra::TraceStream& s) { s << "\tspam_rating: " << static_cast<std::uint32_t>(result.rating); });
  Line(tracer, [&](yra::TraceStream& s) { s << "\tdetection_technology: " << result.method; });
  Line(tracer, [&](yra::TraceStream& s) {
    s << "\theaders (" << static_cast<std::uint64_t>(result.serviceHeaders.size()) << " total):";
  });
  for (const std::string& header : result.serviceHeaders)
    Line(tracer, [&](yra::TraceStream& s) { s << "\t\t'" << header << "'"; });
}

}  // namespace zepsdk
