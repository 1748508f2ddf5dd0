// The anti-phishing URL lists: what each entry lists, read back by the URL
// check itself; the lines refused; and the packed base and its list file in
// bases and updates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "memory_stream.h"
#include "um/check_factory.h"
#include "zep/bases_builder.h"
#include "zep/bundle_writer.h"
#include "zep/url_lists.h"

namespace {

namespace fs = std::filesystem;

// The three verdicts under short names, so that the case tables below stay readable.
constexpr std::int32_t kUnlisted = um::easy::kVerdictUnlisted;
constexpr std::int32_t kWhite = um::easy::kVerdictWhite;
constexpr std::int32_t kBlack = um::easy::kVerdictBlack;

// Every test that uses this text needs it to compile, so it also proves the loose line forms:
// comments, a blank line, a carriage return before the line end, leading tabs and runs of spaces.
// The entries overlap on purpose, black over white; changing one changes the verdicts expected
// below.
constexpr char kLists[] =
    "# lists of the test\n"
    "\n"
    "black key  bank-alerts.example\n"
    "white key  help.bank-alerts.example\r\n"
    "black key  login.example.net/verify\n"
    "\tblack   mask *.parcel-redelivery.example   \n"
    "white mask parcel-redelivery.example/status*\n"
    "  # an indented comment\n";

// Builds a check factory from the packed bytes alone, in the order load, compile, hand out. The
// expectations do not stop the test, so after a failure the factory still comes back and the
// verdicts fail as well.
std::shared_ptr<um::easy::CheckFactoryI> Loaded(const std::vector<std::uint8_t>& database) {
  auto factory = um::easy::CreateDAPCheckFactory();
  EXPECT_EQ(factory->Load(std::make_shared<um::test::MemoryStream>(database)), 0);
  EXPECT_EQ(factory->Compile(), 0);
  return factory;
}

// Goes from text through the packed base into the real URL check, so an entry counts as right when
// the check matches it, whatever the packed bytes look like.
TEST(UrlLists, EachEntryListsWhatTheCheckCompares) {
  std::vector<std::uint8_t> database;
  std::string error;
  ASSERT_TRUE(zep::bases::CompileUrlLists(kLists, &database, &error)) << error;
  const auto factory = Loaded(database);  // outlives its checker
  auto checker = factory->CreateChecker();
  // Each entry is tried from both sides. For the key login.example.net/verify, the folder itself
  // and /verify/step2 are black, while /other on the same host and the parent host example.net
  // stay unlisted. help.bank-alerts.example falls under the black domain key as well as its own
  // white key, which is why it shows precedence.
  const std::pair<const char*, std::int32_t> cases[] = {
      {"http://bank-alerts.example/", kBlack},
      {"https://www.bank-alerts.example/account?id=7", kBlack},
      {"http://secure.login.bank-alerts.example/x", kBlack},  // the domain key lists every host under it
      {"http://BANK-ALERTS.example/", kBlack},                 // compared in small letters
      {"http://help.bank-alerts.example/faq", kWhite},         // white wins
      {"http://bank-alerts.example.org/", kUnlisted},          // another domain
      {"http://login.example.net/verify/step2", kBlack},       // a folder key
      {"http://login.example.net/verify", kBlack},
      {"http://login.example.net/other", kUnlisted},
      {"http://example.net/verify/step2", kUnlisted},
      {"http://track.parcel-redelivery.example/id/42", kBlack},
      {"http://parcel-redelivery.example/status/42", kWhite},
      {"http://wiki.example.org/planning", kUnlisted},
  };
  for (const auto& [url, verdict] : cases) EXPECT_EQ(checker->Check(url)->verdict, verdict) << url;

  // Nothing listed is a valid, empty base.
  ASSERT_TRUE(zep::bases::CompileUrlLists("# none\n", &database, &error)) << error;
  // The same vector held the earlier base, in which this URL was black; unlisted now also shows
  // that compiling replaced the old content.
  const auto empty = Loaded(database);
  EXPECT_EQ(empty->CreateChecker()->Check("http://bank-alerts.example/")->verdict, kUnlisted);
}

TEST(UrlLists, LinesThatCouldNeverMatchAreRefusedByNumber) {
  const std::pair<const char*, const char*> cases[] = {
      {"black key\n", "line 1: expected '<black|white> <key|mask> <text>'"},
      {"# c\nblack key a.example extra\n", "line 2: expected '<black|white> <key|mask> <text>'"},
      {"grey key a.example\n", "line 1: 'grey' is not black or white"},
      {"black host a.example\n", "line 1: 'host' is not key or mask"},
      {"\nwhite key Bank.example\n", "line 2: 'Bank.example' has capital letters; URLs are compared in small letters"},
      {"black mask http://a.example/*\n", "line 1: 'http://a.example/*' has a scheme; write it without one"},
      {"black key www.a.example\n", "line 1: 'www.a.example' starts with 'www.', which is dropped from every URL"},
      {"black key a.ex\x01mple\n", "line 1: 'a.ex\x01mple' holds a byte that is not printable ASCII"},
      {"black key caf\xc3\xa9.example\n", "line 1: 'caf\xc3\xa9.example' holds a byte that is not printable ASCII"},
  };
  for (const auto& [text, expected] : cases) {
    std::vector<std::uint8_t> database = {1, 2, 3};
    std::string error;
    EXPECT_FALSE(zep::bases::CompileUrlLists(text, &database, &error)) << text;
    // The whole message is compared, so a change of wording in the compiler has to be made here
    // too.
    EXPECT_EQ(error, expected);
  }
}

// A temporary folder that lives as long as the object. The path stays empty when the folder could
// not be made, so a test must check it before use.
class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "zep-url-lists-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's in place, hence the writable string, copied
    // to path only on success.
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~Folder() {
    std::error_code ec;
    // The overload with an error code does not throw for a file that cannot be removed, which
    // matters in a destructor.
    fs::remove_all(path, ec);
  }
  fs::path path;
};

