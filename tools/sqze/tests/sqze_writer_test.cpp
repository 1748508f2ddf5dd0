/*
 * Checks the writer by exact bytes for tiny inputs, by round trips for large ones, and by the
 * fields of whole files. The whole-file tests skip the 24 header bytes, run the rest through
 * ReferenceDecode, undo the scramble with kScramble and compare the result with the payload. When
 * SQZE_PACK_PATH is defined, the command-line tool is run as a process of its own and its output
 * goes through the same steps.
 */
#include "zep/sqze_writer.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "zep/sqze_format.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t Le32(const Bytes& b, size_t at) {
  // The top byte is cast first because it would otherwise be promoted to int, where a shift by 24
  // can reach the sign bit.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// A plain reading of the token rules, kept apart from the library's readers
// so the writer is checked against the rules, not against itself.
bool ReferenceDecode(const Bytes& in, Bytes& out) {
  // Flag words and data bytes come from one stream, so refill and byte advance the same position,
  // and the moment of each refill decides which bytes are taken as flags.
  size_t pos = 0;
  uint32_t word = 0;
  int left = 0;
  auto refill = [&]() -> bool {
    if (pos >= in.size()) return false;
    word = in[pos++];
    if (pos < in.size()) word |= in[pos++] << 8;
    left = 16;
    return true;
  };
  auto bit = [&](int& b) -> bool {
    if (left == 0) return false;
    b = word & 1;
    word >>= 1;
    // The next word is fetched as soon as the sixteenth bit is taken, before the item's own bytes
    // are read. A failed refill is not reported here: left stays 0, and the next call of bit
    // fails.
    if (--left == 0) refill();
    return true;
  };
  auto byte = [&](uint8_t& b) -> bool {
    if (pos >= in.size()) return false;
    b = in[pos++];
    return true;
  };
  auto copy = [&](size_t dist, size_t len) -> bool {
    if (dist > out.size()) return false;
    // Copied byte by byte because source and target may overlap: distance 1 and length 5 repeat
    // the last byte five times. Both callers compute distances of at least 1, so the index stays
    // inside out.
    for (size_t k = 0; k < len; ++k) out.push_back(out[out.size() - dist]);
    return true;
  };
  if (!refill()) return false;
  for (;;) {
    int f = 0;
    if (!bit(f)) return false;
    if (f) {
      uint8_t b;
      if (!byte(b)) return false;
      out.push_back(b);
      continue;
    }
    if (!bit(f)) return false;
    if (f) {
      uint8_t e, g;
      if (!byte(e) || !byte(g)) return false;
      // The upper five bits of g and all of e form 0 to 8191, giving distances from 8192 down to
      // 1.
      const size_t dist = 8192 - ((g >> 3) * 256 + e);
      // Values 1 to 7 stand for lengths 3 to 9. Zero calls for one more byte: there 0 ends the
      // stream, 1 copies nothing, and 2 to 255 mean lengths 3 to 256.
      size_t len = g & 7;
      if (len != 0) {
        len += 2;
      } else {
        uint8_t n;
        if (!byte(n)) return false;
        if (n == 0) return true;
        if (n == 1) continue;
        len = n + 1u;
      }
      if (!copy(dist, len)) return false;
    } else {
      int h = 0, l = 0;
      uint8_t o;
      if (!bit(h) || !bit(l) || !byte(o)) return false;
      // The two flags give lengths 2 to 5, high bit first: h = 1 and l = 0 make 4.
      if (!copy(256 - o, 2 + 2 * h + l)) return false;
    }
  }
}

