// zep-bases-build and zep-update-build: write a reference-engine bases
// folder or an update folder (one source, the mode fixed at build time).
//
//   zep-bases-build  --out DIR --library FILE [--name NAME] [--rules FILE] [--date SECONDS]
//                    [--phishscan LIBRARY --phishscan-rules FILE] [--url-lists FILE]
//   zep-update-build --out DIR --library FILE [--name NAME] [--squeezed NAME] [--rules FILE] [--date SECONDS]
//                    [--phishscan LIBRARY --phishscan-rules FILE] [--url-lists FILE]
//
// --url-lists: the anti-phishing URL lists (zep/url_lists.h) compiled into
// the deterministic anti-phishing bases.
//
// Exit codes: 0 done, 1 failure, 2 usage.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "zep/bases_builder.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: %s --out DIR --library FILE [--name NAME] [--squeezed NAME] "
               "[--rules FILE] [--date SECONDS] [--phishscan LIBRARY --phishscan-rules FILE] [--url-lists FILE]\n", ZEP_BASES_TOOL);
  return 2;
}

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
  for (int i = 1; i < argc; i += 2) {
    const std::string key = argv[i];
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
  if (out.empty() || library.empty()) return Usage();
  std::string rules;
  if (!rulesFile.empty() && !zep::bases::ReadFile(rulesFile, &rules)) {
    std::fprintf(stderr, "%s: cannot read %s\n", ZEP_BASES_TOOL, rulesFile.c_str());
    return 1;
  }
  zep::bases::PhishscanOptions ap;
  if (phishscan.empty() != phishscanRulesFile.empty()) return Usage();
  ap.library = phishscan;
  if (!phishscanRulesFile.empty() && !zep::bases::ReadFile(phishscanRulesFile, &ap.rules)) {
    std::fprintf(stderr, "%s: cannot read %s\n", ZEP_BASES_TOOL, phishscanRulesFile.c_str());
    return 1;
  }
  std::optional<std::string> urlLists;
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
    if (!name.empty()) {
      o.libraryName = name;
      o.squeezedName = name + ".qbf";
    }
    if (!squeezed.empty()) o.squeezedName = squeezed;
    o.rules = rules;
    o.date = date;
    rc = zep::bases::BuildUpdate(o, &error);
  }
  if (rc != 0) std::fprintf(stderr, "%s: %s\n", ZEP_BASES_TOOL, error.c_str());
  return rc;
}
