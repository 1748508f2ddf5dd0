// The heuristic anti-phishing engine over real services, the real
// packed-file reader and the phishscan stand-in, driven through its rules and
// its test switches; the stand-in's call log shows what the engine sent.
#include <dlfcn.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <yra/object_root.h>
#include <yra/ref_ptr.h>
#include <yra/service_maker.h>
#include <zepsdk/checks/heuristic_ap.h>
#include <zepsdk/checks/memory_io.h>
#include <zepsdk/checks/packed_io_factory.h>

#include "reader_services.h"
#include "zep/bundle_writer.h"

#ifndef PHISHSCAN_LIBRARY
#error PHISHSCAN_LIBRARY must name the stand-in library
#endif

namespace zepsdk {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr char kSwitches[] = "ZEP_PHISHSCAN_SWITCHES";
// The number after the rule word is the verdict a match gives: the embedded rule carries 5, and
// the first test finds "op7 verdict 5" in the log. The leading dot in .evil.example lets the rule
// match login.evil.example.
constexpr char kRules[] =
    "phishscan-rules 1\n"
    "text 1 verify your account\n"
    "url 4 .evil.example\n"
    "url 2 silent quiet.example\n"
    "part-name 3 invoice.exe\n"
    "part-kind 5 embedded\n";

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text is written as it is. The construction test uses this directly to put rules that are not
// packed where packed ones are expected.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

void WritePacked(const fs::path& p, const std::string& text) {
  const Bytes packed = zep::bundle::Pack(Bytes(text.begin(), text.end()), zep::bundle::Method::kZlib);
  Write(p, std::string(packed.begin(), packed.end()));
}

// A final newline adds no empty element, so back() is the last line written: "job\nunload\n" gives
// two elements. If the last line has no newline, end is npos, substr clamps the length to the rest
// and the loop ends.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// This computes the digest independently of the engine, as lowercase hex with the high half of
// each byte first, so 0x4f becomes "4f" and the 16 bytes give 32 characters.
std::string OpenSslMd5(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

// RTLD_NOLOAD finds the library only if it is already in the process and never brings it in. A
// successful call still takes a reference, which has to be given back, or the question itself
// would keep the library loaded.
bool Loaded(const fs::path& library) {
  void* h = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  ::dlclose(h);
  return true;
}

// A message as the anti-spam engine leaves it: text, URLs and parts.
class Message {
 public:
  // Copying is ruled out because data points into this object's own buffers; a copy would still
  // point at the text and contents of the first object.
  Message() = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  Message& Text(std::string t) {
    // The pointers are taken after the move, since a short string keeps its characters inside the
    // object and has a different address once moved. The end pointer is one past the last
    // character.
    text_ = std::move(t);
    data.textBegin = text_.data();
    data.textEnd = text_.data() + text_.size();
    return *this;
  }
  Message& Url(const char* u) {
    data.urls.push_back(yra::string8_t(u));
    return *this;
  }
  Message& Part(std::int32_t kind, const char* first, const char* second, std::size_t bytes) {
    // Each content sits behind a unique_ptr so that its address holds when the vector grows. A
    // short string stored directly would move with the vector and leave contentBegin of earlier
    // parts dangling.
    contents_.push_back(std::make_unique<std::string>(bytes, 'p'));
    MessagePart p{};
    p.contentBegin = reinterpret_cast<const std::uint8_t*>(contents_.back()->data());
    p.contentEnd = p.contentBegin + bytes;
    p.kind = kind;
    p.first.assign_cstr(first);
    p.second.assign_cstr(second);
    data.parts.push_back(p);
    return *this;
  }

  // The message may be checked only while this object lives, since text and part contents are
  // pointers into it.
  MessageData data{};

 private:
  std::string text_;
  std::vector<std::unique_ptr<std::string>> contents_;
};

// Tests call Switch, if they need it, before Create, because the library takes its switches from
// the environment when it is loaded. Checks then run on the engine and the call log shows what
// reached the library.
class HeuristicAPTest : public testing::ReaderServicesTest {
 protected:
  void SetUp() override {
    ::unsetenv(kSwitches);
    ReaderServicesTest::SetUp();
    bases = dir / "bases";
    log = dir / "calls.log";
    MakeBases(bases, kRules);
  }
  void TearDown() override {
    ReaderServicesTest::TearDown();
    ::unsetenv(kSwitches);
  }
  // A bases folder needs just two files here, the library and the packed rules. Overwriting is
  // allowed so that the function can run again over a folder it has already filled.
  static void MakeBases(const fs::path& folder, const std::string& rules) {
    fs::create_directories(folder / "core");
    fs::copy_file(PHISHSCAN_LIBRARY, folder / "core" / "phishscan.so", fs::copy_options::overwrite_existing);
    WritePacked(folder / "core" / "mrx14.dat", rules);
  }
  // The log path comes first and an extra switch follows after a semicolon, as in
  // "log=<path>;fail-op=1:0x80000051".
  void Switch(const std::string& extra = "") {
    ::setenv(kSwitches, ("log=" + log.string() + (extra.empty() ? "" : ";" + extra)).c_str(), 1);
  }
  yra::result_t Create(yra::ref_ptr<IHeuristicAP>& engine, const fs::path& folder) {
    return CreateHeuristicAP(root.Locator(), folder.c_str(), engine.put());
  }

  fs::path bases, log;
};

TEST_F(HeuristicAPTest, TracesTheLibraryDigestAndFeedsTheJobInOrder) {
  Switch();
  yra::ref_ptr<IHeuristicAP> engine;
  ASSERT_EQ(Create(engine, bases), 0);
  const fs::path library = bases / "core" / "phishscan.so";
  EXPECT_EQ(Containing("Loading PhishScan engine " + library.string() + " [" + OpenSslMd5(Read(library)) + "]").size(),
            1u);

  Message m;
  // The parts cover the ways a kind is treated: kind 0 is left out, 2 goes as an attachment, 6 as
  // an embedded part, and 3 and 9 as parts with a name and a type. Nothing in the text or URLs
  // matches a rule, so the verdict comes from the embedded part alone.
  m.Text("hello there")
      .Url("http://a.example/1")
      .Url("http://b.example/2")
      .Part(0, "skipped", "never", 10)
      .Part(2, "a.pdf", "application/pdf", 7)
      .Part(6, "", "", 3)
      .Part(3, "", "", 5)
      .Part(9, "invoice.txt", "text/plain", 0);
  // The log is removed after construction, so the expected list starts at the job and holds
  // nothing from loading.
  fs::remove(log);
  bool phishing = true;
  ASSERT_EQ(engine->Check(&m.data, &phishing), 0);
  EXPECT_TRUE(phishing);  // the embedded part's rule
  // The sequence is header, text, URLs, parts, verdict, details, whatever the operation numbers
  // suggest. Parts keep their order in the message, and empty strings arrive as ' ' and 'unknown'.
  // Verdict 5 with silent=0 is what makes the result phishing.
  EXPECT_EQ(Lines(Read(log)), (std::vector<std::string>{
                                  "job",
                                  "op5 header ''",
                                  "op6 body 'hello there'",
                                  "op4 url 'http://a.example/1'",
                                  "op4 url 'http://b.example/2'",
                                  "op1 attachment size=7",
                                  "op2 embedded size=3",
                                  "op3 part ' ' 'unknown' size=5",
                                  "op3 part 'invoice.txt' 'text/plain' size=0",
                                  "op7 verdict 5",
                                  "op8 details silent=0",
                                  "job released",
                              }));
  EXPECT_EQ(Containing("HeuristicAP: URL 'http://a.example/1' is added for heuristic phishing check").size(), 1u);
  EXPECT_EQ(Containing("HeuristicAP: URL 'http://b.example/2' is added for heuristic phishing check").size(), 1u);
}

TEST_F(HeuristicAPTest, VerdictsFromTheRules) {
  yra::ref_ptr<IHeuristicAP> engine;
  ASSERT_EQ(Create(engine, bases), 0);
  // A null url or part_name means that the message gets none. The silent column tells a clean
  // result due to a silent rule from one where no rule matched.
  struct Case {
    const char* name;
    const char* text;
    const char* url;
    const char* part_name;
    bool phishing;
    bool silent;
  };
  const Case cases[] = {
      {"nothing listed", "good morning", "http://fine.example/", "notes.txt", false, false},
      {"a phrase", "please verify your account", nullptr, nullptr, true, false},
      {"a URL", "", "http://login.evil.example/x", nullptr, true, false},
      {"a part name", "", nullptr, "invoice.exe", true, false},
      {"a silent verdict stays clean", "", "http://quiet.example/", nullptr, false, true},
      {"no URLs and no parts", "", nullptr, nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    m.Text(c.text);
    if (c.url) m.Url(c.url);
    if (c.part_name) m.Part(4, c.part_name, "application/octet-stream", 2);
    // One engine serves all rows and the trace lines add up, so the test compares the growth of
    // the count, not the count itself.
    const std::size_t silentBefore = Containing("HeuristicAP: verdict is ignored as silent").size();
    // The flag starts as the opposite of the expected answer, so a Check that succeeded without
    // writing it would fail the row.
    bool phishing = !c.phishing;
    ASSERT_EQ(engine->Check(&m.data, &phishing), 0);
    EXPECT_EQ(phishing, c.phishing);
    EXPECT_EQ(Containing("HeuristicAP: verdict is ignored as silent").size(), silentBefore + (c.silent ? 1 : 0));
  }
  bool phishing = false;
  EXPECT_EQ(engine->Check(nullptr, &phishing), yra::kInvalidArgument);
  Message m;
  EXPECT_EQ(engine->Check(&m.data, nullptr), yra::kInvalidArgument);
}

TEST_F(HeuristicAPTest, AFailingOperationEndsTheCheckWithItsCode) {
  for (int op = 1; op <= 8; ++op) {
    SCOPED_TRACE(op);
    // For op 3 this gives "fail-op=3:0x80000053", the same value as 0x80000050 + 3 below, so each
    // operation has a code of its own and a mix-up would show.
    Switch("fail-op=" + std::to_string(op) + ":0x8000005" + std::to_string(op));
    yra::ref_ptr<IHeuristicAP> engine;
    ASSERT_EQ(Create(engine, bases), 0);
    Message m;
    // The message has to reach all eight operations: the part kinds 2, 6 and 3 lead to operations
    // 1, 2 and 3, the URL to 4 and the text to 6, while 5, 7 and 8 belong to the job itself. The
    // text also matches a rule, yet a failed check must not report phishing.
    m.Text("verify your account").Url("http://u.example/").Part(2, "a", "b", 1).Part(6, "c", "d", 1).Part(3, "e", "f", 1);
    fs::remove(log);
    bool phishing = false;
    EXPECT_EQ(engine->Check(&m.data, &phishing), static_cast<yra::result_t>(0x80000050u + op));
    EXPECT_FALSE(phishing);
    // The job is released on the failing path too.
    const auto lines = Lines(Read(log));
    // Calling back() on an empty vector is undefined, so the test stops here if nothing was
    // logged.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "job released");
  }
}

TEST_F(HeuristicAPTest, ConstructionFailsInOrderLeavingNothingLoaded) {
  const fs::path core = bases / "core";
  const fs::path library = core / "phishscan.so";
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; the folder to damage
    // comes in as the argument.
    void (*prepare)(const fs::path& core);
    const char* switches;
    yra::result_t code;  // 0: any failure
    const char* text;    // in the construction failure line
    bool digestFailure;
  };
  // A missing library, a link and a folder fail already at the digest. A text file under the
  // library's name is readable, so its digest succeeds and only loading fails. The last two rows
  // get as far as a working loader, which then turns down the content.
  const Case cases[] = {
      {"no content file", [](const fs::path& c) { fs::remove(c / "mrx14.dat"); }, "", yra::kPlatformFileNotFound,
       "failed to open file: ", false},
      {"content not packed", [](const fs::path& c) { Write(c / "mrx14.dat", kRules); }, "", yra::kNotSupported,
       "failed to unpack file: ", false},
      {"no library", [](const fs::path& c) { fs::remove(c / "phishscan.so"); }, "", 0,
       "failed to load PhishScan engine '", true},
      {"not a library", [](const fs::path& c) { Write(c / "phishscan.so", "not an ELF file"); }, "", 0,
       "failed to load PhishScan engine '", false},
      {"a link to the library",
       [](const fs::path& c) {
         // The link leads to a real, loadable library, so the failure can only come from the link
         // itself.
         fs::rename(c / "phishscan.so", c / "real.so");
         fs::create_symlink(c / "real.so", c / "phishscan.so");
       },
       "", 0, "failed to load PhishScan engine '", true},
      {"a folder", [](const fs::path& c) {
         fs::remove(c / "phishscan.so");
         fs::create_directory(c / "phishscan.so");
       },
       "", 0, "failed to load PhishScan engine '", true},
      {"no entry point",
       [](const fs::path& c) { fs::copy_file(NOENTRY_LIBRARY, c / "phishscan.so", fs::copy_options::overwrite_existing); },
       "", 0, "failed to create PhishScan loader", false},
      {"a refusing loader", [](const fs::path&) {}, "load-fail=0x80000045", yra::kAccessDenied,
       "PhishScan loader refused its content", false},
      {"content it cannot read", [](const fs::path& c) { WritePacked(c / "mrx14.dat", "phishscan-rules 1\nbody 1 x\n"); },
       "", yra::kBasesCorrupted, "PhishScan loader refused its content", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is rebuilt from nothing for each row. Otherwise a link, a folder or real.so left
    // by an earlier row would remain, and copying the library could write through the link.
    fs::remove_all(bases);
    MakeBases(bases, kRules);
    c.prepare(core);
    ::setenv(kSwitches, c.switches, 1);
    const std::size_t failures = Containing("HeuristicAP construction failed: ").size();
    const std::size_t digests = Containing("Failed to get MD5 digest of PhishScan engine: ").size();
    const std::size_t loads = Containing("Loading PhishScan engine ").size();
    yra::ref_ptr<IHeuristicAP> engine;
    const yra::result_t r = Create(engine, bases);
    // Failure codes have the top bit set and are negative as signed values, so this check also
    // covers rows that expect no particular code.
    EXPECT_LT(r, 0);
    if (c.code != 0) {
      EXPECT_EQ(r, c.code);
    }
    EXPECT_FALSE(engine);
    const auto lines = Containing("HeuristicAP construction failed: ");
    ASSERT_EQ(lines.size(), failures + 1);
    EXPECT_NE(lines.back().find(c.text), std::string::npos) << lines.back();
    EXPECT_EQ(Containing("Failed to get MD5 digest of PhishScan engine: ").size(), digests + (c.digestFailure ? 1 : 0));
    // rfind with position 0 tests for a prefix. It picks the first two rows, where the content
    // file fails; "content it cannot read" does not match, since there the library is loaded
    // before its loader refuses.
    if (std::string(c.name).rfind("no content", 0) == 0 || std::string(c.name).rfind("content not", 0) == 0) {
      // Before the library is touched.
      EXPECT_EQ(Containing("Loading PhishScan engine ").size(), loads);
    }
    EXPECT_FALSE(Loaded(library));
    // In the link row the library could have been loaded under its target's path. In the other
    // rows the file does not exist and the answer is false.
    EXPECT_FALSE(Loaded(core / "real.so"));
  }
}

TEST_F(HeuristicAPTest, TraceLinesComeAtTheirLevels) {
  yra::ref_ptr<IHeuristicAP> engine;
  ASSERT_EQ(Create(engine, bases), 0);
  // The damaged folders stand beside the intact one, so each action can run repeatedly without
  // preparing files again.
  MakeBases(dir / "no-content", kRules);
  fs::remove(dir / "no-content" / "core" / "mrx14.dat");
  MakeBases(dir / "no-library", kRules);
  fs::remove(dir / "no-library" / "core" / "phishscan.so");
  // The result is dropped because two of the folders are meant to fail; only the trace line
  // matters here.
  const auto construct = [this](const fs::path& folder) {
    yra::ref_ptr<IHeuristicAP> made;
    Create(made, folder);
  };
  const auto check = [&](const char* url) {
    Message m;
    m.Url(url);
    bool phishing = false;
    EXPECT_EQ(engine->Check(&m.data, &phishing), 0);
  };
  // Construction failures are traced at 300, the loading line and the silent verdict at 700, and
  // the line for each URL at 800.
  ExpectLinesAtTheirLevels({
      {700, [&] { construct(bases); }, "Loading PhishScan engine " + (bases / "core" / "phishscan.so").string()},
      {800, [&] { check("http://a.example/"); }, "HeuristicAP: URL 'http://a.example/' is added"},
      {700, [&] { check("http://quiet.example/"); }, "HeuristicAP: verdict is ignored as silent"},
      {300, [&] { construct(dir / "no-content"); }, "HeuristicAP construction failed: "},
      {300, [&] { construct(dir / "no-library"); }, "Failed to get MD5 digest of PhishScan engine: "},
  });
}

TEST_F(HeuristicAPTest, WithoutTheReaderFactoryConstructionFails) {
  // The factory has to be gone before Create, which looks it up through the locator while it
  // builds the engine.
  Withdraw();
  yra::ref_ptr<IHeuristicAP> engine;
  EXPECT_LT(Create(engine, bases), 0);
  EXPECT_EQ(Containing("failed to locate BundleReader factory").size(), 1u);
}

// The stand-in built beside the test (the bare-name place) and one in the
// current folder are decoys: only the bases' own file is ever loaded.
TEST_F(HeuristicAPTest, ADecoyOutsideTheCoreFolderIsNeverLoaded) {
  // With the bases' own library gone, the decoys are the only files of that name left to find, so
  // a search by bare name would show up as a loaded decoy.
  fs::remove(bases / "core" / "phishscan.so");
  const fs::path cwd = fs::current_path();
  fs::copy_file(PHISHSCAN_LIBRARY, dir / "phishscan.so");
  // The current folder changes so that the relative path "bases" resolves and a decoy lies right
  // in it. It is process-wide, so it is restored before the first assertion can end the test.
  fs::current_path(dir);
  yra::ref_ptr<IHeuristicAP> engine;
  const yra::result_t r = Create(engine, fs::path("bases"));
  fs::current_path(cwd);
  EXPECT_LT(r, 0);
  EXPECT_FALSE(Loaded(dir / "phishscan.so"));
  EXPECT_FALSE(Loaded(PHISHSCAN_LIBRARY));
}

TEST_F(HeuristicAPTest, AnswersItsTwoInterfaces) {
  yra::ref_ptr<IHeuristicAP> engine;
  ASSERT_EQ(Create(engine, bases), 0);
  // Each face releases its reference at the end of its round, so the queries leave the engine's
  // count as it was.
  for (yra::iid_t iid : {0u, 0x23E78F4Du, 0xD8391A1Du}) {
    yra::ref_ptr<yra::IObject> face;
    EXPECT_EQ(engine->QueryInterface(iid, face.put_void()), 0) << iid;
  }
  // The pointer starts as non-null to prove that a refused query clears it.
  void* out = this;
  EXPECT_EQ(engine->QueryInterface(0x12345678u, &out), yra::kInterfaceNotSupported);
  EXPECT_EQ(out, nullptr);
}

// A replaced engine's library stays until the check that holds it ends.
TEST_F(HeuristicAPTest, TheOldLibraryIsUnloadedOnlyAfterItsLastCheck) {
  const fs::path oldBases = dir / "old", oldLog = dir / "old.log";
  MakeBases(oldBases, kRules);
  ::setenv(kSwitches, ("log=" + oldLog.string() + ";delay-ms=50").c_str(), 1);
  yra::ref_ptr<IHeuristicAP> old;
  ASSERT_EQ(Create(old, oldBases), 0);
  ::unsetenv(kSwitches);
  std::atomic<bool> started{false};
  // The thread's callable holds its own reference, so the engine outlives old.reset() whether the
  // check has begun or not. That reference goes with the callable, and after the join nothing in
  // the test holds the old engine. The delay switch stretches the check so that the reset is
  // likely to fall inside it.
  std::thread scan([engine = old, &started] {
    Message m;
    m.Text("verify your account");
    bool phishing = false;
    started = true;
    engine->Check(&m.data, &phishing);
  });
  while (!started.load()) std::this_thread::yield();
  yra::ref_ptr<IHeuristicAP> fresh;
  ASSERT_EQ(Create(fresh, bases), 0);
  old.reset();  // the reload lets the old engine go; the scan still holds it
  scan.join();
  ASSERT_FALSE(Loaded(oldBases / "core" / "phishscan.so"));
  const auto lines = Lines(Read(oldLog));
  // At least two lines are needed for the index size() - 2 below. The job has to be released
  // before the unload, since its code lives in the library.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "unload");
  EXPECT_EQ(lines[lines.size() - 2], "job released");
  EXPECT_TRUE(Loaded(bases / "core" / "phishscan.so"));
}

// The stand-in exports its two entry points only and answers the unload
// query from its live objects.
TEST(PhishscanStandIn, CanUnloadOnlyWithoutLiveObjects) {
  void* module = ::dlopen(PHISHSCAN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  auto factoryOf = reinterpret_cast<yraGetObjectFactoryFn>(::dlsym(module, "yraGetObjectFactory"));
  auto canUnload = reinterpret_cast<yraCanUnloadModuleFn>(::dlsym(module, "yraCanUnloadModule"));
  ASSERT_NE(factoryOf, nullptr);
  ASSERT_NE(canUnload, nullptr);
  // The answer 0 means that the module may be unloaded, and 1 that some object is still alive.
  EXPECT_EQ(canUnload(), 0);
  yra::IObjectFactory* factory = nullptr;
  // An unknown class id is refused with its own code before the real one is tried.
  EXPECT_EQ(factoryOf(nullptr, 0x12345678u, &factory), yra::kNotImplemented);
  ASSERT_EQ(factoryOf(nullptr, phishscan::kLoaderClassId, &factory), 0);
  EXPECT_EQ(canUnload(), 1);
  yra::ref_ptr<phishscan::IPhishScanLoader> loader;
  ASSERT_EQ(factory->CreateInstance(nullptr, phishscan::IPhishScanLoader::kIid, loader.put_void()), 0);
  // Factory and loader each keep the module busy: the answer stays 1 while the loader alone is
  // left and turns 0 once that is reset. The loader also has to go before dlclose, because
  // releasing it runs code inside the module.
  factory->Release();
  EXPECT_EQ(canUnload(), 1);
  loader.reset();
  EXPECT_EQ(canUnload(), 0);
  ::dlclose(module);
}

TEST(MemoryIO, ReadsSeeksAndRefusesWrites) {
  const std::string bytes = "0123456789";
  // The object reads from the memory of bytes between two pointers, so the string is declared
  // first and outlives it. adopt takes over the reference that New returns instead of adding
  // another.
  yra::ref_ptr<yra::IIO> io = yra::ref_ptr<yra::IIO>::adopt(yra::SimpleObjectFactory::New<MemoryIO>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), reinterpret_cast<const std::uint8_t*>(bytes.data()) + 10));
  struct Step {
    const char* name;
    std::int32_t origin;
    std::int64_t distance;
    std::int64_t position;
    std::uint32_t read;        // bytes asked after the seek
    const char* expected;      // bytes got
  };
  // The steps share one object and depend on their order. The first ends at 3 + 4 = 7, so the
  // second seeks to 7 - 2 = 5 and reads "56". Seeking 5 past the end of 10 keeps position 15 and
  // reads nothing. Asking for 5 bytes at position 8 gives only the two that are left.
  const Step steps[] = {
      {"from the start", 0, 3, 3, 4, "3456"},
      {"from the position", 1, -2, 5, 2, "56"},
      {"from the end", 2, -3, 7, 10, "789"},
      {"at the end reads nothing", 2, 0, 10, 4, ""},
      {"past the end stays", 2, 5, 15, 4, ""},
      {"a negative result becomes 0", 0, -5, 0, 2, "01"},
      {"an unknown origin counts from 0", 9, 8, 8, 5, "89"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Neither -1 here nor 99 below is an answer any step expects, so an output left unwritten
    // fails the step.
    std::int64_t at = -1;
    ASSERT_EQ(io->Seek(s.origin, s.distance, &at), 0);
    EXPECT_EQ(at, s.position);
    char buffer[16];
    std::uint32_t done = 99;
    ASSERT_EQ(io->Read(buffer, s.read, &done), 0);
    EXPECT_EQ(std::string(buffer, done), s.expected);
  }
  std::int64_t v = 0;
  EXPECT_EQ(io->GetSize(&v), 0);
  EXPECT_EQ(v, 10);
  // The last step read up to the end, so the position is 10, which here equals the size.
  EXPECT_EQ(io->Tell(&v), 0);
  EXPECT_EQ(v, 10);
  std::uint32_t done = 0;
  EXPECT_EQ(io->Write("x", 1, &done), yra::kNotSupported);
  EXPECT_EQ(io->Flush(), yra::kNotSupported);
  void* other = &done;
  EXPECT_EQ(io->QueryInterface(0x1234u, &other), yra::kInterfaceNotSupported);
  EXPECT_EQ(other, nullptr);
}

}  // namespace
}  // namespace zepsdk
