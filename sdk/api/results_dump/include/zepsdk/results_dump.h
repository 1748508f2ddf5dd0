// TraceCheckResult: the outcome of one check as a block of trace lines that
// an administrator reads in the library's log.
//
// Contract
// - Every line is a record of its own at level 700:
//     "MESSAGE SCAN RESULTS"
//     "\tscan task: Sync" (scan id 0) or "\tscan task: Async scan #<id>"
//     "\tMD5: <md5>" ("<Unknown>" when the record has no MD5 text)
//     "\tcheck_status: <CheckStatusName>"
//   then for status ERROR "\terror: <ZepResultText of the error>" and nothing
//   more; otherwise
//     "\tspam_rating: <rating>", "\tdetection_technology: <method>",
//     "\theaders (<n> total):" and "\t\t'<header>'" per service header.
//   Numbers are unsigned decimal.
// - A null tracer or a tracer that does not keep level 700 gets nothing and
//   no line is formatted. Never throws.
// - Threading: reads the record only; the caller keeps it alive and unchanged.
#pragma once

#include <cstdint>

#include <yra/object.h>
#include <zepsdk/check_result.h>

namespace zepsdk {

constexpr std::int32_t kResultsDumpLevel = 700;

void TraceCheckResult(std::uint64_t scanId, yra::ITracer* tracer, const CheckResult& result) noexcept;

}  // namespace zepsdk
