// The packed-file reader stand-in, loaded the way the in-process engine
// loads it: by bare name through a ServiceMaker over the services library.
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <yra/exception.h>
#include <yra/file_io.h>
#include <yra/ref_ptr.h>
#include <yra/service_maker.h>
#include <zepsdk/checks/packed_io_factory.h>
#include <zep_testing/hex_bytes.h>

#include "services_env.h"
#include "settings.h"
#include "switches.h"
#include "zep/bundle_writer.h"

namespace {

using zepsdk::IPackedIOFactory;
using Bytes = std::vector<std::uint8_t>;

Bytes Hex(const std::string& name) { return zep_testing::HexFixture(BUNDLE_TEST_DATA, name); }

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Clears both environment variables before and after each test, since a test that stops at a
// failed assertion may leave one set and the next factory would take it over. The helpers put
// bundles in files, open them as streams and reach the module's own entry points.
class BundleReaderTest : public zepsdk::testing::ServicesTest {
 protected:
  void SetUp() override {
    ::unsetenv(bundle_reader::kSwitchVariable);
    ::unsetenv(bundle_reader::kMaxContentVariable);
    ServicesTest::SetUp();
  }
  void TearDown() override {
    ::unsetenv(bundle_reader::kSwitchVariable);
    ::unsetenv(bundle_reader::kMaxContentVariable);
    ServicesTest::TearDown();
  }
  // Asks the loaded module itself whether it may go. The tests expect 1 while a factory or content
  // stream is alive and 0 after the last release, which makes this their leak check; -1 means the
  // entry wasn't found.
  std::int32_t CanUnload(ServiceMaker& maker) {
    auto entry = reinterpret_cast<yraCanUnloadModuleFn>(ModuleSymbol(maker, "yraCanUnloadModule"));
    return entry == nullptr ? -1 : entry();
  }
  // Takes over the reference that creation hands out without adding one. An extra reference would
  // keep the factory alive after reset and the later CanUnload checks would fail.
  static yra::ref_ptr<IPackedIOFactory> Factory(ServiceMaker& maker) {
    IPackedIOFactory* raw = nullptr;
    maker.CreatePackedIOFactory(maker.ModuleEntry(), reinterpret_cast<void**>(&raw));
    return yra::ref_ptr<IPackedIOFactory>::adopt(raw);
  }
  // The stream is a temporary, so the file is flushed and closed at the end of the statement and
  // can be opened at once. Truncation lets the cases of a test use the same name again.
  std::string Put(const std::string& name, const Bytes& bytes) {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  static yra::ref_ptr<yra::IIO> Open(const std::string& path) {
    yra::ref_ptr<yra::IIO> io;
    const std::u16string wide = std::filesystem::path(path).u16string();
    platform::OpenOptions options;
    EXPECT_EQ(yra::OpenFileIO(yra::string16_t(wide.data(), wide.size()), options, io.put()), 0);
    return io;
  }
  // Unpacks a bundle and reads the whole content back. A failed unpack is recorded as a test
  // failure and gives an empty string, so the caller's comparison fails as well.
  std::string Content(IPackedIOFactory& factory, const Bytes& bundle) {
    yra::ref_ptr<yra::IIO> content;
    // The packed stream is a temporary that this helper gives up when the statement ends. The
    // reads below work without it because the content is held in memory.
    const yra::result_t r = factory.Unpack(Open(Put("bundle", bundle)).get(), content.put());
    EXPECT_EQ(r, 0);
    if (r != 0) return "";
    std::string out;
    char buffer[7];  // small reads, to walk the stream in pieces
    // A read of zero bytes ends the loop: an 11-byte base comes as 7, 4 and then 0 bytes.
    std::uint32_t done = 0;
    while (content->Read(buffer, sizeof buffer, &done) == 0 && done != 0) out.append(buffer, done);
    return out;
  }
  // Finds the library that contains the module's entry address and looks the name up there.
  // RTLD_NOLOAD gives a handle only to a library that is already loaded, so no second load can
  // happen. The dlclose gives back just the reference taken here, so the symbol stays valid only
  // as long as the maker keeps the module loaded.
  static void* ModuleSymbol(ServiceMaker& maker, const char* name) {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(maker.ModuleEntry()), &info) == 0) return nullptr;
    void* handle = ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return nullptr;
    void* symbol = ::dlsym(handle, name);
    ::dlclose(handle);
    return symbol;
  }
};

