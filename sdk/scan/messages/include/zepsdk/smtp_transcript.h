// SmtpTranscript: completes a scan's envelope from the text of the SMTP
// session in which the message was received.
//
// Contract
// - Lines are cut at every CR LF pair only; a bare CR or LF is part of a
//   line. An empty piece between two adjacent separators is an empty line;
//   the piece after the last separator is a line only when not empty.
// - Each line must match as a whole one alternative of the fixed pattern
//   (Perl syntax, case-insensitive; "." matches any byte):
//   DATA | HELO name | EHLO name | MAIL FROM: value | RCPT TO: value |
//   250 ... hello name [address] ... | 250 ... [address] ...
//   in that order of preference. Actions: DATA stops the parse (later lines
//   are ignored); HELO/EHLO set the HELO name; MAIL FROM sets the sender;
//   RCPT TO appends a recipient; the greeting reply sets the client name and,
//   with a bracketed address after the name, the sender address; another 250
//   reply with a bracketed address sets the sender address. Values are taken
//   byte for byte, nothing trimmed. Lines that match nothing are skipped.
// - SetSenderAddress parses the text with IpAddress::Parse; a text that does
//   not parse leaves the address as it was, and when the envelope then has no
//   address at all a warning (level 500) is traced: "Invalid IP address in
//   SMTP server HELO/EHLO response: '" + text + "'".
// - Matching is bounded: the matcher keeps its backtracking state on the heap
//   (no recursion) and gives up on a line that exceeds its complexity limit;
//   such a line is skipped with a level-500 trace. Other failures: ParseFile
//   lets the whole-file reader's exceptions through (missing, unreadable, or
//   above 0xFFFFFFFF bytes) and the path conversion's; std::bad_alloc passes.
// - The tracer may be null (nothing traced).
// - Threading: works only on the given envelope; the compiled pattern is
//   shared read-only; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <yra/object.h>
#include <zepsdk/message_envelope.h>

namespace zepsdk {

class SmtpTranscript {
 public:
  static void ParseFile(yra::ITracer* tracer, const std::string& path, MessageEnvelope& envelope);
  static void Parse(yra::ITracer* tracer, const void* data, std::size_t length, MessageEnvelope& envelope);
  static void SetSenderAddress(yra::ITracer* tracer, std::string_view text, MessageEnvelope& envelope);

  // The lines of a transcript, as views into `text`.
  static std::vector<std::string_view> SplitLines(std::string_view text);
};

}  // namespace zepsdk
