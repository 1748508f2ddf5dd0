#include "zepfilter/scanner.h"

#include <cerrno>
#include <mutex>

#include <platform/file.h>
#include <platform/inet.h>
#include <platform/outside_file.h>
#include <zepfilter/engine_life.h>
#include <zepfilter/queue_file.h>
#include <zepfilter/scan_reply.h>

namespace zepfilter {
namespace {

// Reads the queue file: 0 with the bytes, or an errno value. The queue
// looked at the name when the request came; what stands there now is opened
// once, without blocking, and refused unless it is a regular file (EISDIR for
// a folder, EINVAL for a FIFO, socket or device), so a path swapped
// meanwhile can never hold a worker.
platform::Error ReadQueueFile(const std::string& path, std::string* data) {
  platform::OutsideFileOptions options;
  options.max_size = kMaxQueueFileBytes;
  options.cut_at_max_size = true;
  return platform::ReadOutsideFile(path, options, data);
}

}  // namespace

Scanner::Scanner(ProgramState& state, Statistics& stats, const Whitelist& whitelist, Clock& clock)
    : state_(state), stats_(stats), whitelist_(whitelist), clock_(clock) {}

void Scanner::Scan(ScanRequest& request) {
  const std::uint64_t start = clock_.Milliseconds();
  {
    std::string data;
    if (const platform::Error error = ReadQueueFile(request.path(), &data); error != 0)
      request.Reply(state_.out,
                    FormatString("FAILURE Unable to access file: %s, errno=%d", request.path().c_str(), error));
    else
      ScanData(request, data);
  }
  stats_.CountScan(clock_.Milliseconds() - start);
  state_.note_scan_completed();
}

void Scanner::ScanData(ScanRequest& request, const std::string& data) {
  Output& out = state_.out;
  // A reload publishes new settings while workers scan: each scan takes
  // the ones in force as it begins.
  const FilterSettings settings = [&] {
    std::lock_guard<std::recursive_mutex> hold(state_.stats_lock);
    return state_.settings;
  }();
  const EngineApi& api = state_.api;
  const std::size_t envelopeLength = EnvelopeLength(data);
  const ParsedEnvelope envelope = ParseEnvelope(std::string_view(data).substr(0, envelopeLength));

  if (envelope.sender) {
    out.debug_printf("checking whitelist for %s\n", envelope.sender->c_str());
    if (const std::string* pattern = whitelist_.Match(*envelope.sender)) {
      out.log_printf("* %s is whitelisted by %s\n", envelope.sender->c_str(), pattern->c_str());
      request.Reply(out, "ADDHEADER \"" + WhitelistHeaderText(settings) + "\"");
      return;
    }
  }

  const auto call = [&](const char* what, std::int32_t code) {
    if (code != 0) report_call_failure(out, what, code);
    return code == 0;
  };
  std::uint64_t message = 0;
  std::uint64_t result = 0;
  std::int32_t rating = -1;
  if (api.PrepareMessage == nullptr ||
      !call("PrepareMessage failed",
            api.PrepareMessage(&message, data.data() + envelopeLength, data.size() - envelopeLength)))
    message = 0;
  if (message != 0) {
    for (const EnvelopeItem& item : envelope.items) {
      const char* text = item.text.c_str();
      switch (item.kind) {
        case EnvelopeItem::kSender:
          call("MessageSetMailFrom failed", api.MessageSetMailFrom(message, text));
          out.debug_printf("from='%s'\n", text);
          break;
        case EnvelopeItem::kRecipient:
          call("MessageAddRecipient failed", api.MessageAddRecipient(message, text));
          out.debug_printf("rcpt='%s'\n", text);
          break;
        case EnvelopeItem::kIpText: {
          if (item.text == "0.0.0.0") break;
          out.debug_printf("IP='%s'\n", text);
          if (item.text.find('.') != std::string::npos) {
            platform::Ipv4Bytes v4;
            if (platform::ParseIpv4(item.text, &v4))
              call("MessageSetIp4Address failed", api.MessageSetIp4Address(message, v4.data()));
          } else {
            platform::Ipv6Bytes v6;
            if (platform::ParseIpv6(item.text, &v6))
              call("MessageSetIp6Address failed", api.MessageSetIp6Address(message, v6.data()));
          }
          break;
        }
      }
    }
    // The scan's status is not looked at: the rating tells all, and a result
    // that holds an error rates -1.
    if (api.ScanMessage != nullptr) api.ScanMessage(state_.engine_handle.load(), message, &result);
    // 0 to 65535, or all ones (-1) for a result that holds an error.
    if (result != 0 && api.GetResultRating != nullptr) rating = static_cast<std::int32_t>(api.GetResultRating(result));
  }

  if (rating >= settings.alert_level) {
    for (const std::string& target : envelope.targetNames) stats_.CountTarget(target);
    if (envelope.sourceNames.empty())
      stats_.CountSource("Unknown");
    else
      for (const std::string& source : envelope.sourceNames) stats_.CountSource(source);
  }
  stats_.CountScore(ScoreOf(rating));
  request.Reply(out, "ADDHEADER \"" + ScoreHeaderText(settings, rating) + "\"");

  if (result != 0) call("DestroyCheckResult failed", api.DestroyCheckResult(result));
  if (message != 0) call("DestroyMessage failed", api.DestroyMessage(message));
}

}  // namespace zepfilter
