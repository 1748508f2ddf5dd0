/*
 * Takes one length-limited line from the input and splits it at spaces into a seq, a command kind
 * and, for FILE, a path.
 */
#include <zepfilter/request_line.h>

namespace zepfilter {

bool read_request_line(platform::LineInput& input, RequestLine* line) {
  return input.ReadLine(kRequestLineMax, &line->text, &line->cut);
}

Request parse_request_line(std::string_view line) {
  Request request;
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) {
    // With no space, the whole line becomes the seq and kind keeps its default.
    request.seq = std::string(line);
    return request;
  }
  request.seq = std::string(line.substr(0, space));
  std::size_t command = space + 1;
  while (command < line.size() && line[command] == ' ') ++command;
  const std::string_view rest = line.substr(command);
  request.rest = std::string(rest);
  // Only four characters are compared, so "QUITX" still counts as QUIT.
  const std::string_view word = rest.substr(0, 4);
  // FILE also needs a space behind it: "q1 FILE" alone becomes kUnknown.
  if (word == "FILE" && rest.size() > 4 && rest[4] == ' ') {
    std::size_t path = 5;
    while (path < rest.size() && rest[path] == ' ') ++path;
    if (path == rest.size()) {
      request.kind = RequestKind::kFileWithoutPath;
    } else {
      request.kind = RequestKind::kFile;
      // Later spaces stay in the path: "FILE  /a b" gives "/a b".
      request.path = std::string(rest.substr(path));
    }
  } else if (word == "INTF") {
    request.kind = RequestKind::kIntf;
  } else if (word == "QUIT") {
    request.kind = RequestKind::kQuit;
  } else {
    request.kind = RequestKind::kUnknown;
  }
  return request;
}

}  // namespace zepfilter
