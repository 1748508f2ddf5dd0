// The anti-phishing URL lists of a bases folder or an update, written as a
// short text and compiled into one URL-mask database ("UFDB" file).
//
// Contract:
// - One entry a line: the list ("black" or "white"), the kind ("key" or
//   "mask") and the text, separated by blanks. Blank lines and lines whose
//   first word starts with "#" are skipped.
// - A key is compared whole with the forms the check makes of a URL: the URL
//   without its scheme and a leading "www." (and without a final "/"), that
//   URL up to its last folder, its host, and its domain (the host's last two
//   labels). So "key bank-alerts.example" lists every URL of that domain and
//   "key login.example.net/verify" every URL of that folder. A mask is
//   matched by the check's mask matcher: "*" any run, "?" one character.
// - Texts are written as the check compares URLs: printable ASCII without
//   capital letters, no scheme ("://") and no leading "www.". A line that
//   breaks a rule is refused with "line <n>: <why>", so no entry can be
//   silently dead.
// - Black entries all carry one category record; white always wins, as in
//   the check itself. The result is the file's bytes (not packed).
// Threading: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zep::bases {

// The database compiled from `text`; false with *error set on a bad line.
bool CompileUrlLists(const std::string& text, std::vector<std::uint8_t>* database, std::string* error);

}  // namespace zep::bases
