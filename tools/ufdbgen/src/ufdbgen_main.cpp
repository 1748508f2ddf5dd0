// zep-ufdbgen: writes URL-mask databases, their "mrx.set" and "urls.tsv".
//
//   zep-ufdbgen --out FOLDER [--seed N] [--files N] [--categories N]
//               [--black-keys N] [--white-keys N] [--black-masks N]
//               [--white-masks N] [--urls N] [--prefix NAME]
//               [--pack none|stored|zlib] [--corrupt FOLDER]
//
// --corrupt also writes one corrupt variant per loader check and its
// "expected.tsv" into FOLDER. Exit status: 0 done, 1 failure, 2 usage.
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <string>

#include "zep/ufdbgen.h"

namespace {

// Returns 2 so that a caller can report and exit in one statement. The help option prints through
// it as well, but drops that result and exits with 0.
int Usage(const std::string& why) {
  std::cerr << "zep-ufdbgen: " << why << "\n"
            << "usage: zep-ufdbgen --out FOLDER [--seed N] [--files N] [--categories N]\n"
            << "                   [--black-keys N] [--white-keys N] [--black-masks N]\n"
            << "                   [--white-masks N] [--urls N] [--prefix NAME]\n"
            << "                   [--pack none|stored|zlib] [--corrupt FOLDER]\n";
  return 2;
}

// Accepts the text only when all of it is a number no larger than max; out keeps its old value on
// failure. Base 0 also admits hexadecimal and octal, so "0x10" gives 16 and "010" gives 8.
bool Number(const char* text, std::uint64_t max, std::uint64_t& out) {
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an older error would
  // otherwise reject a good number.
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  zep::ufdbgen::Options o;
  std::string corrupt;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      Usage("writes URL-mask databases");
      return 0;
    }
    // Apart from help, options come in pairs with a value. This check runs before the name is
    // looked at, so an unknown option at the end is reported as lacking a value.
    if (i + 1 >= argc) return Usage(arg + " needs a value");
    const char* value = argv[++i];
    std::uint64_t n = 0;
    // Parses into the 64-bit n first and narrows only after the range check, so a value such as
    // 4294967296 is refused instead of becoming 0.
    auto count = [&](std::uint32_t& field) {
      if (!Number(value, 0xFFFFFFFFu, n)) return false;
      field = static_cast<std::uint32_t>(n);
      return true;
    };
    // Stays true for options whose text is taken as it stands; the numeric options and the pack
    // choice can clear it.
    bool ok = true;
    if (arg == "--out") o.folder = value;
    else if (arg == "--seed") ok = Number(value, ~0ull, o.seed);
    else if (arg == "--files") ok = count(o.files);
    else if (arg == "--categories") ok = count(o.categories);
    else if (arg == "--black-keys") ok = count(o.black_keys);
    else if (arg == "--white-keys") ok = count(o.white_keys);
    else if (arg == "--black-masks") ok = count(o.black_masks);
    else if (arg == "--white-masks") ok = count(o.white_masks);
    else if (arg == "--urls") ok = count(o.urls);
    else if (arg == "--prefix") o.name_prefix = value;
    else if (arg == "--corrupt") corrupt = value;
    else if (arg == "--pack") {
      const std::string p = value;
      if (p == "none") o.pack = zep::ufdbgen::Pack::kNone;
      else if (p == "stored") o.pack = zep::ufdbgen::Pack::kStored;
      else if (p == "zlib") o.pack = zep::ufdbgen::Pack::kZlib;
      else ok = false;
    } else {
      return Usage("unknown option " + arg);
    }
    if (!ok) return Usage("bad value for " + arg);
  }
  if (o.folder.empty()) return Usage("no output folder (--out)");
  // Checked after the loop, so the default prefix passes through the same test as a given one.
  if (o.name_prefix.empty() || o.name_prefix.find('/') != std::string::npos) return Usage("bad --prefix");
  std::string error;
  if (zep::ufdbgen::Generate(o, &error) != 0) {
    std::cerr << "zep-ufdbgen: " << error << "\n";
    return 1;
  }
  // Runs only once the normal output has succeeded and reuses its seed, so status 1 from here can
  // leave a generated folder behind.
  if (!corrupt.empty() && zep::ufdbgen::WriteCorruptVariants(corrupt, o.seed, &error) != 0) {
    std::cerr << "zep-ufdbgen: " << error << "\n";
    return 1;
  }
  return 0;
}