TEST_F(BundleReaderTest, OffersThePackedIOFactory) {
  ServiceMaker maker(root.Locator());
  maker.Load(zepsdk::kBundleReaderModule);
  yra::ref_ptr<IPackedIOFactory> factory = Factory(maker);
  ASSERT_TRUE(factory);
  EXPECT_EQ(CanUnload(maker), 1);

  yra::ref_ptr<yra::IIO> packed = Open(Put("stored", Hex("stored.hex")));
  // Starts as a real pointer, so the null check below proves that Unpack cleared it even though it
  // refused the call.
  yra::IIO* unpacked = packed.get();
  EXPECT_EQ(factory->Unpack(nullptr, &unpacked), yra::kInvalidArgument);
  EXPECT_EQ(unpacked, nullptr);
  EXPECT_EQ(factory->Unpack(packed.get(), nullptr), yra::kInvalidArgument);
  EXPECT_EQ(factory->Reserved03(), yra::kNotSupported);
  EXPECT_EQ(factory->Reserved04(), yra::kNotSupported);

  // Any non-null value will do here: the refused query has to overwrite it with null.
  void* other = &maker;
  EXPECT_EQ(factory->QueryInterface(0x12345678u, &other), yra::kInterfaceNotSupported);
  EXPECT_EQ(other, nullptr);

  // The factory is the only object left from the module, so its release must turn the answer from
  // 1 to 0.
  factory.reset();
  EXPECT_EQ(CanUnload(maker), 0);
}

TEST_F(BundleReaderTest, UnpacksTheGoldenBundlesIntoReadOnlyStreams) {
  ServiceMaker maker(root.Locator());
  maker.Load(zepsdk::kBundleReaderModule);
  yra::ref_ptr<IPackedIOFactory> factory = Factory(maker);
  ASSERT_TRUE(factory);
  // Deflated by Python's zlib; stored laid out by hand.
  EXPECT_EQ(Content(*factory, Hex("zlib.hex")), Repeat("phish base\n", 40));
  const std::string text = "phish base\n";
  EXPECT_EQ(Content(*factory, Hex("stored.hex")), text);

  yra::ref_ptr<yra::IIO> content;
  ASSERT_EQ(factory->Unpack(Open(Put("s", Hex("stored.hex"))).get(), content.put()), 0);
  // With the content stream and the factory both alive the module must stay loaded; both are reset
  // before the last check expects 0.
  EXPECT_EQ(CanUnload(maker), 1);
  std::int64_t size = 0, at = -1;
  ASSERT_EQ(content->GetSize(&size), 0);
  EXPECT_EQ(size, 11);
  struct Step {
    const char* name;
    std::int32_t origin;
    std::int64_t distance;
    yra::result_t result;
    std::int64_t position;  // after the call
  };
  // The steps build on each other over the 11-byte base: 6, then 6 - 2 = 4, then 11 - 1 = 10, then
  // 11 + 5 = 16. The two refused seeks must leave the 16 in place, so the order of the rows
  // matters.
  const Step steps[] = {
      {"from the start", 0, 6, 0, 6},
      {"from here", 1, -2, 0, 4},
      {"from the end", 2, -1, 0, 10},
      {"past the end stays", 2, 5, 0, 16},
      {"before the start is refused", 0, -1, yra::kInvalidArgument, 16},
      {"an unknown origin is refused", 3, 0, yra::kInvalidArgument, 16},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(content->Seek(s.origin, s.distance, nullptr), s.result);
    ASSERT_EQ(content->Tell(&at), 0);
    EXPECT_EQ(at, s.position);
  }
  char buffer[32] = {};
  // A start value other than 0 shows that the read at position 16 really writes its count.
  std::uint32_t done = 99;
  EXPECT_EQ(content->Read(buffer, sizeof buffer, &done), 0);  // past the end: nothing, and success
  EXPECT_EQ(done, 0u);
  // Position 6 is just after "phish ", so the read gives the remaining five bytes although 32 are
  // asked for.
  ASSERT_EQ(content->Seek(0, 6, &at), 0);
  ASSERT_EQ(content->Read(buffer, sizeof buffer, &done), 0);
  EXPECT_EQ(std::string(buffer, done), "base\n");
  EXPECT_EQ(content->Write("x", 1, &done), yra::kNotSupported);
  EXPECT_EQ(content->SetSize(0), yra::kNotSupported);
  EXPECT_EQ(content->Flush(), yra::kNotSupported);
  // The size is asked again to show that the refused Write and SetSize(0) changed nothing.
  EXPECT_EQ(content->GetSize(&size), 0);
  EXPECT_EQ(size, 11);
  content.reset();
  factory.reset();
  EXPECT_EQ(CanUnload(maker), 0);
}

