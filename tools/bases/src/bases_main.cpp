// zep-bases-build and zep-update-build: write a reference-engine bases
// folder or an update folder (one source, the mode fixed at build time).
// --help prints what the tool is for and what each option means.
//
// Exit codes: 0 done (and --help), 1 failure, 2 usage.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "zep/bases_builder.h"

namespace {

// The three conversions take the tool's name, the optional squeezed part and the tool's name
// again. Usage and Help both pass them in that order, so a change to the format must be made in
// both calls.
constexpr char kUsage[] =
    "usage: %s --out DIR --library FILE [--name NAME]%s [--rules FILE] [--date SECONDS]\n"
    "       [--phishscan LIBRARY --phishscan-rules FILE] [--url-lists FILE]\n"
    "       %s --help\n";

// The usage text goes to standard error, so standard output carries text only for --help. The 2 is
// handed back so that main can return it as the exit code.
int Usage() {
  const bool update = std::string(ZEP_BASES_MODE) == "update";
  std::fprintf(stderr, kUsage, ZEP_BASES_TOOL, update ? " [--squeezed NAME]" : "", ZEP_BASES_TOOL);
  return 2;
}

int Help() {
  const bool update = std::string(ZEP_BASES_MODE) == "update";
  std::printf(kUsage, ZEP_BASES_TOOL, update ? " [--squeezed NAME]" : "", ZEP_BASES_TOOL);
  if (update) {
    std::printf(
        "\n"
        "Writes the files of an update of the reference anti-spam engine into DIR:\n"
        "the engine library squeezed, the plug-in list naming it, its rules and its\n"
        "date. DIR is the \"core\" folder of what zep-update-folder then turns into an\n"
        "update source folder (zep-update-folder build INPUT SOURCE, DIR = INPUT/core).\n");
  } else {
    std::printf(
        "\n"
        "Writes compiled bases of the reference anti-spam engine into DIR, as an\n"
        "engine's working folder holds them: db.fs (the plug-in records, rules and\n"
        "date) and plugins/ with the engine library.\n");
  }
  std::printf(
      "\n"
      "  --out DIR          the folder to write (made when missing)\n"
      "  --library FILE     the engine library (zep-refengine.so)\n"
      "  --name NAME        the library's name in the plug-in records (default\n"
      "                     zep-refengine.so); a name ending in \".dll\" is written\n"
      "                     and loaded as the same name ending in \".so\"\n");
  if (update) {
    std::printf("  --squeezed NAME    the file of the squeezed library (default NAME.qbf)\n");
  }
  std::printf(
      "  --rules FILE       the engine's rules (as standins/refengine/data/\n"
      "                     reference-rules.txt); none: empty rules\n"
      "  --date SECONDS     the date of the %s, in seconds since 1970-01-01 UTC\n"
      "                     (default 1700000000). The engine compiles an update whose\n"
      "                     date differs from its bases' date. It is not the\n"
      "                     \"Database time\" the filter program prints: that is the\n"
      "                     release date of the update source folder\n"
      "                     (zep-update-folder build --release-date FILETIME)\n"
      "  --phishscan LIBRARY --phishscan-rules FILE\n"
      "                     the heuristic anti-phishing library and its rules, which\n"
      "                     the default options need; each rules line is checked as\n"
      "                     the library reads it, and a bad one is refused by number\n"
      "  --url-lists FILE   anti-phishing URL lists, compiled into the deterministic\n"
      "                     anti-phishing bases; a bad line is refused by number\n"
      "  --help             this text\n"
      "\n"
      "Exit codes: 0 done, 1 failure (the reason on standard error), 2 usage.\n",
      update ? "update" : "bases");
  return 0;
}

// Digits only, because strtoull by itself would also take leading spaces and a sign, and would
// turn "-1" into a huge number. At most 19 digits, because the largest such value,
// 9999999999999999999, still fits in 64 bits (the limit is 18446744073709551615), so the
// conversion cannot overflow. On refusal *out keeps its old value.
bool Seconds(const std::string& text, std::uint64_t* out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19) return false;
  *out = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = ZEP_BASES_MODE;
  std::string out, library, name, squeezed, rulesFile, phishscan, phishscanRulesFile, urlListsFile;
  std::uint64_t date = 1700000000;
  // Options come as pairs of key and value, hence the step of two. --help is recognized only where
  // a key may stand: in "--out --help" it is taken as the folder's name. An option given twice
  // keeps its last value.
  for (int i = 1; i < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--help" || key == "-h") return Help();
    // A key at the very end has no value: with "--out" alone argc is 2 and i + 1 is 2, which ends
    // in the usage text instead of a read past the arguments.
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[i + 1];
    if (key == "--out") out = value;
    else if (key == "--library") library = value;
    else if (key == "--name") name = value;
    else if (key == "--squeezed") squeezed = value;
    else if (key == "--rules") rulesFile = value;
    else if (key == "--phishscan") phishscan = value;
    else if (key == "--phishscan-rules") phishscanRulesFile = value;
    else if (key == "--url-lists") urlListsFile = value;
    else if (key == "--date") {
      if (!Seconds(value, &date)) return Usage();
    } else {
      return Usage();
    }
  }
  // An option given with an empty value counts as missing here, since only the text is kept and
  // not whether the option was seen.
  if (out.empty() || library.empty()) return Usage();
  std::string rules;
  // Without --rules nothing is read and the rules stay empty. A file that cannot be read is a
  // failure (1), not a usage error (2).
  if (!rulesFile.empty() && !zep::bases::ReadFile(rulesFile, &rules)) {
    std::fprintf(stderr, "%s: cannot read %s\n", ZEP_BASES_TOOL, rulesFile.c_str());
    return 1;
  }
  zep::bases::PhishscanOptions ap;
  // The library and its rules go together: the two tests differ exactly when one of them is given
  // without the other.
  if (phishscan.empty() != phishscanRulesFile.empty()) return Usage();
  ap.library = phishscan;
  if (!phishscanRulesFile.empty() && !zep::bases::ReadFile(phishscanRulesFile, &ap.rules)) {
    std::fprintf(stderr, "%s: cannot read %s\n", ZEP_BASES_TOOL, phishscanRulesFile.c_str());
    return 1;
  }
  // The optional keeps "no lists asked for" apart from "a list file that is empty".
  std::optional<std::string> urlLists;
  // emplace() runs only when a file was named, because && stops before it otherwise. It makes an
  // empty string inside the optional, and ReadFile fills that string in place.
  if (!urlListsFile.empty() && !zep::bases::ReadFile(urlListsFile, &urlLists.emplace())) {
    std::fprintf(stderr, "%s: cannot read %s\n", ZEP_BASES_TOOL, urlListsFile.c_str());
    return 1;
  }
  std::string error;
  int rc = 0;
  if (mode == "bases") {
    zep::bases::BasesOptions o;
    o.folder = out;
    o.library = library;
    o.phishscan = ap;
    o.urlLists = urlLists;
    // Without --name the field keeps the default that the options type gives it.
    if (!name.empty()) o.libraryName = name;
    o.rules = rules;
    o.date = date;
    rc = zep::bases::BuildBases(o, &error);
  } else {
    zep::bases::UpdateOptions o;
    o.folder = out;
    o.library = library;
    o.phishscan = ap;
    o.urlLists = urlLists;
    // The order matters: a new library name first gives the squeezed name too (engine.dll gives
    // engine.dll.qbf), and an explicit --squeezed then replaces it. The other way round, --name
    // would overwrite what the user asked for.
    if (!name.empty()) {
      o.libraryName = name;
      o.squeezedName = name + ".qbf";
    }
    if (!squeezed.empty()) o.squeezedName = squeezed;
    o.rules = rules;
    o.date = date;
    rc = zep::bases::BuildUpdate(o, &error);
  }
  // The builder's return value becomes the exit code as it is, so what it returns must keep to the
  // codes listed at the top.
  if (rc != 0) std::fprintf(stderr, "%s: %s\n", ZEP_BASES_TOOL, error.c_str());
  return rc;
}
