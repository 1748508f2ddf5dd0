/*
 * Compiles black and white URL lists, written one entry per line, into the bytes of a ufdb
 * database. Each line is split into words and checked, then its entry goes to one of four vectors,
 * chosen by list and kind: keys pass through UrlKey, masks are kept as text. The database is
 * written once, after the last line, so a refused line leaves the caller's output untouched.
 */
#include "zep/url_lists.h"

#include <sstream>

#include "zep/ufdb_file.h"
#include "zep/ufdbgen.h"

namespace zep::bases {
namespace {

bool Refuse(std::string* error, int line, const std::string& why) {
  *error = "line " + std::to_string(line) + ": " + why;
  return false;
}

// Why `text` can never be what the check compares, or empty when it can.
std::string Unusable(const std::string& text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E) return "'" + text + "' holds a byte that is not printable ASCII";
    if (c >= 'A' && c <= 'Z') return "'" + text + "' has capital letters; URLs are compared in small letters";
  }
  if (text.find("://") != std::string::npos) return "'" + text + "' has a scheme; write it without one";
  if (text.rfind("www.", 0) == 0) return "'" + text + "' starts with 'www.', which is dropped from every URL";
  return {};
}

}  // namespace

bool CompileUrlLists(const std::string& text, std::vector<std::uint8_t>* database, std::string* error) {
  zep::ufdbgen::UfdbFile file;
  // The one record that black entries refer to by index 0. Each black key or mask pushes its own
  // 0, so the index vectors stay as long as the entry vectors.
  file.records = {{{1, 1}}};
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string list, kind, entry, extra;
    // Blank and comment lines are skipped after they were counted, so the number in a refusal
    // matches the line in the file.
    if (!(words >> list) || list[0] == '#') continue;
    if (!(words >> kind >> entry) || (words >> extra))
      return Refuse(error, number, "expected '<black|white> <key|mask> <text>'");
    if (list != "black" && list != "white") return Refuse(error, number, "'" + list + "' is not black or white");
    if (kind != "key" && kind != "mask") return Refuse(error, number, "'" + kind + "' is not key or mask");
    if (const std::string why = Unusable(entry); !why.empty()) return Refuse(error, number, why);
    const bool black = list == "black";
    if (kind == "key") {
      (black ? file.black_keys : file.white_keys).push_back(zep::ufdbgen::UrlKey(entry));
      if (black) file.black_key_records.push_back(0);
    } else {
      (black ? file.black_masks : file.white_masks).push_back(entry);
      if (black) file.black_mask_records.push_back(0);
    }
  }
  *database = zep::ufdbgen::WriteUfdb(file, nullptr);
  return true;
}

}  // namespace zep::bases
