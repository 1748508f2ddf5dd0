// The deterministic anti-phishing engine over real services, the real
// packed-file reader module and bases made by the database generator.
#include <clocale>
#include <cstdlib>
#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <yra/object_root.h>
#include <yra/ref_ptr.h>
#include <yra/service_maker.h>
#include <zepsdk/checks/deterministic_ap.h>
#include <zepsdk/checks/packed_io_factory.h>

#include "reader_services.h"
#include "zep/bundle_writer.h"
#include "zep/ufdb_file.h"
#include "zep/ufdbgen.h"
#include "zep_testing/heap_in_use.h"

namespace zepsdk {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Environment variable through which a test gives the reader module its faults. The fixture clears
// it before and after each test, so no fault carries over to the next one.
constexpr char kSwitches[] = "ZEP_BUNDLE_READER_SWITCHES";

// Makes the folders on the way and replaces an existing file. The stream is a temporary, closed at
// the end of the statement, so the content is on disk before an engine opens it.
void WriteBytes(const fs::path& p, const Bytes& b) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

void WriteText(const fs::path& p, const std::string& text) {
  WriteBytes(p, Bytes(text.begin(), text.end()));
}

// The engine unpacks every base it loads, so a plain UFDB has to be wrapped first; the "not
// packed" case below leaves this out to be refused.
Bytes Packed(const Bytes& content) { return zep::bundle::Pack(content, zep::bundle::Method::kZlib); }

// A small UFDB with the black key of "phish.example" and the white key of
// "fine.example", written by the generator's own writer.
Bytes SmallBase(const std::string& black = "phish.example") {
  // Only the black key depends on the parameter, so two bases made with different names differ in
  // what they call phishing and in nothing else.
  zep::ufdbgen::UfdbFile f;
  f.records = {{{1, 2}}};
  f.black_keys = {zep::ufdbgen::UrlKey(black)};
  f.black_key_records = {0};
  f.white_keys = {zep::ufdbgen::UrlKey("fine.example")};
  return zep::ufdbgen::WriteUfdb(f, nullptr);
}

// Gives each test a bases folder under the test's own directory and short ways to make and ask an
// engine. The folder is only named here: each test writes the bases and the list it needs.
class DeterministicAPTest : public testing::ReaderServicesTest {
 protected:
  void SetUp() override {
    ::unsetenv(kSwitches);
    ReaderServicesTest::SetUp();
    bases = dir / "bases";
  }
  void TearDown() override {
    ReaderServicesTest::TearDown();
    ::unsetenv(kSwitches);
  }
  // Returns the code, for tests that expect a failure. Engine below expects success and may still
  // return an empty reference, which is why its callers assert on it before use.
  yra::result_t Create(yra::ref_ptr<IDeterministicAP>& engine, const std::string& folder) {
    return CreateDeterministicAP(root.Locator(), folder.c_str(), engine.put());
  }
  yra::ref_ptr<IDeterministicAP> Engine(const std::string& folder) {
    yra::ref_ptr<IDeterministicAP> engine;
    EXPECT_EQ(Create(engine, folder), 0);
    return engine;
  }
  // A failed check also returns false, but it is recorded as a test failure first, so false is not
  // mistaken for a clean answer.
  static bool Phishing(IDeterministicAP& engine, const std::string& url) {
    bool phishing = false;
    EXPECT_EQ(engine.Check(url.c_str(), &phishing), 0) << url;
    return phishing;
  }

