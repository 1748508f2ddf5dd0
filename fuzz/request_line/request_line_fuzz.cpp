// Request lines from the mail server, as the filter's loop reads them: any
// bytes go through the line reader (one byte per read, cut at the line
// limit) and the request parser, and every parse accounts for its line.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <zepfilter/request_line.h>

namespace {

using namespace zepfilter;

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckParse(const std::string& line) {
  const Request r = parse_request_line(line);
  const std::size_t space = line.find(' ');
  if (r.kind == RequestKind::kMissingCommand) {
    Check(space == std::string::npos && r.seq == line && r.rest.empty() && r.path.empty());
    return;
  }
  Check(space != std::string::npos && r.seq == line.substr(0, space));
  // The line is the token, a space, any further spaces, then the rest.
  Check(line.size() >= r.rest.size() && line.compare(line.size() - r.rest.size(), r.rest.size(), r.rest) == 0);
  Check(line.find_first_not_of(' ', space) == std::string::npos ? r.rest.empty()
                                                                 : r.rest[0] != ' ');
  switch (r.kind) {
    case RequestKind::kFile:
      Check(r.rest.compare(0, 5, "FILE ") == 0 && !r.path.empty() && r.path[0] != ' ');
      Check(r.rest.compare(r.rest.size() - r.path.size(), r.path.size(), r.path) == 0);
      break;
    case RequestKind::kFileWithoutPath:
      Check(r.rest.compare(0, 5, "FILE ") == 0 && r.rest.find_first_not_of(' ', 4) == std::string::npos);
      break;
    case RequestKind::kIntf: Check(r.rest.compare(0, 4, "INTF") == 0); break;
    case RequestKind::kQuit: Check(r.rest.compare(0, 4, "QUIT") == 0); break;
    default: Check(r.path.empty()); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t put = ::write(fds[1], input.data() + done, input.size() - done);
      if (put <= 0) break;
      done += static_cast<std::size_t>(put);
    }
    ::close(fds[1]);
  });
  std::size_t consumed = 0;
  RequestLine line;
  while (read_request_line(fds[0], &line)) {
    const std::size_t end = input.find('\n', consumed);
    Check(end != std::string_view::npos);
    const std::string_view whole = input.substr(consumed, end - consumed);
    Check(line.cut == (whole.size() > kRequestLineMax));
    Check(line.text == whole.substr(0, kRequestLineMax));
    CheckParse(line.text);
    consumed = end + 1;
  }
  Check(input.find('\n', consumed) == std::string_view::npos);  // only a partial line was left
  writer.join();
  ::close(fds[0]);
  return 0;
}
