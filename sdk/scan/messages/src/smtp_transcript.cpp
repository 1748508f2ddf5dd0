#include <zepsdk/smtp_transcript.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <boost/regex.hpp>

#include <yra/to_string.h>
#include <yra/trace_stream.h>
#include <yra/whole_file.h>

namespace zepsdk {

namespace {

constexpr std::int32_t kWarningLevel = 500;

// Groups: 1 DATA; 2/3 HELO and its argument; 4/5 EHLO; 6/7 MAIL FROM; 8/9
// RCPT TO; 10 greeting reply, 11 its name, 12 the bracket part, 13 the
// address; 14 another 250 reply with 15 its bracketed address.
constexpr const char kLinePattern[] =
    "(DATA)|(HELO +(.+))|(EHLO +(.+))|(MAIL FROM: *(.+))|(RCPT TO: *(.+))|"
    "(250.*hello ([a-zA-Z_.-]+)( +\\[([0-9a-f.:]+)\\])?).*|(250.+\\[([0-9a-f.:]+)\\]).*";

const boost::regex& LinePattern() {
  // "." must match every byte (a transcript without CR LF is one line that
  // may hold bare LFs); boost's matcher keeps its backtracking on the heap.
  // Never freed: a call still running while the host ends in order uses it.
  static const boost::regex& pattern =
      *new const boost::regex(kLinePattern, boost::regex::perl | boost::regex::icase | boost::regex::mod_s);
  return pattern;
}

using Match = boost::match_results<const char*>;

bool Took(const Match& m, int group) { return m[group].matched && m[group].length() > 0; }

void TraceWarning(yra::ITracer* tracer, std::string_view first, std::string_view text, std::string_view last) {
  yra::TraceRecord record(tracer, kWarningLevel);
  if (!record) return;
  yra::TraceStream stream(record);
  stream << first << text << last;
  stream.Commit();
}

// Applies one matching line; false when the parse must stop.
bool Apply(yra::ITracer* tracer, const Match& m, MessageEnvelope& envelope) {
  if (Took(m, 1)) return false;
  if (Took(m, 2)) {
    envelope.heloName = m[3].str();
  } else if (Took(m, 4)) {
    envelope.heloName = m[5].str();
  } else if (Took(m, 6)) {
    envelope.mailFrom = m[7].str();
  } else if (Took(m, 8)) {
    envelope.recipients.push_back(m[9].str());
  } else if (Took(m, 10)) {
    envelope.clientName = m[11].str();
    if (Took(m, 13)) SmtpTranscript::SetSenderAddress(tracer, std::string_view(m[13].first, m[13].length()), envelope);
  } else if (Took(m, 14)) {
    SmtpTranscript::SetSenderAddress(tracer, std::string_view(m[15].first, m[15].length()), envelope);
  }
  return true;
}

// Calls fn(line) for each line in order until fn answers false; lines end
// at CR LF only, and a trailing piece without one is a line when not empty.
template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) break;
    if (!fn(text.substr(start, end - start))) return;
    start = end + 2;
  }
  if (start < text.size()) fn(text.substr(start));
}

}  // namespace

std::vector<std::string_view> SmtpTranscript::SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  ForEachLine(text, [&](std::string_view line) {
    lines.push_back(line);
    return true;
  });
  return lines;
}

void SmtpTranscript::Parse(yra::ITracer* tracer, const void* data, std::size_t length, MessageEnvelope& envelope) {
  if (data == nullptr || length == 0) return;
  const boost::regex& pattern = LinePattern();
  Match m;
  ForEachLine(std::string_view(static_cast<const char*>(data), length), [&](std::string_view line) {
    bool matched = false;
    try {
      matched = boost::regex_match(line.data(), line.data() + line.size(), m, pattern);
    } catch (const std::runtime_error&) {
      // The matcher gave up (complexity or state limit): the line counts as
      // one that matches nothing, and the rest of the transcript still counts.
      TraceWarning(tracer, "SMTP transcript line skipped: too complex to match (", std::to_string(line.size()),
                   " bytes)");
      return true;
    }
    return !matched || Apply(tracer, m, envelope);
  });
}

void SmtpTranscript::ParseFile(yra::ITracer* tracer, const std::string& path, MessageEnvelope& envelope) {
  const std::vector<std::uint8_t> bytes = qm_sdk::ReadWholeFile(qm_sdk::ToWideFromStdString(path));
  Parse(tracer, bytes.data(), bytes.size(), envelope);
}

void SmtpTranscript::SetSenderAddress(yra::ITracer* tracer, std::string_view text, MessageEnvelope& envelope) {
  IpAddress::Parse(text, envelope.senderAddress);
  if (envelope.senderAddress.tag == IpAddress::kNone)
    TraceWarning(tracer, "Invalid IP address in SMTP server HELO/EHLO response: '", text, "'");
}

}  // namespace zepsdk
