// The mail server's queue file: envelope lines, an empty line, the message.
//
//   P <sender@example.org>          the sender (MAIL FROM)
//   R <rcpt@example.net>            one line per recipient
//   S host.example [192.0.2.7]      the sending host and its address
//
// Contract
// - EnvelopeLength: the file has an envelope when it starts with an upper-case
//   letter A-Z and a space; the envelope then runs up to and including its
//   first empty line, whether that line ends in LF or in CR LF (a line is
//   empty when it holds nothing, or only a CR, before its LF). No empty line,
//   or no such start: 0, and the whole file is the message.
// - ParseEnvelope reads the envelope line by line; each search for "<", ">",
//   "[" and "]" stays inside its line (from the line's third character on),
//   so the message can never supply an address. A line is recognised by its
//   first character: P sets the sender (the last P line with an address
//   wins), R adds a recipient, S names a source and, when it carries an
//   address text in brackets, the sending address. Addresses and address
//   texts of fewer than 2 characters are ignored; they are cut to 1022
//   characters and at a zero byte. Source and target names for the
//   statistics are cut to 98 characters: a source is the S line after its
//   first two characters without the line end, a target the R line's address.
// - Pure functions: any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zepfilter {

inline constexpr std::size_t kMaxEnvelopeAddress = 1022;

std::size_t EnvelopeLength(std::string_view data);

// What one envelope line hands the engine, in line order.
struct EnvelopeItem {
  enum Kind { kSender, kRecipient, kIpText } kind;
  std::string text;
};

struct ParsedEnvelope {
  std::vector<EnvelopeItem> items;
  std::optional<std::string> sender;     // the last P line's address
  std::vector<std::string> sourceNames;  // S lines, for the statistics
  std::vector<std::string> targetNames;  // R lines, for the statistics
};

ParsedEnvelope ParseEnvelope(std::string_view envelope);

}  // namespace zepfilter