TEST(SqzeWriterTest, Crc32CheckValue) {
  EXPECT_EQ(zep::sqze::Crc32(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(zep::sqze::Crc32(0, "", 0), 0u);
  EXPECT_EQ(zep::sqze::Crc32(0, nullptr, 5), 0u);
  // Continuing a CRC over a second piece equals the CRC of the whole.
  EXPECT_EQ(zep::sqze::Crc32(zep::sqze::Crc32(0, "1234", 4), "56789", 5), 0xCBF43926u);
}

TEST(SqzeWriterTest, SixEqualBytesAreALiteralAndAShortMatch) {
  const uint8_t six[] = {0x41, 0x41, 0x41, 0x41, 0x41, 0x41};
  // The flags are 1 for the literal, 0 0 1 1 for a short match of length 5, and 0 1 for the end
  // item; lowest bit first that is 0x59. The byte 0xFF is 256 minus distance 1.
  EXPECT_EQ(zep::sqze::LzEncode(six, sizeof six), (Bytes{0x59, 0x00, 0x41, 0xFF, 0x00, 0x00, 0x00}));
}

TEST(SqzeWriterTest, NextFlagWordStandsBeforeTheSixteenthLiteralsByte) {
  Bytes data;
  // The values 1, 14, 27 up to 248 are all different, so there is nothing to match and each byte
  // becomes a literal.
  for (uint8_t b = 0; b < 20; ++b) data.push_back(static_cast<uint8_t>(b * 13 + 1));
  Bytes expected = {0xFF, 0xFF};
  // The sixteenth literal's flag fills the first word, so the second word is reserved after only
  // fifteen data bytes.
  expected.insert(expected.end(), data.begin(), data.begin() + 15);
  expected.insert(expected.end(), {0x2F, 0x00});  // four literals, then the end item's 0, 1
  expected.insert(expected.end(), data.begin() + 15, data.end());
  expected.insert(expected.end(), {0x00, 0x00, 0x00});
  EXPECT_EQ(zep::sqze::LzEncode(data.data(), data.size()), expected);
}

TEST(SqzeWriterTest, EmptyInputIsJustTheEndItem) {
  EXPECT_EQ(zep::sqze::LzEncode(nullptr, 0), (Bytes{0x02, 0x00, 0x00, 0x00, 0x00}));
}

TEST(SqzeWriterTest, StreamsDecodeByTheTokenRules) {
  // The fixed seed gives the same inputs on every run.
  std::mt19937 rng(7);
  std::vector<Bytes> inputs;
  inputs.push_back(Bytes(100000, 0x00));                       // one long run
  Bytes text;
  const std::string words[] = {"alpha ", "beta ", "gamma ", "delta\n", "x", "yz "};
  while (text.size() < 200000) {
    const std::string& w = words[rng() % 6];
    text.insert(text.end(), w.begin(), w.end());
  }
  inputs.push_back(text);                                      // many matches
  Bytes noise(50000);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  inputs.push_back(noise);                                     // incompressible
  Bytes far;                                                   // repeats at 8192 and beyond
  for (int k = 0; k < 9000; ++k) far.push_back(static_cast<uint8_t>(rng()));
  // The copy starts 9000 bytes after its source, outside the 8192-byte window, so the coder must
  // not refer back to it.
  far.insert(far.end(), far.begin(), far.begin() + 3000);
  inputs.push_back(far);
  // Short runs step through the item forms: 6 bytes end in a short match of 5, 8 bytes in a long
  // match of 7, and 12 bytes in a match of 11 that needs the extra length byte.
  for (size_t n = 1; n < 40; ++n) inputs.push_back(Bytes(n, static_cast<uint8_t>(n)));

  for (const Bytes& in : inputs) {
    const Bytes packed = zep::sqze::LzEncode(in.data(), in.size());
    Bytes out;
    ASSERT_TRUE(ReferenceDecode(packed, out)) << in.size();
    EXPECT_EQ(out, in) << in.size();
  }
  // After one literal the run takes 391 matches of up to 256 bytes, at 26 bits each, or about
  // 1,270 bytes.
  EXPECT_LT(zep::sqze::LzEncode(inputs[0].data(), inputs[0].size()).size(), 2000u);
}

TEST(SqzeWriterTest, HeaderAndRecordsAreLaidOutAsTheFormatSays) {
  std::vector<zep::sqze::FileEntry> files = {{"a\\b.txt", {'h', 'i'}}, {"", {}}};
  const Bytes payload = zep::sqze::BuildPayload(files);
  // The data size (2) stands before the name size (7), yet the name's bytes come before the data.
  // The empty entry still takes its full 12-byte record header.
  const Bytes expected_payload = {'F', 'I', 'L', 'E', 2, 0, 0, 0, 7, 0, 0, 0, 'a', '\\', 'b', '.', 't',
                                  'x', 't', 'h', 'i', 'F', 'I', 'L', 'E', 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(payload, expected_payload);

  zep::sqze::SqueezeOptions options;
  options.version = 3;
  options.header_size = 99;
  const Bytes file = zep::sqze::Squeeze(files, options);
  ASSERT_GE(file.size(), 24u);
  EXPECT_EQ(std::memcmp(file.data(), "SQZE", 4), 0);
  EXPECT_EQ(Le32(file, 4), 3u);
  EXPECT_EQ(Le32(file, 8), 99u);
  EXPECT_EQ(Le32(file, 12), payload.size());
  EXPECT_EQ(Le32(file, 16), file.size() - 24);
  EXPECT_EQ(Le32(file, 20), zep::sqze::Crc32(0, file.data() + 24, file.size() - 24));

  Bytes decoded;
  ASSERT_TRUE(ReferenceDecode(Bytes(file.begin() + 24, file.end()), decoded));
  for (auto& b : decoded) b ^= zep::sqze::kScramble;
  EXPECT_EQ(decoded, payload);
}

TEST(SqzeWriterTest, DefaultHeaderIsVersionOneSize24) {
  const Bytes file = zep::sqze::Squeeze({{"x", {1, 2, 3}}});
  EXPECT_EQ(Le32(file, 4), 1u);
  EXPECT_EQ(Le32(file, 8), 24u);
}

#ifdef SQZE_PACK_PATH
// The command-line tool: files in, one squeezed file out, records in order.
TEST(SqzePackToolTest, PacksNamedFilesInOrder) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "sqze_pack_test_XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "one.txt", std::ios::binary) << "first file";
  std::ofstream(dir / "two.bin", std::ios::binary) << std::string(1000, 'z');
  // Opening the stream is enough to create the empty file.
  std::ofstream(dir / "empty", std::ios::binary);
  const std::string tool = SQZE_PACK_PATH;
  const std::string out = (dir / "out.qbf").string();
  // The single quotes keep the shell from touching the backslash in the record name. A --name
  // holds for one input only, so the last file is recorded under its own name, "empty".
  const std::string cmd = "'" + tool + "' -o '" + out + "' '" + (dir / "one.txt").string() + "' --name 'plugins\\two.dll' '" +
                          (dir / "two.bin").string() + "' '" + (dir / "empty").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  std::ifstream in(out, std::ios::binary);
  const Bytes file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_GE(file.size(), 24u);
  // The temporary file must be gone, since the tool renames it to the output.
  EXPECT_FALSE(fs::exists(out + ".tmp"));
  Bytes payload;
  ASSERT_TRUE(ReferenceDecode(Bytes(file.begin() + 24, file.end()), payload));
  for (auto& b : payload) b ^= zep::sqze::kScramble;
  EXPECT_EQ(payload, zep::sqze::BuildPayload({{"one.txt", {'f', 'i', 'r', 's', 't', ' ', 'f', 'i', 'l', 'e'}},
                                              {"plugins\\two.dll", Bytes(1000, 'z')},
                                              {"empty", {}}}));

  // Usage errors give 2, unreadable inputs 1.
  EXPECT_EQ(WEXITSTATUS(std::system(("'" + tool + "' '" + (dir / "one.txt").string() + "' 2>/dev/null").c_str())), 2);
  // std::system returns a wait status, from which WEXITSTATUS takes the tool's own exit code.
  EXPECT_EQ(WEXITSTATUS(std::system(("'" + tool + "' -o '" + out + "' 2>/dev/null").c_str())), 2);
  EXPECT_EQ(WEXITSTATUS(std::system(("'" + tool + "' -o '" + out + "' '" + (dir / "missing").string() + "' 2>/dev/null").c_str())), 1);
  fs::remove_all(dir);
}
#endif

}  // namespace
