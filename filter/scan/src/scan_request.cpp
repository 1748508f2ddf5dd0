/*
 * Logs a reply line; one atomic exchange lets only the first caller use the sequence token.
 */
#include "zepfilter/scan_request.h"

namespace zepfilter {

bool ScanRequest::Reply(Output& out, std::string_view rest) {
  const bool first = !answered_.exchange(true);
  // A string_view need not end in a null character, which %s relies on, hence the copy.
  const std::string text(rest);
  out.log_printf("%s %s\n", first ? seq_.c_str() : "*", text.c_str());
  return first;
}

}  // namespace zepfilter
