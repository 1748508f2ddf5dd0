// Request lines of the mail server's external-filter protocol.
//
// Contract
// - read_request_line reads one line of the input up to its line feed and
//   not one byte further (platform::LineInput: the input is looked at, not
//   read ahead), keeping the first kRequestLineMax characters and dropping
//   the rest of a longer line (`cut` tells). The line feed is not kept; a
//   carriage return before it is. End of input, also in the middle of a
//   line, gives false and drops the partial line; so do a read error and a
//   wait of the reader that gives up. One reader serves an input for as
//   long as it is read (it keeps what it looked at past a line for the next
//   lines, and its private pipe); there is no form that makes a reader per
//   line.
// - parse_request_line splits "<seq> <command> [arguments]": the first space
//   ends the sequence token, further spaces before the command are skipped,
//   commands are matched on their first four characters, case-sensitively.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <platform/line_input.h>

namespace zepfilter {

inline constexpr std::size_t kRequestLineMax = 1043;

struct RequestLine {
  std::string text;
  bool cut = false;
};

bool read_request_line(platform::LineInput& input, RequestLine* line);

enum class RequestKind {
  kMissingCommand,   // no space in the line
  kFile,             // FILE, a space, a path
  kFileWithoutPath,  // FILE followed by spaces only
  kIntf,
  kQuit,
  kUnknown,
};

struct Request {
  RequestKind kind = RequestKind::kMissingCommand;
  std::string seq;   // the sequence token (the whole line for kMissingCommand)
  std::string rest;  // the text from the command word on
  std::string path;  // kFile: from the first non-space after FILE to the end
};

Request parse_request_line(std::string_view line);

}  // namespace zepfilter
