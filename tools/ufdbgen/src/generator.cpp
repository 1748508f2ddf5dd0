/*
 * Builds a set of URL-mask database files together with URLs whose verdicts are known beforehand.
 * Entries are made along with recipes for URLs that hit them: the entries go to the list dealt out
 * to the files and to an in-memory oracle, the recipes to a list of makers. Once all entries exist
 * the files are written, then the makers run, and the oracle must agree with the verdict each
 * maker intends. The random choices share one generator state, so adding, dropping or moving a
 * draw changes what is drawn after it for the same seed.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "zep/ufdb_file.h"
#include "zep/bundle_writer.h"
#include "zep/ufdbgen.h"

namespace zep::ufdbgen {

std::uint64_t UrlKey(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_md5(), nullptr);
  std::uint64_t lo = 0, hi = 0;
  // Going down from byte 7 leaves d[0] and d[8] in the lowest byte of their halves, which is the
  // little-endian reading.
  for (int i = 7; i >= 0; --i) {
    lo = (lo << 8) | d[i];
    hi = (hi << 8) | d[i + 8];
  }
  return lo ^ hi;
}

// Going back to the last star is enough, since it can take whatever an earlier star would have
// taken. With "*ab" and "aab" the star first takes nothing, "a" matches and "b" fails on the
// second "a"; then the star takes one byte and "ab" matches the rest.
bool WildcardMatch(const std::string& p, const std::string& t) {
  // Greedy match with one backtrack point: the last star seen.
  std::size_t i = 0, j = 0, star = std::string::npos, mark = 0;
  while (j < t.size()) {
    if (i < p.size() && (p[i] == '?' || p[i] == t[j])) {
      ++i;
      ++j;
    } else if (i < p.size() && p[i] == '*') {
      star = i++;
      mark = j;
    } else if (star != std::string::npos) {
      i = star + 1;
      j = ++mark;
    } else {
      return false;
    }
  }
  while (i < p.size() && p[i] == '*') ++i;
  // Anything but stars left in the pattern would need a byte the text no longer has.
  return i == p.size();
}

namespace {

// splitmix64: the same numbers from the same seed on every platform.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // For n = 0 nothing is drawn, so the state does not move.
  std::uint32_t Below(std::uint64_t n) { return n == 0 ? 0 : static_cast<std::uint32_t>(Next() % n); }
  bool Chance(int percent) { return Below(100) < static_cast<std::uint32_t>(percent); }
  template <class T>
  void Shuffle(std::vector<T>& v) {
    // Fisher-Yates from the end. std::shuffle leaves the use of its random numbers to the library,
    // so its order could differ between platforms.
    for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[Below(i)]);
  }

 private:
  std::uint64_t s_;
};

// NewBase picks with Below(6), so that number must follow the length of this list.
const char* const kTlds[] = {"com", "net", "org", "info", "biz", "io"};

// The length lies between min and max, both included, and max must not be below min. A min of 0
// can give an empty string.
std::string Letters(Rng& rng, int min, int max) {
  std::string s;
  const int n = min + static_cast<int>(rng.Below(static_cast<std::uint64_t>(max - min + 1)));
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + rng.Below(26)));
  // A label that begins "www" would lose it to the normalised host's start.
  if (s.rfind("www", 0) == 0) s[0] = 'x';
  return s;
}

// The body runs at least once, so 0 gives "0"; 36 gives "10".
std::string Base36(std::uint64_t v) {
  std::string s;
  do {
    s.insert(s.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  } while (v != 0);
  return s;
}

// The normalised form of a URL made in the restricted alphabet: no escapes,
// no case, no port or user; only the scheme, a leading "www.", the fragment
// and a final "/" need handling.
struct Norm {
  std::string buffer;
  std::size_t hs = 0, he = 0, ue = 0;
  std::string Host() const { return buffer.substr(hs, he - hs); }
  std::string Compared() const { return buffer.substr(hs, ue - hs); }
};

Norm Normalize(std::string url) {
  if (url.rfind("http://", 0) == 0) url.erase(0, 7);
  const std::size_t hash = url.find('#');
  if (hash != std::string::npos) url.resize(hash);
  Norm n;
  n.buffer = url;
  n.he = std::min(url.find_first_of("/?"), url.size());
  n.hs = url.rfind("www.", 0) == 0 ? 4 : 0;
  n.ue = url.size();
  // The first test keeps ue from falling below he and back() away from an empty string.
  if (n.ue > n.he && url.back() == '/') --n.ue;
  return n;
}

// Gives the strings to look up as keys, at most four. For "ab.k0x.com/p/q.html?z=1" they are the
// whole of it, "ab.k0x.com/p", "ab.k0x.com" and "k0x.com". A bare host appears twice, which does
// not matter to a lookup.
std::vector<std::string> Candidates(const Norm& n) {
  std::vector<std::string> out;
  if (n.hs == n.ue) return out;
  const std::string& b = n.buffer;
  out.push_back(b.substr(n.hs, n.ue - n.hs));
  std::size_t s = std::string::npos;
  // Stops at the query, whose slashes do not separate directories.
  for (std::size_t i = n.hs; i < n.ue && b[i] != '?'; ++i)
    if (b[i] == '/') s = i;
  // Leaves out a cut that would only drop an ending slash, or that would give the bare host, which
  // is added next anyway.
  if (s != std::string::npos && s + 1 != n.ue && s != n.he) out.push_back(b.substr(n.hs, s - n.hs));
  out.push_back(b.substr(n.hs, n.he - n.hs));
  int dots = 0;
  for (std::size_t i = n.he; i > n.hs + 1;) {
    --i;
    // The last two labels start after the second dot from the right; a host with one dot adds
    // nothing here.
    if (b[i] == '.' && ++dots == 2) {
      out.push_back(b.substr(i + 1, n.he - i - 1));
      break;
    }
  }
  return out;
}

// The last two labels of a host, or the host itself.
std::string BaseDomain(const std::string& host) {
  const std::size_t last = host.rfind('.');
  // A dot at position 0 has to stop here, since last - 1 would wrap to npos and the search would
  // find the same dot again.
  if (last == std::string::npos || last == 0) return host;
  const std::size_t prev = host.rfind('.', last - 1);
  return prev == std::string::npos ? host : host.substr(prev + 1);
}

// Kept in two forms: text goes into a file, the patterns tell the oracle what that text is taken
// to match. base must equal what BaseDomain gives for the hosts the mask covers, because MaskHit
// finds masks by it alone.
struct Mask {
  std::string text;
  std::string base;                        // its literal last two host labels
  std::vector<std::string> host_patterns;  // matched against the host alone
  std::vector<std::string> url_patterns;   // matched against the compared URL
  bool black = false;
};

struct Oracle {
  std::unordered_set<std::string> white_keys, black_keys;
  std::unordered_map<std::string, std::vector<const Mask*>> masks;  // by base domain

  bool MaskHit(const Norm& n, bool black) const {
    const std::string host = n.Host();
    const auto it = masks.find(BaseDomain(host));
    if (it == masks.end()) return false;
    const std::string url = n.Compared();
    for (const Mask* m : it->second) {
      if (m->black != black) continue;
      for (const std::string& p : m->host_patterns)
        if (WildcardMatch(p, host)) return true;
      for (const std::string& p : m->url_patterns)
        if (WildcardMatch(p, url)) return true;
    }
    return false;
  }
  // Both white lookups come before the first black one; this order is what makes white win.
  int Verdict(const std::string& url) const {
    const Norm n = Normalize(url);
    const std::vector<std::string> cands = Candidates(n);
    for (const std::string& c : cands)
      if (white_keys.count(c)) return 1;
    if (MaskHit(n, false)) return 1;
    for (const std::string& c : cands)
      if (black_keys.count(c)) return 2;
    if (MaskHit(n, true)) return 2;
    return 0;
  }
};

struct Entry {
  bool black = false;
  bool mask = false;
  std::string text;          // key entry or mask text
  // Index into categories_, which WriteFiles turns into a record number of the file. White entries
  // keep 0 and it is not read for them.
  std::uint32_t category = 0;
  std::size_t mask_index = 0;  // into the mask store, for masks
};

// make can run many times and draws fresh parts from the generator it is given; whatever it
// returns must earn verdict.
struct UrlMaker {
  std::function<std::string(Rng&)> make;
  int verdict;
};

// Returns 1 so that a caller can report and leave in one statement; with a null error the text is
// dropped.
int Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return 1;
}

// Writes next to the target and then renames, so a half-written file does not appear under the
// final name. The inner block closes the stream before the rename.
bool WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  return !ec;
}

bool WriteText(const std::string& path, const std::string& text) {
  return WriteBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Good for one Run, since entries, makers and names pile up in the members. The options are held
// by reference and must outlive the object.
class Generator {
 public:
  explicit Generator(const Options& o) : o_(o), rng_(o.seed) {}

  int Run(std::string* error) {
    if (o_.files == 0) return Fail(error, "at least one file is needed");
    if (o_.categories == 0 && (o_.black_keys != 0 || o_.black_masks != 0))
      return Fail(error, "black entries need at least one category");
    // At this limit 5001 records of at most 7 bytes take 35007 bytes, so their offsets still fit a
    // two-byte link.
    if (o_.categories > 5000) return Fail(error, "at most 5000 categories");
    MakeCategories();
    budget_[0] = o_.white_keys;
    budget_[1] = o_.white_masks;
    budget_[2] = o_.black_keys;
    budget_[3] = o_.black_masks;
    // Takes its entries out of the budgets, and the loops after it use up the rest, so the totals
    // still equal the options.
    MakeOverlaps();
    while (budget_[0] != 0) AddKey(false), --budget_[0];
    while (budget_[1] != 0) AddMask(false), --budget_[1];
    while (budget_[2] != 0) AddKey(true), --budget_[2];
    while (budget_[3] != 0) AddMask(true), --budget_[3];
    // The bound is read again on each turn and grows with the list, so about a tenth of all makers
    // end up unlisted. The default options give 435 makers for listed URLs and then 48 of these,
    // as (435 + 48) / 10 is 48.
    for (int i = 0; i < std::max<int>(1, static_cast<int>(makers_.size() / 10)); ++i) {
      // "example" is not in kTlds, so these hosts share no base domain with a key or mask entry.
      const std::string host = "n" + Base36(i) + ".unlisted-" + Letters(rng_, 3, 6) + ".example";
      makers_.push_back({[host](Rng& r) { return "http://" + host + "/" + Letters(r, 2, 8); }, 0});
    }
    std::error_code ec;
    std::filesystem::create_directories(o_.folder, ec);
    if (ec) return Fail(error, "cannot create '" + o_.folder + "': " + ec.message());
    if (int r = WriteFiles(error)) return r;
    return WriteUrls(error);
  }

 private:
  void MakeCategories() {
    std::set<CategoryPairs> seen;
    while (categories_.size() < o_.categories) {
      CategoryPairs c;
      const std::uint32_t n = 1 + rng_.Below(3);
      // The set drops equal pairs and sorts the rest, so the same pairs drawn in another order
      // compare equal in seen and the category is drawn again.
      std::set<std::pair<std::uint8_t, std::uint8_t>> pairs;
      while (pairs.size() < n)
        pairs.emplace(static_cast<std::uint8_t>(1 + rng_.Below(40)), static_cast<std::uint8_t>(rng_.Below(10)));
      c.assign(pairs.begin(), pairs.end());
      if (seen.insert(c).second) categories_.push_back(c);
    }
  }

  // A base has one dot and starts with "k", so BaseDomain returns it for itself and for its
  // subdomains, and normalising takes nothing off its front.
  std::string NewBase() {
    return "k" + Base36(next_name_++) + Letters(rng_, 1, 4) + "." + kTlds[rng_.Below(6)];
  }
  std::uint32_t Category() { return rng_.Below(o_.categories); }

  void AddKeyEntry(bool black, const std::string& text) {
    (black ? oracle_.black_keys : oracle_.white_keys).insert(text);
    entries_.push_back({black, false, text, black ? Category() : 0, 0});
  }

  void AddMaskEntry(Mask m) {
    // Each Mask has its own allocation, so the pointers held by the oracle stay valid while masks_
    // grows.
    masks_.push_back(std::make_unique<Mask>(std::move(m)));
    const Mask* p = masks_.back().get();
    oracle_.masks[p->base].push_back(p);
    entries_.push_back({p->black, true, p->text, p->black ? Category() : 0, masks_.size() - 1});
  }

  // The four shapes are reached through different candidates of the URL: the whole, the directory,
  // the host, the last two labels. The lambdas copy the local strings because they run later, in
  // WriteUrls.
  void AddKey(bool black) {
    const std::string d = NewBase();
    const std::string s = Letters(rng_, 2, 6) + "." + d;
    const std::string seg = Letters(rng_, 2, 7), seg2 = Letters(rng_, 2, 7);
    const int v = black ? 2 : 1;
    const bool www = rng_.Chance(30);
    switch (rng_.Below(4)) {
      case 0:
        AddKeyEntry(black, s + "/" + seg + "/" + seg2 + ".html");
        makers_.push_back({[=](Rng& r) {
                             return "http://" + std::string(www ? "www." : "") + s + "/" + seg + "/" + seg2 +
                                    ".html" + (r.Chance(30) ? "#" + Letters(r, 1, 4) : "");
                           },
                           v});
        break;
      case 1:
        // "s/seg" is hit by "s/seg/ab.html?q=x": cutting at the last slash before the query leaves
        // the entry.
        AddKeyEntry(black, s + "/" + seg);
        makers_.push_back({[=](Rng& r) {
                             return "http://" + s + "/" + seg + "/" + Letters(r, 2, 6) + ".html" +
                                    (r.Chance(50) ? "?q=" + Letters(r, 1, 3) : "");
                           },
                           v});
        break;
      case 2:
        AddKeyEntry(black, s);
        makers_.push_back({[=](Rng& r) {
                             return "http://" + std::string(www ? "www." : "") + s + "/" + Letters(r, 1, 8) +
                                    (r.Chance(30) ? "/" : "");
                           },
                           v});
        break;
      default:
        AddKeyEntry(black, d);
        makers_.push_back({[=](Rng& r) { return "http://www." + Letters(r, 2, 5) + "." + d + "/" + Letters(r, 1, 5); },
                           v});
        break;
    }
  }

  void AddMask(bool black) {
    const std::string d = NewBase();
    const std::string sub = Letters(rng_, 2, 6);
    const std::string seg = Letters(rng_, 2, 6);
    const int v = black ? 2 : 1;
    Mask m;
    m.black = black;
    // Wildcards stay in the path or in labels before d, which keeps the base literal and the
    // lookup by base domain possible.
    m.base = d;
    switch (rng_.Below(6)) {
      case 0:  // a host mask with a leading star: its plain form is a host mask too
        m.text = "*." + d;
        // "*." needs a dot before d, so the bare host has to have its own pattern.
        m.host_patterns = {"*." + d, d};
        makers_.push_back({[=](Rng& r) {
                             return r.Chance(30) ? "http://" + d + "/" : "http://" + Letters(r, 1, 4) + "." + d + "/" + Letters(r, 1, 6);
                           },
                           v});
        break;
      case 1:  // a path ending in a star
        m.text = sub + "." + d + "/" + seg + "*";
        // The compared URL includes the query, so "?a=..." falls under the final star.
        m.url_patterns = {m.text};
        makers_.push_back({[=](Rng& r) {
                             return "http://" + sub + "." + d + "/" + seg + Letters(r, 0, 4) +
                                    (r.Chance(50) ? "?a=" + Letters(r, 1, 3) : "");
                           },
                           v});
        break;
      case 2:  // a star between directories, a literal last token
        m.text = d + "/*/" + seg;
        // Without a final star the mask covers the URL itself and paths below it, but not a longer
        // last name such as "/ab/segx" for "/ab/seg".
        m.url_patterns = {d + "/*/" + seg + "/*", d + "/*/" + seg};
        makers_.push_back({[=](Rng& r) {
                             return "http://" + d + "/" + Letters(r, 1, 4) + "/" + seg +
                                    (r.Chance(50) ? "/" + Letters(r, 1, 4) : "");
                           },
                           v});
        break;
      case 3: {  // single-byte wildcards in the host and the path
        const std::string a = Letters(rng_, 1, 1), b = Letters(rng_, 1, 1);
        m.text = a + "?" + b + "." + d + "/" + seg + "?";
        m.url_patterns = {m.text + "/*", m.text};
        makers_.push_back({[=](Rng& r) {
                             return "http://" + a + Letters(r, 1, 1) + b + "." + d + "/" + seg + Letters(r, 1, 1) +
                                    (r.Chance(50) ? "/" + Letters(r, 1, 4) : "");
                           },
                           v});
        break;
      }
      case 4:  // a plain host mask (two dots)
        m.text = sub + "." + d;
        m.host_patterns = {m.text};
        makers_.push_back({[=](Rng& r) { return "http://" + sub + "." + d + "/" + Letters(r, 0, 6); }, v});
        break;
      default:  // one dot: not a host mask, the URL alone or with any path
        m.text = d;
        // Unlike "*." + d this leaves subdomains out: "ab." + d does not match either pattern.
        m.url_patterns = {d, d + "/*"};
        makers_.push_back({[=](Rng& r) { return "http://" + d + (r.Chance(50) ? "/" + Letters(r, 1, 6) : ""); }, v});
        break;
    }
    AddMaskEntry(std::move(m));
  }

  // URLs that a white and a black entry both list: white must win.
  void MakeOverlaps() {
    const std::uint32_t white = budget_[0] + budget_[1], black = budget_[2] + budget_[3];
    // Each turn takes one white and one black entry, and n is at most a tenth of the smaller side,
    // so neither side runs out here.
    const std::uint32_t n = std::min(white, black) / 10;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::string d = NewBase();
      const std::string s = Letters(rng_, 2, 5) + "." + d;
      const std::string seg = Letters(rng_, 2, 5);
      // 0 is a key for the host, 1 a key for the base, 2 a mask. A mask is the only choice when no
      // keys are left, and is not drawn when no masks are left. b works the same way with the full
      // URL, the host and a mask.
      int w = budget_[0] != 0 ? static_cast<int>(rng_.Below(budget_[1] != 0 ? 3 : 2)) : 2;
      if (w == 2 && budget_[1] == 0) w = 0;
      int b = budget_[2] != 0 ? static_cast<int>(rng_.Below(budget_[3] != 0 ? 3 : 2)) : 2;
      if (b == 2 && budget_[3] == 0) b = 0;
      if (w == 2) {
        Mask m;
        m.text = "*." + d;
        m.base = d;
        m.host_patterns = {"*." + d, d};
        AddMaskEntry(std::move(m));
        --budget_[1];
      } else {
        AddKeyEntry(false, w == 0 ? s : d);
        --budget_[0];
      }
      if (b == 2) {
        Mask m;
        m.black = true;
        m.text = s + "/" + seg + "*";
        m.base = d;
        m.url_patterns = {m.text};
        AddMaskEntry(std::move(m));
        --budget_[3];
      } else {
        AddKeyEntry(true, b == 0 ? s + "/" + seg + "/p" : s);
        --budget_[2];
      }
      // Each white form covers s/seg/p, and so does each black form, so the verdict is 1 for any
      // pairing.
      makers_.push_back({[=](Rng&) { return "http://" + s + "/" + seg + "/p"; }, 1});
    }
  }

  int WriteFiles(std::string* error) {
    std::vector<UfdbFile> files(o_.files);
    std::vector<std::vector<std::uint32_t>> record_of(o_.files);  // category -> record, per file
    std::vector<std::uint32_t> duplicate_of(o_.files);            // record equal to another
    for (std::uint32_t f = 0; f < o_.files; ++f) {
      UfdbFile& file = files[f];
      // About one file in four gets random low version bits; the upper half stays 1.
      file.version = 0x00010000u | (rng_.Below(4) == 0 ? rng_.Below(0x10000) : 0);
      std::vector<std::uint32_t> order(categories_.size());
      for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
      rng_.Shuffle(order);
      record_of[f].assign(categories_.size(), 0);
      for (std::uint32_t c : order) {
        CategoryPairs pairs = categories_[c];
        rng_.Shuffle(pairs);
        record_of[f][c] = static_cast<std::uint32_t>(file.records.size());
        file.records.push_back(pairs);
      }
      if (!categories_.empty()) {
        // The same pairs again, reversed: one category, two records.
        const std::uint32_t c = rng_.Below(categories_.size());
        CategoryPairs pairs = categories_[c];
        std::reverse(pairs.begin(), pairs.end());
        duplicate_of[f] = static_cast<std::uint32_t>(file.records.size());
        file.records.push_back(pairs);
        // Pushed once per file in file order, so index f finds the doubled category of file f.
        dup_category_.push_back(c);
      }
      for (std::uint32_t i = rng_.Below(3); i > 0; --i) file.words.push_back(Letters(rng_, 3, 8));
      for (std::uint32_t i = rng_.Below(3); i > 0; --i) file.word_hashes.push_back(rng_.Next());
      file.category_trailing = rng_.Below(3);
      file.mask_trailing = rng_.Below(3);
      // Four bytes are less than one 8-byte key, so size / 8 does not count them.
      file.hash_junk = rng_.Chance(30) ? 4 : 0;
      std::vector<int> placement = {0, 1, 2, 3, 4, 5, 6, 7};
      rng_.Shuffle(placement);
      std::copy(placement.begin(), placement.end(), file.order);
    }
    auto record = [&](std::uint32_t f, std::uint32_t category) {
      // Entries of the doubled category point to either record, about half each. The draw happens
      // only when the category matches.
      if (!dup_category_.empty() && dup_category_[f] == category && rng_.Chance(50)) return duplicate_of[f];
      return record_of[f][category];
    };
    std::uint32_t next = 0, doubled = 0;
    for (const Entry& e : entries_) {
      const std::uint32_t f = next++ % o_.files;
      UfdbFile& file = files[f];
      if (e.mask) {
        if (e.black) {
          file.black_masks.push_back(e.text);
          file.black_mask_records.push_back(record(f, e.category));
        } else {
          file.white_masks.push_back(e.text);
        }
      } else if (e.black) {
        const std::uint64_t key = UrlKey(e.text);
        // Keys and their records are matched by position, so both lists must grow together.
        file.black_keys.push_back(key);
        file.black_key_records.push_back(record(f, e.category));
        // A few keys twice, in two files: both copies are kept and found.
        if (o_.files > 1 && doubled < 10) {
          const std::uint32_t g = (f + 1) % o_.files;
          files[g].black_keys.push_back(key);
          files[g].black_key_records.push_back(record(g, e.category));
          ++doubled;
        }
      } else {
        files[f].white_keys.push_back(UrlKey(e.text));
      }
    }

    std::string list;
    for (std::uint32_t f = 0; f < o_.files; ++f) {
      const std::string name = o_.name_prefix + std::to_string(f) + ".dat";
      std::vector<std::uint8_t> bytes = WriteUfdb(files[f], nullptr);
      if (o_.pack != Pack::kNone)
        bytes = bundle::Pack(bytes, o_.pack == Pack::kZlib ? bundle::Method::kZlib : bundle::Method::kStored, 6);
      if (!WriteBytes(o_.folder + "/" + name, bytes)) return Fail(error, "cannot write '" + name + "'");
      list += name + "\n";
    }
    // Written after the files it names, so a failed file leaves no new list behind.
    if (!WriteText(o_.folder + "/mrx.set", list)) return Fail(error, "cannot write mrx.set");
    return 0;
  }

  int WriteUrls(std::string* error) {
    std::vector<std::size_t> pick(makers_.size());
    for (std::size_t i = 0; i < pick.size(); ++i) pick[i] = i;
    rng_.Shuffle(pick);
    std::string out;
    for (std::uint32_t i = 0; i < o_.urls && !pick.empty(); ++i) {
      // Cycling through the shuffled list uses each maker once before any comes again. With 483
      // makers and 1000 lines each runs twice and 34 run a third time.
      const UrlMaker& m = makers_[pick[i % pick.size()]];
      const std::string url = m.make(rng_);
      const int seen = oracle_.Verdict(url);
      // A disagreement between maker and oracle ends the run before urls.tsv is written.
      if (seen != m.verdict)
        return Fail(error, "internal: '" + url + "' made as " + std::to_string(m.verdict) + " reads as " +
                               std::to_string(seen));
      out += url + "\t" + std::to_string(seen) + "\n";
    }
    if (!WriteText(o_.folder + "/urls.tsv", out)) return Fail(error, "cannot write urls.tsv");
    return 0;
  }

  const Options& o_;
  Rng rng_;
  std::vector<CategoryPairs> categories_;
  // Entries still to be made: white keys, white masks, black keys, black masks.
  std::uint32_t budget_[4] = {};
  std::uint64_t next_name_ = 0;
  std::vector<Entry> entries_;
  std::vector<std::unique_ptr<Mask>> masks_;
  std::vector<UrlMaker> makers_;
  std::vector<std::uint32_t> dup_category_;
  Oracle oracle_;
};

}  // namespace

int Generate(const Options& options, std::string* error) {
  try {
    // A new Generator starts again from the seed, so earlier calls have no effect on this one.
    return Generator(options).Run(error);
  } catch (const std::exception& e) {
    return Fail(error, e.what());
  }
}

}  // namespace zep::ufdbgen