TEST_F(BundleReaderTest, RefusesForeignAndDamagedBundlesHandingOutNothing) {
  ServiceMaker maker(root.Locator());
  maker.Load(zepsdk::kBundleReaderModule);
  yra::ref_ptr<IPackedIOFactory> factory = Factory(maker);
  ASSERT_TRUE(factory);
  const Bytes stored = Hex("stored.hex");
  const Bytes deflated = Hex("zlib.hex");
  // Takes the bundle by value, so each case changes its own copy. The value is written with the
  // low byte first: with(stored, 16, 10, 8) puts 10 at offset 16 and zeros in the seven bytes
  // after it.
  auto with = [](Bytes b, std::size_t at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    return b;
  };
  Bytes flipped = deflated;
  // Offset 40 is beyond the header, in the compressed payload, so the header still reads well and
  // the fault shows only while unpacking.
  flipped[40] ^= 0x40;
  Bytes badCrc = stored;
  // The last byte belongs to the stored content. Every size still agrees, which leaves the CRC
  // comparison as the only check that can refuse the bundle.
  badCrc.back() ^= 1;
  struct Case {
    const char* name;
    Bytes bytes;
    yra::result_t code;
  };
  // The offsets pick header fields: version at 4, method at 8, content size at 16 and payload size
  // at 24. The deflated fixture holds 40 * 11 = 440 bytes, so claims of 441 and 100 miss it from
  // both sides. Foreign files must answer kNotSupported and damaged ones kBasesCorrupted.
  const Case cases[] = {
      {"another magic", with(stored, 0, 'Q', 1), yra::kNotSupported},
      {"another version", with(stored, 4, 2, 4), yra::kNotSupported},
      {"shorter than a header", Bytes(stored.begin(), stored.begin() + 31), yra::kNotSupported},
      {"empty file", Bytes{}, yra::kNotSupported},
      {"unknown method", with(stored, 8, 9, 4), yra::kBasesCorrupted},
      {"payload size that is not the file's", with(stored, 24, 10, 8), yra::kBasesCorrupted},
      {"stored content of another size", with(stored, 16, 10, 8), yra::kBasesCorrupted},
      {"a content size no payload can give", with(deflated, 16, 1ull << 42, 8), yra::kBasesCorrupted},
      {"zlib gives less than its content size", with(deflated, 16, 441, 8), yra::kBasesCorrupted},
      {"zlib gives more than its content size", with(deflated, 16, 100, 8), yra::kBasesCorrupted},
      {"a damaged zlib stream", flipped, yra::kBasesCorrupted},
      {"a CRC mismatch", badCrc, yra::kBasesCorrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only a non-null marker that is never used as a stream; Unpack has to replace it with null in
    // each failing case.
    yra::IIO* out = reinterpret_cast<yra::IIO*>(&maker);
    EXPECT_EQ(factory->Unpack(Open(Put("case", c.bytes)).get(), &out), c.code);
    EXPECT_EQ(out, nullptr);
  }
  // A content stream left over from any refused bundle would still count as alive and make the
  // next check fail.
  factory.reset();
  EXPECT_EQ(CanUnload(maker), 0);
}

TEST_F(BundleReaderTest, TestSwitchesFailUnpacksAndReads) {
  struct Case {
    const char* switches;
    yra::result_t second_unpack;  // the first always succeeds here
    yra::result_t read;
    std::uint32_t read_at_most;
  };
  // The stored base has 11 bytes and the buffer 32, so a read without a limit gives 11 and one
  // under read-limit=3 gives 3. The count in the read-fail row isn't compared.
  const Case cases[] = {
      {"unpack-fail=2", yra::kBasesCorrupted, 0, 11},
      {"unpack-fail=2;unpack-fail-code=0x80000045", yra::kAccessDenied, 0, 11},
      {"read-fail=0x80000059", 0, yra::kMediaError, 0},
      {"read-limit=3", 0, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.switches);
    ::setenv(bundle_reader::kSwitchVariable, c.switches, 1);
    ServiceMaker maker(root.Locator());
    maker.Load(zepsdk::kBundleReaderModule);
    // Each case needs a factory of its own: the switches are fixed when it is made, and its count
    // of unpacks has to start again for unpack-fail=2 to hit the second call.
    yra::ref_ptr<IPackedIOFactory> factory = Factory(maker);
    ASSERT_TRUE(factory);
    ::unsetenv(bundle_reader::kSwitchVariable);  // taken when the factory was made
    const std::string path = Put("stored", Hex("stored.hex"));
    yra::ref_ptr<yra::IIO> first, second;
    ASSERT_EQ(factory->Unpack(Open(path).get(), first.put()), 0);
    EXPECT_EQ(factory->Unpack(Open(path).get(), second.put()), c.second_unpack);
    EXPECT_EQ(static_cast<bool>(second), c.second_unpack == 0);
    char buffer[32];
    std::uint32_t done = 0;
    EXPECT_EQ(first->Read(buffer, sizeof buffer, &done), c.read);
    if (c.read == 0) {
      EXPECT_EQ(done, c.read_at_most);
    }
  }
}

// Bytes that deflate cannot shrink, so the payload is as large as the content.
Bytes Noise(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  for (auto& b : out) {
    // A linear congruential step that wraps modulo 2^32, so a seed gives the same bytes in each
    // run. The top byte is taken because the low bits of such a generator repeat after short
    // cycles.
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return out;
}

// A real bundle whose header then claims another content size.
Bytes Claiming(const Bytes& content, zep::bundle::Method method, std::uint64_t claimed) {
  Bytes b = zep::bundle::Pack(content, method);
  // Changes only the content size at offset 16. The payload size and the CRC stay those of the
  // real content, so the claim is the one thing wrong with the bundle.
  zep::bundle::WriteLe(b.data() + 16, claimed, 8);
  return b;
}

// The largest base is the deployment's setting; a claim above it is refused
// before any memory is taken, and below it the memory follows the bytes that
// really come, not the size claimed. Each unpack runs in a child of its own,
// whose peak memory is then its own.
TEST_F(BundleReaderTest, MemoryFollowsTheBytesNotTheClaimedSize) {
  using zep::bundle::Method;
  const Bytes oneMiB = Noise(1u << 20, 7);
  // One byte more than 1 MiB, the smallest base that a 1 MiB setting must refuse; oneMiB itself is
  // the largest it must accept.
  Bytes oneMore = oneMiB;
  oneMore.push_back(1);
  struct Case {
    const char* name;
    const char* setting;  // nullptr: unset, the default
    Bytes bundle;
    yra::result_t code;
    std::uint64_t size;  // of the content handed out
  };
  // With no setting the limit is 256 MiB: the claim of 4 GiB is above it, while 200 MiB is below
  // it and is refused for the bytes that don't come. The last row needs 8 MiB for real, so the
  // memory bound must also leave room for honest growth.
  const Case cases[] = {
      {"4 MiB of payload claiming 4 GiB", nullptr, Claiming(Noise(4u << 20, 1), Method::kZlib, 4ull << 30),
       yra::kBasesCorrupted, 0},
      {"1 MiB claiming 200 MiB, under the setting", nullptr, Claiming(oneMiB, Method::kZlib, 200ull << 20),
       yra::kBasesCorrupted, 0},
      {"a stored base above the setting", "1M", zep::bundle::Pack(oneMore, Method::kStored), yra::kBasesCorrupted, 0},
      {"a deflated base above the setting", "1 MiB", zep::bundle::Pack(oneMore, Method::kZlib), yra::kBasesCorrupted,
       0},
      {"a base of exactly the setting", "1048576", zep::bundle::Pack(oneMiB, Method::kZlib), 0, 1u << 20},
      {"a base of the default's size", nullptr, zep::bundle::Pack(Bytes(8u << 20, 'x'), Method::kZlib), 0, 8u << 20},
  };
  // ru_maxrss counts in KiB on Linux, so this is 48 MiB.
  constexpr long kAtMostKiB = 48 * 1024;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Put("case" + std::to_string(n++), c.bundle);
    // Has to come before the factory is made, which is when the setting is read. The other branch
    // removes the value of the case before.
    if (c.setting != nullptr) ::setenv(bundle_reader::kMaxContentVariable, c.setting, 1);
    else ::unsetenv(bundle_reader::kMaxContentVariable);
    ServiceMaker maker(root.Locator());
    maker.Load(zepsdk::kBundleReaderModule);
    yra::ref_ptr<IPackedIOFactory> factory = Factory(maker);
    ASSERT_TRUE(factory);
    yra::ref_ptr<yra::IIO> packed = Open(path);
    // Peak memory never goes down within a process, so a large case would hide the growth of later
    // ones. A fresh child for each case keeps the figures apart, and it inherits the factory and
    // the open stream.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      struct rusage before;
      ::getrusage(RUSAGE_SELF, &before);
      yra::ref_ptr<yra::IIO> content;
      const yra::result_t r = factory->Unpack(packed.get(), content.put());
      std::int64_t size = -1;
      if (content) content->GetSize(&size);
      struct rusage after;
      ::getrusage(RUSAGE_SELF, &after);
      // Subtracting the peak at the start leaves out what the child inherited from the test
      // process.
      const long grewKiB = after.ru_maxrss - before.ru_maxrss;
      // The size is compared only where success is expected, since a refused bundle hands out no
      // stream. The child then leaves by _exit, so it never runs the parent's remaining tests or
      // cleanup, and its status carries the result: 1 for a wrong answer, 2 for too much memory.
      const bool right = r == c.code && (c.code != 0 || size == static_cast<std::int64_t>(c.size));
      ::_exit(!right ? 1 : grewKiB > kAtMostKiB ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit status, so a crash is caught here before the status is
    // read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 1) << "another code or content size";
    EXPECT_NE(WEXITSTATUS(status), 2) << "more than 48 MiB taken";
  }
}

TEST(BundleReaderSettingsTest, TheLargestBaseReadsAsASize) {
  using bundle_reader::kDefaultMaxContent;
  using bundle_reader::kLargestMaxContent;
  // The unit letter may have either case, but what follows it must be exactly "B" or "iB", which
  // is why "5m" reads and "12Mb" gives the default. Values that are too large give the cap
  // instead: 4096G is 4 TiB and becomes 1 TiB.
  struct Case {
    const char* text;
    std::uint64_t size;
  } cases[] = {
      {"", kDefaultMaxContent},
      {"1048576", 1u << 20},
      {" 64K ", 64u << 10},
      {"3MiB", 3u << 20},
      {"2 G", 2ull << 30},
      {"5m", 5u << 20},
      {"0", kDefaultMaxContent},
      {"-1", kDefaultMaxContent},
      {"12X", kDefaultMaxContent},
      {"12Mb", kDefaultMaxContent},
      {"M", kDefaultMaxContent},
      {"4096G", kLargestMaxContent},
      {"99999999999999999999999", kLargestMaxContent},
  };
  for (const Case& c : cases) EXPECT_EQ(bundle_reader::ParseMaxContent(c.text), c.size) << c.text;
  EXPECT_EQ(bundle_reader::kDefaultMaxContent, 256u << 20);
}

TEST_F(BundleReaderTest, OffersNoOtherClass) {
  ServiceMaker maker(root.Locator());
  maker.Load(zepsdk::kBundleReaderModule);
  // A non-null marker again: the entry must clear it before it refuses the class id.
  yra::IObjectFactory* factory = reinterpret_cast<yra::IObjectFactory*>(&maker);
  EXPECT_LT(maker.ModuleEntry()(root.Locator(), 0x12345678u, &factory), 0);
  EXPECT_EQ(factory, nullptr);
}

TEST_F(BundleReaderTest, TheCreateFailSwitchFailsTheFactoryWithItsCode) {
  ::setenv(bundle_reader::kSwitchVariable, "create-fail=0x80000041", 1);
  ServiceMaker maker(root.Locator());
  maker.Load(zepsdk::kBundleReaderModule);
  void* out = nullptr;
  // The maker reports a failing result code as an exception, so reaching the line after the call
  // is itself a failure.
  try {
    maker.CreatePackedIOFactory(maker.ModuleEntry(), &out);
    ADD_FAILURE() << "the factory was made";
  } catch (const yra::CheckResultFailedException& e) {
    EXPECT_EQ(e.GetResult(), yra::kOutOfMemory);
  }
  EXPECT_EQ(out, nullptr);
  // Nothing made on the way to the failure may stay alive, or the module couldn't be unloaded.
  EXPECT_EQ(CanUnload(maker), 0);
}

// The third row shows that blanks around names and values are dropped and that the code reads
// without "0x".
TEST(BundleReaderSwitchesTest, ReadsOnlyFailureCodes) {
  struct Case {
    const char* text;
    std::int32_t createFail;
  } cases[] = {
      {"", 0},
      {"create-fail=0x80000041", yra::kOutOfMemory},
      {" create-fail = 80000042 ;other=1", yra::kNotSupported},
      {"create-fail=1", 0},  // not a failure
      {"create-fail=zz", 0},
      {"create-fail", 0},
      {"unknown=0x80000041", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(bundle_reader::ParseSwitches(c.text).createFail, c.createFail) << c.text;
  const bundle_reader::Switches all =
      bundle_reader::ParseSwitches("unpack-fail=3; unpack-fail-code=80000045; read-fail=0x80000059; read-limit=7");
  EXPECT_EQ(all.unpackFail, 3u);
  EXPECT_EQ(all.unpackFailCode, yra::kAccessDenied);
  EXPECT_EQ(all.readFail, yra::kMediaError);
  EXPECT_EQ(all.readLimit, 7u);
  // None of these values reads as a count or a failure code, so each field keeps its default, the
  // unpack failure code included.
  const bundle_reader::Switches none = bundle_reader::ParseSwitches("unpack-fail=x;read-limit=-1;read-fail=5");
  EXPECT_EQ(none.unpackFail, 0u);
  EXPECT_EQ(none.unpackFailCode, yra::kBasesCorrupted);
  EXPECT_EQ(none.readFail, 0);
  EXPECT_EQ(none.readLimit, 0u);
}

}  // namespace