  fs::path bases;
};

// The whole path at once: the generator writes several bases, their list and a table of URLs with
// expected verdicts, and the engine has to agree on each URL. The fixed seed asks for the same
// data on each run.
TEST_F(DeterministicAPTest, GeneratedBasesGiveEveryUrlItsVerdict) {
  zep::ufdbgen::Options o;
  o.folder = (bases / "core").string();
  o.seed = 11;
  o.files = 3;
  o.black_keys = 300;
  o.white_keys = 150;
  o.black_masks = 200;
  o.white_masks = 80;
  o.urls = 1500;
  o.pack = zep::ufdbgen::Pack::kZlib;
  std::string error;
  ASSERT_EQ(zep::ufdbgen::Generate(o, &error), 0) << error;
  // A folder given with a final "/" is joined without another.
  yra::ref_ptr<IDeterministicAP> engine = Engine(bases.string() + "/");
  ASSERT_TRUE(engine);
  // One loading line for each of the 3 generated files. The text also shows the join, with a
  // single "/" between the folder and "core".
  EXPECT_EQ(Containing("DeterministicAP: loading " + bases.string() + "/core/mrx-base-").size(), 3u);

  std::ifstream urls(bases / "core" / "urls.tsv");
  std::string line, black;
  int checked = 0;
  // Each line is a URL, a tab and a class. Only a class of exactly "2" counts as phishing; any
  // other text after the tab expects false.
  while (std::getline(urls, line)) {
    const auto tab = line.find('\t');
    const std::string url = line.substr(0, tab);
    const bool expected = line.substr(tab + 1) == "2";
    EXPECT_EQ(Phishing(*engine, url), expected) << url;
    if (expected) black = url;
    ++checked;
  }
  // Without this count a missing or short table would pass, since the loop would simply end early.
  EXPECT_EQ(checked, 1500);
  ASSERT_FALSE(black.empty());
  // Checked once more for its trace line; black holds the last phishing URL of the table.
  Phishing(*engine, black);
  EXPECT_FALSE(Containing("DeterministicAP: URL " + black + " is checked, result: 1").empty());
  Phishing(*engine, "http://nowhere.example/");
  EXPECT_FALSE(Containing("DeterministicAP: URL http://nowhere.example/ is checked, result: 0").empty());
}

// Blanks around a name and empty lines are accepted, but a line with a path in it ends the
// construction with "bases corrupted", even after a good line such as "a.dat" has been loaded.
TEST_F(DeterministicAPTest, ListLinesAreTrimmedAndMustBeBareNames) {
  WriteBytes(bases / "core" / "a.dat", Packed(SmallBase()));
  // A decoy outside the core folder that no list line may reach.
  WriteBytes(dir / "decoy.dat", Packed(SmallBase("decoy.example")));
  struct Case {
    const char* list;
    yra::result_t code;
  };
  // In the second case the list splits at '\n' into "\ta.dat\r", "\r" and "  ". Trimming leaves
  // "a.dat" and two empty names, which are skipped, so one base is loaded. The backslash case is
  // refused as well, though "\" does not separate folders on this platform.
  const Case cases[] = {
      {"  a.dat  \n\n", 0},
      {"\ta.dat\r\n\r\n  \n", 0},
      {"../decoy.dat\n", yra::kBasesCorrupted},
      {"a.dat\n/etc/passwd\n", yra::kBasesCorrupted},
      {"..\\decoy.dat", yra::kBasesCorrupted},
      {"..", yra::kBasesCorrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    WriteText(bases / "core" / "mrx.set", c.list);
    yra::ref_ptr<IDeterministicAP> engine;
    EXPECT_EQ(Create(engine, bases.string()), c.code);
    EXPECT_EQ(static_cast<bool>(engine), c.code == 0);
    if (engine) {
      EXPECT_TRUE(Phishing(*engine, "http://phish.example/x"));
      EXPECT_FALSE(Phishing(*engine, "http://fine.example/x"));
    }
  }
  EXPECT_TRUE(Containing("DeterministicAP: loading " + (dir / "decoy.dat").string()).empty());
  // Four of the six lists are refused, and each refusal is traced once: by Construct, since
  // MakeEngine returns the code without a line of its own.
  EXPECT_EQ(Containing("which is not a file name").size(), 4u);
}

// Each case puts a good a.dat before the bad b.dat, so the failure comes when the engine already
// holds a base. The code, the text with the path, and the release of the half-made engine are all
// checked.
TEST_F(DeterministicAPTest, ConstructionFailuresGiveTheirCodeAndText) {
  const fs::path core = bases / "core";
  Bytes cut = SmallBase();
  // Cut before packing, so the bundle itself is sound: it unpacks, and the loss shows only when
  // the base is loaded. The damaged case below changes the packed bytes instead and fails one step
  // earlier.
  cut.resize(cut.size() - 3);
  Bytes damaged = Packed(SmallBase());
  // XOR with a value other than zero is sure to change the byte.
  damaged[40] ^= 0x55;
  struct Case {
    const char* name;
    Bytes file;      // written as core/b.dat unless empty
    bool listed;     // b.dat in the list
    yra::result_t code;
    const char* text;  // expected in the construction failure trace, after the path
  };
  const Case cases[] = {
      {"not a UFDB file", Packed(Bytes(200, 'x')), true, yra::kNotSupported, "failed to load AP base file "},
      {"a cut UFDB file", Packed(cut), true, yra::kBasesCorrupted, "failed to load AP base file "},
      {"not packed", SmallBase(), true, yra::kNotSupported, "failed to unpack file "},
      {"a damaged bundle", damaged, true, yra::kBasesCorrupted, "failed to unpack file "},
      {"a listed file that is missing", Bytes{}, true, yra::kPlatformFileNotFound,
       "failed to create I/O object over file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty folder; otherwise the missing-file case would find the b.dat
    // of the case before it.
    fs::remove_all(bases);
    WriteBytes(core / "a.dat", Packed(SmallBase()));
    if (!c.file.empty()) WriteBytes(core / "b.dat", c.file);
    WriteText(core / "mrx.set", c.listed ? "a.dat\nb.dat\n" : "a.dat\n");
    // The trace lines of earlier cases are still in the sink, so the test compares with the count
    // before, not with 1.
    const std::size_t before = Containing("DeterministicAP construction failed: ").size();
    const std::int32_t objects = yra::detail::ModuleObjectCount();
    yra::ref_ptr<IDeterministicAP> engine;
    EXPECT_EQ(Create(engine, bases.string()), c.code);
    EXPECT_FALSE(engine);
    // No engine is left alive by a failed construction.
    EXPECT_EQ(yra::detail::ModuleObjectCount(), objects);
    const auto failures = Containing("DeterministicAP construction failed: ");
    ASSERT_EQ(failures.size(), before + 1);
    EXPECT_NE(failures.back().find(std::string(c.text) + (core / "b.dat").string()), std::string::npos)
        << failures.back();
  }
}

// Faults inside the reader show up at two places. A failing or short read is met while the base is
// loaded and goes through MapLoadCode; a failing Unpack returns its own code unchanged.
TEST_F(DeterministicAPTest, ReadFailuresOfTheContentMapToTheirCodes) {
  WriteBytes(bases / "core" / "a.dat", Packed(SmallBase()));
  WriteText(bases / "core" / "mrx.set", "a.dat\n");
  struct Case {
    const char* switches;
    yra::result_t code;
  };
  const Case cases[] = {
      {"read-fail=0x80000059", yra::kAccessDenied},    // a read failure: code 3
      {"read-limit=40", yra::kBasesCorrupted},         // a short read: code 2
      {"unpack-fail=1;unpack-fail-code=0x80000041", yra::kOutOfMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.switches);
    // The factory already published was made without this case's switches, so it is withdrawn and
    // a new one published while the variable is set. The variable is cleared before Create runs,
    // so the new factory must have taken the switches up by then.
    Withdraw();
    ::setenv(kSwitches, c.switches, 1);
    PublishFactory();
    ::unsetenv(kSwitches);
    yra::ref_ptr<IDeterministicAP> engine;
    EXPECT_EQ(Create(engine, bases.string()), c.code);
  }
}

// The list is empty, so nothing would need unpacking, yet construction fails: LoadBases locates
// the factory before it looks at the first name.
TEST_F(DeterministicAPTest, WithoutTheReaderFactoryConstructionFails) {
  WriteText(bases / "core" / "mrx.set", "");
  Withdraw();
  yra::ref_ptr<IDeterministicAP> engine;
  EXPECT_LT(Create(engine, bases.string()), 0);
  EXPECT_FALSE(engine);
  EXPECT_EQ(Containing("failed to locate BundleReader factory").size(), 1u);
}

// The core folder exists but has no mrx.set. Construction still succeeds, with one warning that
// names the list and the cause, and a URL that SmallBase would call phishing is answered false.
TEST_F(DeterministicAPTest, AMissingListIsTracedAndLeavesAnEmptyDatabase) {
  fs::create_directories(bases / "core");
  yra::ref_ptr<IDeterministicAP> engine = Engine(bases.string());
  ASSERT_TRUE(engine);
  EXPECT_FALSE(Phishing(*engine, "http://phish.example/"));
  const auto lines = Containing("DeterministicAP: cannot read the anti-phishing base list ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find((bases / "core" / "mrx.set").string()), std::string::npos);
  EXPECT_NE(lines[0].find("File not found"), std::string::npos) << lines[0];
}

TEST_F(DeterministicAPTest, NullArgumentsAreInvalid) {
  WriteText(bases / "core" / "mrx.set", "");
  yra::ref_ptr<IDeterministicAP> engine = Engine(bases.string());
  ASSERT_TRUE(engine);
  // Starts as true so that the check below can show that Check leaves the output alone when it
  // refuses its arguments.
  bool phishing = true;
  EXPECT_EQ(engine->Check(nullptr, &phishing), yra::kInvalidArgument);
  EXPECT_TRUE(phishing);
  // The 55 is a fixed number in Check, not __LINE__, so this text stays the same when lines move
  // in the engine's source.
  EXPECT_TRUE(sink.HasLine("antiphishing\\deterministic_ap_engine_impl:55(url),(bool) failed: result = 0"));
  yra::ref_ptr<IDeterministicAP> none;
  EXPECT_EQ(CreateDeterministicAP(root.Locator(), nullptr, none.put()), yra::kInvalidArgument);
  EXPECT_EQ(CreateDeterministicAP(root.Locator(), bases.c_str(), nullptr), yra::kInvalidArgument);
  // The byte 0xFF does not occur in UTF-8, so this folder is refused by the path conversion,
  // before any file is opened.
  EXPECT_EQ(CreateDeterministicAP(root.Locator(), "\xff\xfe", none.put()), yra::kInvalidArgument);
  EXPECT_FALSE(none);
}

// Each entry gives a level, an action and the line it must leave. As used here, 800 goes with the
// debug lines, 500 with the warning and 300 with the errors.
TEST_F(DeterministicAPTest, TraceLinesComeAtTheirLevels) {
  WriteBytes(bases / "core" / "a.dat", Packed(SmallBase()));
  WriteText(bases / "core" / "mrx.set", "a.dat\n");
  fs::create_directories(dir / "no-list" / "core");
  WriteText(dir / "bad-list" / "core" / "mrx.set", "../a.dat\n");
  yra::ref_ptr<IDeterministicAP> engine = Engine(bases.string());
  ASSERT_TRUE(engine);
  // The code is ignored because one of the folders is made to fail; only the trace line matters
  // here.
  const auto construct = [this](const fs::path& folder) {
    yra::ref_ptr<IDeterministicAP> made;
    Create(made, folder.string());
  };
  ExpectLinesAtTheirLevels({
      {800, [&] { construct(bases); }, "DeterministicAP: loading " + (bases / "core" / "a.dat").string()},
      // A URL found only white is no phishing.
      {800, [&] { Phishing(*engine, "http://fine.example/"); },
       "DeterministicAP: URL http://fine.example/ is checked, result: 0"},
      {500, [&] { construct(dir / "no-list"); }, "DeterministicAP: cannot read the anti-phishing base list "},
      {300, [&] { construct(dir / "bad-list"); }, "DeterministicAP construction failed: "},
      {300, [&] {
         bool phishing = false;
         engine->Check(nullptr, &phishing);
       },
       "antiphishing\\deterministic_ap_engine_impl:55(url),(bool) failed: result = 0"},
  });
}

TEST_F(DeterministicAPTest, AnswersItsTwoInterfaces) {
  WriteText(bases / "core" / "mrx.set", "");
  yra::ref_ptr<IDeterministicAP> engine = Engine(bases.string());
  ASSERT_TRUE(engine);
  // The ids are written as numbers, not taken from the kIid constants, so a changed constant fails
  // here instead of passing unnoticed.
  for (yra::iid_t iid : {0u, 0x4527AF8Du, 0x69FC56BBu}) {
    yra::ref_ptr<yra::IObject> face;
    EXPECT_EQ(engine->QueryInterface(iid, face.put_void()), 0) << iid;
  }
  // Starts as a non-null pointer, so the last check proves that a refused query clears the output.
  void* out = this;
  EXPECT_EQ(engine->QueryInterface(0x12345678u, &out), yra::kInterfaceNotSupported);
  EXPECT_EQ(out, nullptr);
}

TEST_F(DeterministicAPTest, NonAsciiFoldersAndNamesWorkInEveryLocale) {
  // The escapes are UTF-8 bytes. A hex escape runs on through every hex digit after it, so a
  // letter from a to f must not follow one directly; the "s" here ends it.
  const std::string folder = (dir / "b\xC3\xA4ses-\xE6\x9D\xB1").string();
  WriteBytes(fs::path(folder) / "core" / "b\xC3\xA4se.dat", Packed(SmallBase()));
  WriteText(fs::path(folder) / "core" / "mrx.set", " b\xC3\xA4se.dat \n");
  // Copied into a string, because the text that setlocale returns may be overwritten by the calls
  // in the loop.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  for (const char* locale : {"C", "C.UTF-8"}) {
    SCOPED_TRACE(locale);
    // A locale that this machine does not have is skipped, not failed.
    if (std::setlocale(LC_ALL, locale) == nullptr) continue;
    yra::ref_ptr<IDeterministicAP> engine = Engine(folder);
    ASSERT_TRUE(engine);
    EXPECT_TRUE(Phishing(*engine, "http://phish.example/"));
  }
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  std::setlocale(LC_ALL, saved.c_str());
}

// A thread keeps a checker between URLs, but one huge URL does not pin the
// checker's grown buffers to the thread: after it, the thread holds no more
// than after ordinary URLs. Measured on a thread of its own, which starts
// with nothing kept.
TEST_F(DeterministicAPTest, AHugeUrlLeavesNoGrownBuffersWithTheThread) {
  WriteBytes(bases / "core" / "a.dat", Packed(SmallBase()));
  WriteText(bases / "core" / "mrx.set", "a.dat\n");
  control->SetLevel(300);  // the URL is not traced
  yra::ref_ptr<IDeterministicAP> engine = Engine(bases.string());
  ASSERT_TRUE(engine);
  // 8u << 20 is 8388608 characters, far above the 64 KiB that Check lets a thread keep.
  const std::string huge = "http://phish.example/" + std::string(8u << 20, 'a');
  std::size_t withOrdinary = 0, afterHuge = 0;
  bool hugeChecked = false;
  std::thread([&] {
    // The first measure is taken after an ordinary URL, so it already includes one kept checker.
    // The URL after the huge one makes a fresh checker, so both measures cover the same kind of
    // state.
    EXPECT_TRUE(Phishing(*engine, "http://phish.example/"));
    withOrdinary = zep_testing::HeapInUse();
    bool phishing = false;
    hugeChecked = engine->Check(huge.c_str(), &phishing) == 0;
    EXPECT_FALSE(Phishing(*engine, "http://fine.example/"));
    afterHuge = zep_testing::HeapInUse();
  }).join();
  // The result is carried out of the thread and asserted here, since an ASSERT inside the lambda
  // would only leave the lambda.
  ASSERT_TRUE(hugeChecked);
  // The sizes are unsigned; if the heap shrank, a plain difference would wrap to a huge number.
  const std::size_t kept = afterHuge > withOrdinary ? afterHuge - withOrdinary : 0;
  EXPECT_LT(kept, std::size_t{1} << 20) << "bytes the thread kept after an 8 MiB URL";
}

// Scans keep the engine they took while a reload swaps in a new one.
TEST_F(DeterministicAPTest, ChecksOnEightThreadsRunThroughEngineSwaps) {
  WriteBytes(bases / "old" / "core" / "a.dat", Packed(SmallBase("old.example")));
  WriteText(bases / "old" / "core" / "mrx.set", "a.dat\n");
  WriteBytes(bases / "new" / "core" / "a.dat", Packed(SmallBase("new.example")));
  WriteText(bases / "new" / "core" / "mrx.set", "a.dat\n");
  control->SetLevel(300);
  std::mutex lock;
  yra::ref_ptr<IDeterministicAP> current = Engine((bases / "old").string());
  std::atomic<int> swaps{0};
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (swaps.load() < 20) {
        yra::ref_ptr<IDeterministicAP> engine;
        {
          std::lock_guard<std::mutex> g(lock);
          // Copying the reference under the lock gives the thread its own hold on the engine, so a
          // swap right after it cannot destroy the engine during the two checks.
          engine = current;
        }
        bool oldHit = false, newHit = false;
        // Equal answers mean that the two databases were mixed or that neither was seen, for
        // example a kept checker used with an engine it was not made for.
        if (engine->Check("http://old.example/", &oldHit) != 0 || engine->Check("http://new.example/", &newHit) != 0 ||
            oldHit == newHit)
          wrong = true;  // each engine knows exactly one of the two
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // Even rounds make "new" and odd ones "old". As the test starts on "old", each swap really
    // changes the database.
    yra::ref_ptr<IDeterministicAP> next = Engine((bases / (i % 2 ? "old" : "new")).string());
    {
      std::lock_guard<std::mutex> g(lock);
      // Only the exchange happens under the lock. The engine is built before it and released after
      // it, so the checking threads do not wait for either.
      std::swap(current, next);
    }
    next.reset();  // the old engine goes once the last check on it ends
    // Counted after the swap is done; the threads stop when they see 20.
    ++swaps;
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(wrong.load());
}

}  // namespace
}  // namespace zepsdk
