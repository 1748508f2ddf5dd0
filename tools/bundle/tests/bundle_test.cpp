/*
 * Tests the bundle functions directly and then the command-line tool as a separate process.
 * Fixtures kept as hex text fix the format from outside, round trips cover both methods, and a
 * table of altered fixtures checks that each kind of damage is refused for the right reason. The
 * tool tests look only at what a caller sees: exit status, printed listing and files. Most use the
 * 11-byte line "phish base\n", alone or 40 times over, which is where sizes such as 11 and 440
 * come from.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "zep/bundle_writer.h"
#include "zep_testing/hex_bytes.h"
#include "zep_testing/temp_folder.h"

namespace zep::bundle {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Hex(const std::string& name) { return zep_testing::HexFixture(BUNDLE_TEST_DATA, name); }

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Round trips alone would still pass if packing and unpacking changed together; these fixed inputs
// would not.
TEST(Bundle, GoldenBundlesUnpack) {
  EXPECT_EQ(Unpack(Hex("stored.hex")), Text("phish base\n"));
  // Deflated by Python's zlib, not by this code.
  EXPECT_EQ(Unpack(Hex("zlib.hex")), Text(Repeat("phish base\n", 40)));
  EXPECT_EQ(Crc32(Text("phish base\n")), 0xf4ff151du);
}

TEST(Bundle, PackThenUnpackGivesTheContentBack) {
  Bytes big(300000);
  std::uint32_t x = 1;
  // A fixed generator, so each run tests the same bytes. Unsigned arithmetic wraps by definition,
  // and the top byte is taken because the low bits of such a generator repeat quickly. The result
  // hardly compresses, so its 300000 bytes take several rounds of the 64 KiB output buffer in
  // Pack.
  for (auto& b : big) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  const std::vector<Bytes> contents = {Bytes{}, Text("x"), Text(Repeat("abc", 100000)), big};
  for (const Bytes& c : contents) {
    for (Method m : {Method::kStored, Method::kZlib}) {
      SCOPED_TRACE(testing::Message() << c.size() << " bytes, method " << static_cast<int>(m));
      const Bytes packed = Pack(c, m);
      const Header h = Inspect(packed);
      EXPECT_EQ(h.method, m);
      EXPECT_EQ(h.content_size, c.size());
      EXPECT_EQ(h.payload_size, packed.size() - kHeaderSize);
      EXPECT_EQ(Unpack(packed), c);
    }
  }
  // The stored form of the golden content is the hand-laid file, byte for byte.
  EXPECT_EQ(Pack(Text("phish base\n"), Method::kStored), Hex("stored.hex"));
}

TEST(Bundle, RefusesWhatDoesNotAddUp) {
  const Bytes stored = Hex("stored.hex");
  const Bytes deflated = Hex("zlib.hex");
  // Takes the bundle by value and returns the changed copy, so the fixtures stay intact for the
  // next case. The value is written little-endian at a byte offset into the header.
  auto with = [](Bytes b, std::size_t at, std::uint64_t value, int bytes) {
    WriteLe(b.data() + at, value, bytes);
    return b;
  };
  struct Case {
    const char* name;
    Bytes bundle;
    HeaderCheck why;
  };
  Bytes truncated = deflated;
  truncated.pop_back();
  Bytes trailing = stored;
  trailing.push_back(0);
  Bytes flipped = deflated;
  // Changes the compressed data behind an intact header, so the refusal has to come from decoding.
  flipped[kHeaderSize + 6] ^= 0x40;
  Bytes badCrc = stored;
  // Alters the last stored byte and leaves all sizes right, so only the CRC comparison can notice.
  badCrc.back() ^= 1;
  // Offsets used here: 0 magic, 4 version, 8 method, 16 content size, 24 payload size. The stored
  // payload has 11 bytes, so 12 is one too many; the zlib content has 440, so 441 and 439 miss it
  // on either side. The stream cut short gets its payload size corrected, or the header check
  // would refuse it before inflate saw the missing end.
  const Case cases[] = {
      {"another magic", with(stored, 0, 0x444e425a ^ 1, 4), HeaderCheck::kNotABundle},
      {"version 2", with(stored, 4, 2, 4), HeaderCheck::kNotABundle},
      {"shorter than a header", Bytes(stored.begin(), stored.begin() + 20), HeaderCheck::kNotABundle},
      {"unknown method", with(stored, 8, 7, 4), HeaderCheck::kDamaged},
      {"payload size off by one", with(stored, 24, 12, 8), HeaderCheck::kDamaged},
      {"a byte after the payload", trailing, HeaderCheck::kDamaged},
      {"stored content size beyond the payload", with(stored, 16, 12, 8), HeaderCheck::kDamaged},
      {"zlib content size no payload can give", with(deflated, 16, 1ull << 40, 8), HeaderCheck::kDamaged},
      {"zlib content size larger than the stream gives", with(deflated, 16, 441, 8), HeaderCheck::kDamaged},
      {"zlib content size smaller than the stream gives", with(deflated, 16, 439, 8), HeaderCheck::kDamaged},
      {"zlib stream cut short", with(truncated, 24, truncated.size() - kHeaderSize, 8), HeaderCheck::kDamaged},
      {"zlib stream damaged", flipped, HeaderCheck::kDamaged},
      {"CRC mismatch", badCrc, HeaderCheck::kDamaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Unpack(c.bundle);
      // Only reached when nothing was thrown. An exception of another type is not caught here and
      // fails the test through the framework.
      ADD_FAILURE() << "unpacked";
    } catch (const UnpackError& e) {
      EXPECT_EQ(e.Why(), c.why) << e.what();
    }
  }
}

using zep_testing::TempFolder;

// Runs the tool through the shell, which splits args at spaces, so paths in it must not hold any.
// Output is captured only when a folder is given; otherwise it is dropped and out stays untouched.
int RunTool(const std::string& args, std::string* out = nullptr, const std::string& folder = "") {
  const std::string capture = folder.empty() ? "/dev/null" : folder + "/stdout";
  const int status = std::system((std::string(BUNDLE_TOOL) + " " + args + " >" + capture + " 2>/dev/null").c_str());
  if (out != nullptr && !folder.empty()) {
    std::ifstream in(capture);
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A tool killed by a signal gives -1, which no expected exit status equals.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(BundleTool, PacksListsAndUnpacks) {
  TempFolder dir;
  {
    std::ofstream(dir.Sub("in.txt"), std::ios::binary) << Repeat("phish base\n", 40);
  }
  ASSERT_EQ(RunTool("pack -o " + dir.Sub("z.bnd") + " " + dir.Sub("in.txt")), 0);
  ASSERT_EQ(RunTool("pack --stored -o " + dir.Sub("s.bnd") + " " + dir.Sub("in.txt")), 0);
  std::string listing;
  ASSERT_EQ(RunTool("list " + dir.Sub("s.bnd"), &listing, dir.Sub("")), 0);
  EXPECT_EQ(listing, "method stored\ncontent 440\npayload 440\ncrc32 90201f57\n");
  ASSERT_EQ(RunTool("list " + dir.Sub("z.bnd"), &listing, dir.Sub("")), 0);
  // The payload size and what follows are left out, since the compressed length depends on the
  // zlib in use.
  EXPECT_NE(listing.find("method zlib\ncontent 440\n"), std::string::npos) << listing;
  for (const char* name : {"z.bnd", "s.bnd"}) {
    // Both rounds write the same output name, so the second also shows that an existing file is
    // replaced.
    ASSERT_EQ(RunTool("unpack -o " + dir.Sub("out") + " " + dir.Sub(name)), 0);
    EXPECT_EQ(ReadBytes(dir.Sub("out")), ReadBytes(dir.Sub("in.txt"))) << name;
  }
  // A refused bundle fails and leaves no output behind.
  ASSERT_EQ(RunTool("unpack -o " + dir.Sub("bad-out") + " " + dir.Sub("in.txt")), 1);
  // The plain text is no bundle, and the tool unpacks before it opens its temporary file, so
  // neither name may appear.
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("bad-out")));
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("bad-out.tmp")));
}

TEST(BundleTool, UsageErrors) {
  TempFolder dir;
  // Arguments are checked before any file is read, so x, a and b need not exist. Level 12 lies
  // outside 0 to 9, and "list a b" fails on its second input.
  const char* cases[] = {"", "explode x", "pack x", "pack -o", "unpack x", "list", "pack --level 12 -o y x",
                         "list a b"};
  for (const char* args : cases) EXPECT_EQ(RunTool(args), 2) << args;
  // A missing input is an input error with status 1, not a usage error.
  EXPECT_EQ(RunTool("list " + dir.Sub("missing")), 1);
}

}  // namespace
}  // namespace zep::bundle