std::vector<std::uint8_t> ReadBytes(const fs::path& p) {
  std::string s;
  EXPECT_TRUE(zep::bases::ReadFile(p.string(), &s)) << p;
  // The braces pick the iterator-range constructor, since string iterators do not convert to
  // bytes; each char becomes one byte.
  return {s.begin(), s.end()};
}

TEST(UrlLists, BasesAndUpdatesCarryThePackedBaseAndItsList) {
  Folder f;
  ASSERT_FALSE(f.path.empty());
  std::vector<std::uint8_t> database;
  std::string error;
  ASSERT_TRUE(zep::bases::CompileUrlLists(kLists, &database, &error)) << error;

  // Any bytes do for the engine library here (squeezing a real one is slow
  // under the sanitizers).
  const std::string library = (f.path / "engine.so").string();
  // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the builders read it.
  std::ofstream(library) << "engine";
  zep::bases::BasesOptions b;
  b.folder = (f.path / "bases").string();
  b.library = library;
  b.urlLists = kLists;
  ASSERT_EQ(zep::bases::BuildBases(b, &error), 0) << error;
  zep::bases::UpdateOptions u;
  u.folder = (f.path / "update").string();
  u.library = library;
  u.urlLists = kLists;
  ASSERT_EQ(zep::bases::BuildUpdate(u, &error), 0) << error;
  // The bases keep these files in a core subfolder, an update directly in its own folder; the
  // content must be the same in both.
  for (const fs::path& core : {f.path / "bases" / "core", f.path / "update"}) {
    SCOPED_TRACE(core.string());
    std::string list;
    ASSERT_TRUE(zep::bases::ReadFile((core / "mrx.set").string(), &list));
    EXPECT_EQ(list, "mrx-lists.dat\n");
    // The base compiled directly from the same text is the reference, so this also needs the
    // compiler to give equal bytes for equal text.
    EXPECT_EQ(zep::bundle::Unpack(ReadBytes(core / "mrx-lists.dat")), database);
  }

  // Without lists nothing of them is written; a bad line fails the build
  // before anything is.
  u.folder = (f.path / "plain").string();
  // An unset option differs from a text without entries, which still compiles to a valid, empty
  // base.
  u.urlLists.reset();
  ASSERT_EQ(zep::bases::BuildUpdate(u, &error), 0) << error;
  EXPECT_FALSE(fs::exists(f.path / "plain" / "mrx.set"));
  u.folder = (f.path / "bad").string();
  u.urlLists = "black key Upper.example\n";
  EXPECT_NE(zep::bases::BuildUpdate(u, &error), 0);
  // The build puts "URL lists: " before the compiler's own message and keeps the line number.
  EXPECT_EQ(error, "URL lists: line 1: 'Upper.example' has capital letters; URLs are compared in small letters");
  EXPECT_FALSE(fs::exists(f.path / "bad"));
  b.folder = (f.path / "bad-bases").string();
  b.urlLists = "white key\n";
  EXPECT_NE(zep::bases::BuildBases(b, &error), 0);
  EXPECT_FALSE(fs::exists(f.path / "bad-bases"));
}

}  // namespace
