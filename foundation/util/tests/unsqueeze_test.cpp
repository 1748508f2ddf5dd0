#include "yra/unsqueeze.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <yra/exception.h>
#include <zep/sqze_format.h>
#include <zep/sqze_writer.h>

namespace {

using Bytes = std::vector<uint8_t>;

void PutLe32(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
  b[at + 2] = static_cast<uint8_t>(v >> 16);
  b[at + 3] = static_cast<uint8_t>(v >> 24);
}

// A squeezed file around a hand-written token stream; the header fields the
// reader does not check are filled with nonsense on purpose.
Bytes Wrap(const Bytes& stream, uint32_t unpacked) {
  Bytes b(24, 0);
  std::memcpy(b.data(), "SQZE", 4);
  PutLe32(b, 4, 77);
  PutLe32(b, 8, 5);
  PutLe32(b, 12, unpacked);
  PutLe32(b, 16, static_cast<uint32_t>(stream.size()));
  PutLe32(b, 20, 0xDEADBEEF);
  b.insert(b.end(), stream.begin(), stream.end());
  return b;
}

// A token stream of literals only (the bytes already scrambled), ended.
Bytes LiteralStream(const Bytes& scrambled) {
  Bytes out;
  size_t word_at = 0;
  uint32_t word = 0;
  int bits = 0;
  auto reserve = [&] {
    word_at = out.size();
    out.push_back(0);
    out.push_back(0);
    word = 0;
    bits = 0;
  };
  auto store = [&] {
    out[word_at] = static_cast<uint8_t>(word);
    out[word_at + 1] = static_cast<uint8_t>(word >> 8);
  };
  auto flag = [&](int f) {
    word |= static_cast<uint32_t>(f) << bits;
    if (++bits == 16) {
      store();
      reserve();
    }
  };
  reserve();
  for (uint8_t b : scrambled) {
    flag(1);
    out.push_back(b);
  }
  flag(0);
  flag(1);
  out.insert(out.end(), {0, 0, 0});
  store();
  return out;
}

Bytes Scramble(Bytes b) {
  for (auto& x : b) x ^= zep::sqze::kScramble;
  return b;
}

Bytes Record(const std::string& name, const Bytes& data) {
  Bytes r(12 + name.size() + data.size(), 0);
  std::memcpy(r.data(), "FILE", 4);
  PutLe32(r, 4, static_cast<uint32_t>(data.size()));
  PutLe32(r, 8, static_cast<uint32_t>(name.size()));
  if (!name.empty()) std::memcpy(r.data() + 12, name.data(), name.size());
  if (!data.empty()) std::memcpy(r.data() + 12 + name.size(), data.data(), data.size());
  return r;
}

// A file whose payload is given unscrambled and stored as literals.
Bytes LiteralFile(const Bytes& payload) {
  return Wrap(LiteralStream(Scramble(payload)), static_cast<uint32_t>(payload.size()));
}

std::string FailureOf(const Bytes& file) {
  std::vector<uint8_t> out;
  try {
    qm_sdk::Unsqueeze(file.data(), file.size(), out);
  } catch (const yra::CheckFailedException& e) {
    std::string text;
    for (char16_t c : e.Message()) text.push_back(static_cast<char>(c));
    return text;
  }
  return "<no failure>";
}

Bytes DataOf(const Bytes& file) {
  std::vector<uint8_t> out;
  auto range = qm_sdk::Unsqueeze(file.data(), file.size(), out);
  EXPECT_GE(range.data(), out.data());
  EXPECT_EQ(range.data() + range.size(), out.data() + out.size());
  return Bytes(range.begin(), range.end());
}

const char kTooSmall[] = "Invalid squeezed data: too small";
const char kMagic[] = "Invalid squeeze header: magic does not match";
const char kPackedSize[] = "Invalid squeeze header: actual packed size does not match recorded one";
const char kDecode[] = "Error unsqueezing data: unpacked data size does not match recorded one";
const char kRecordTooSmall[] = "Invalid unsqueezed file header: too small";
const char kRecordMagic[] = "Invalid unsqueezed file header: magic does not match";
const char kRecordSize[] = "Invalid Unsqueezed data: actual size does not math recorded one in file header";

// One crafted file per failure message.
TEST(UnsqueezeTest, EveryFailureHasItsMessage) {
  const Bytes good = LiteralFile(Record("n", {1, 2, 3}));
  ASSERT_EQ(DataOf(good), (Bytes{1, 2, 3}));

  struct Case {
    const char* what;
    Bytes file;
    const char* message;
  };
  std::vector<Case> cases;
  cases.push_back({"23 bytes", Bytes(good.begin(), good.begin() + 23), kTooSmall});
  cases.push_back({"empty", Bytes{}, kTooSmall});
  {
    Bytes b = good;
    b[3] = 'F';
    cases.push_back({"magic", b, kMagic});
  }
  {
    Bytes b = good;
    PutLe32(b, 16, static_cast<uint32_t>(b.size() - 24 + 1));
    cases.push_back({"packed size one too large", b, kPackedSize});
    PutLe32(b, 16, static_cast<uint32_t>(b.size() - 24 - 1));
    cases.push_back({"packed size one too small", b, kPackedSize});
  }
  {
    Bytes b = good;
    PutLe32(b, 12, 17);  // one more than the stream yields
    cases.push_back({"unpacked size too large", b, kDecode});
    PutLe32(b, 12, 15);  // one less
    cases.push_back({"unpacked size too small", b, kDecode});
  }
  {
    // Flags 0, 1 then b0 = 0, b1 = 0 and the end byte: nothing decoded, and an
    // unpacked size of 0 passes the size check to fail on the record header.
    cases.push_back({"empty payload", Wrap({0x02, 0x00, 0x00, 0x00, 0x00}, 0), kRecordTooSmall});
  }
  cases.push_back({"11-byte payload", LiteralFile(Bytes(11, 0)), kRecordTooSmall});
  {
    Bytes rec = Record("n", {1});
    rec[0] = 'f';
    cases.push_back({"record magic", LiteralFile(rec), kRecordMagic});
  }
  {
    Bytes two = Record("a", {1});
    const Bytes second = Record("b", {2});
    two.insert(two.end(), second.begin(), second.end());
    cases.push_back({"two records", LiteralFile(two), kRecordSize});
  }
  {
    Bytes rec = Record("n", {1, 2});
    PutLe32(rec, 4, 3);
    cases.push_back({"data length past the payload", LiteralFile(rec), kRecordSize});
  }

  for (const auto& c : cases) EXPECT_EQ(FailureOf(c.file), c.message) << c.what;
}

// Lengths that add up to the payload size only when the sum wraps in 32 bits
// must not pass, and must not move the data range outside the payload.
TEST(UnsqueezeTest, RecordLengthsAreSummedIn64Bits) {
  Bytes rec = Record("abcd", {1, 2, 3, 4});  // 20-byte payload
  // 12 + 0xFFFFFFF8 + 16 == 20 (mod 2^32): name length far past the payload.
  PutLe32(rec, 4, 16);
  PutLe32(rec, 8, 0xFFFFFFF8u);
  EXPECT_EQ(FailureOf(LiteralFile(rec)), kRecordSize);
  // The same with the data length wrapping and the name length plausible.
  PutLe32(rec, 4, 0xFFFFFFFCu);
  PutLe32(rec, 8, 8);
  EXPECT_EQ(FailureOf(LiteralFile(rec)), kRecordSize);
  // Name length exactly the rest of the payload, data length 0: a valid
  // empty data range at the end.
  PutLe32(rec, 4, 0);
  PutLe32(rec, 8, 8);
  EXPECT_TRUE(DataOf(LiteralFile(rec)).empty());
}

TEST(UnsqueezeTest, HeaderFieldsThatAreNotCheckedAreIgnored) {
  Bytes f = zep::sqze::Squeeze({{"x", {9, 8, 7}}});
  PutLe32(f, 4, 99);          // version
  PutLe32(f, 8, 1000);        // header size
  PutLe32(f, 20, 0x12345678);  // CRC
  EXPECT_EQ(DataOf(f), (Bytes{9, 8, 7}));
}

TEST(UnsqueezeTest, ShortMatchAtDistanceOneRepeatsTheLastByte) {
  // Flags 1 (literal), 0 0 1 1 (short match, length 5), 0 1 (long form):
  // word 0x0059; literal 0x41; distance byte 0xFF (256 - 255 = 1); end item.
  const Bytes stream = {0x59, 0x00, 0x41, 0xFF, 0x00, 0x00, 0x00};
  std::vector<uint8_t> out(6, 0);
  const auto r = qm_sdk::UnsqueezeDecode(stream.data(), stream.size(), out.data(), out.size());
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.written, 6u);
  EXPECT_EQ(out, Bytes(6, 0x41));
}

TEST(UnsqueezeTest, EmptyItemCopiesNothing) {
  // literal 'a', long match with length field 0 and extra byte 1 (empty),
  // literal 'b', end. Flags: 1, 0 1, 1, 0 1 -> 0b101101 = 0x2D.
  const Bytes stream = {0x2D, 0x00, 'a', 0xFF, 0xF8, 0x01, 'b', 0x00, 0x00, 0x00};
  std::vector<uint8_t> out(2, 0);
  const auto r = qm_sdk::UnsqueezeDecode(stream.data(), stream.size(), out.data(), out.size());
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.written, 2u);
  EXPECT_EQ(out, (Bytes{'a', 'b'}));
}

TEST(UnsqueezeTest, LongMatchDistanceAndLengthFields) {
  // literals 1 2 3, then a long match at distance 3 of length 7 (field 5):
  // 8192 - 3 = 8189 = 0x1FFD -> b0 = 0xFD, b1 = (0x1F << 3) | 5 = 0xFD.
  // Then a long match of length 20 at distance 1 (field 0, extra byte 19).
  // Flags: 1 1 1, 0 1, 0 1, 0 1 (end) -> bits 0..8 = 1,1,1,0,1,0,1,0,1.
  const Bytes stream = {0x57, 0x01, 1, 2, 3, 0xFD, 0xFD, 0xFF, 0xF8, 19, 0, 0, 0};
  std::vector<uint8_t> out(30, 0);
  const auto r = qm_sdk::UnsqueezeDecode(stream.data(), stream.size(), out.data(), out.size());
  EXPECT_TRUE(r.complete);
  ASSERT_EQ(r.written, 30u);
  Bytes expected = {1, 2, 3, 1, 2, 3, 1, 2, 3, 1};
  expected.resize(30, 1);
  EXPECT_EQ(out, expected);
}

TEST(UnsqueezeTest, SixteenthFlagOfALiteralStandsBeforeItsByte) {
  // Sixteen literals: the second flag word follows the fifteenth byte, before
  // the sixteenth; its bits 0, 1 then give the end item.
  Bytes stream = {0xFF, 0xFF};
  for (uint8_t i = 0; i < 15; ++i) stream.push_back(i);
  stream.insert(stream.end(), {0x02, 0x00});
  stream.push_back(15);
  stream.insert(stream.end(), {0, 0, 0});
  std::vector<uint8_t> out(16, 0);
  const auto r = qm_sdk::UnsqueezeDecode(stream.data(), stream.size(), out.data(), out.size());
  EXPECT_TRUE(r.complete);
  ASSERT_EQ(r.written, 16u);
  for (uint8_t i = 0; i < 16; ++i) EXPECT_EQ(out[i], i);
}

TEST(UnsqueezeTest, SixteenthFlagOpeningAMatchTakesTheRestFromTheNextWord) {
  // Fifteen literals, then a short match whose first flag bit is bit 15 of
  // the first word; its next three flags (0, 1, 1 -> length 5) come from the
  // second word, which stands before the match's distance byte.
  Bytes stream = {0xFF, 0x7F};
  for (uint8_t i = 0; i < 15; ++i) stream.push_back(static_cast<uint8_t>(i + 1));
  // second word: bits 0 (short), 1, 1 (length 5), then 0 1 (end): 0b10110 = 0x16
  stream.insert(stream.end(), {0x16, 0x00});
  stream.push_back(0xFF);  // distance 1
  stream.insert(stream.end(), {0, 0, 0});
  std::vector<uint8_t> out(20, 0);
  const auto r = qm_sdk::UnsqueezeDecode(stream.data(), stream.size(), out.data(), out.size());
  EXPECT_TRUE(r.complete);
  ASSERT_EQ(r.written, 20u);
  for (int i = 15; i < 20; ++i) EXPECT_EQ(out[i], 15);
}

// At the end of the input a flag-word refill takes what is left (two bytes,
// one as the low byte, or none) and never reads past the input; only a flag
// bit or byte that an item really needs beyond the end makes the stream
// corrupt.
TEST(UnsqueezeTest, RefillAtTheEndTakesTheBytesThatRemain) {
  // Fourteen literals, then the end item whose second flag is the sixteenth
  // bit: the next word is read before the end item's bytes.
  Bytes stream = {0xFF, 0xBF};
  for (uint8_t i = 0; i < 14; ++i) stream.push_back(i);
  stream.insert(stream.end(), {0x00, 0x00, 0, 0, 0});
  std::vector<uint8_t> out(14, 0);
  auto r = qm_sdk::UnsqueezeDecode(stream.data(), stream.size(), out.data(), out.size());
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.written, 14u);

  // Fifteen literals; the sixteenth bit opens the end item and the refill
  // finds a single byte, taken as the low byte (bit 0 = 1: the long form).
  Bytes one_left = {0xFF, 0x7F};
  for (uint8_t i = 0; i < 15; ++i) one_left.push_back(i);
  one_left.push_back(0x01);
  std::vector<uint8_t> out15(15, 0);
  r = qm_sdk::UnsqueezeDecode(one_left.data(), one_left.size(), out15.data(), out15.size());
  EXPECT_FALSE(r.complete);  // the end item's bytes are really needed and missing
  EXPECT_EQ(r.written, 15u);

  // The refill finds nothing: fine until the next flag bit is needed.
  Bytes none_left(one_left.begin(), one_left.end() - 1);
  r = qm_sdk::UnsqueezeDecode(none_left.data(), none_left.size(), out15.data(), out15.size());
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.written, 15u);
}

// Every prefix of a valid stream is refused without reading past it (each
// prefix is copied to a block of exactly its size, so a sanitizer build sees
// any overread).
TEST(UnsqueezeTest, TruncatedStreamsNeverReadPastTheirEnd) {
  Bytes data;
  for (int i = 0; i < 3000; ++i) data.push_back(static_cast<uint8_t>((i % 37) * (i % 5) + (i / 300)));
  const Bytes stream = zep::sqze::LzEncode(data.data(), data.size());
  std::vector<uint8_t> out(data.size(), 0);
  for (size_t n = 0; n < stream.size(); ++n) {
    std::unique_ptr<uint8_t[]> prefix(new uint8_t[n == 0 ? 1 : n]);
    std::memcpy(prefix.get(), stream.data(), n);
    const auto r = qm_sdk::UnsqueezeDecode(prefix.get(), n, out.data(), out.size());
    ASSERT_FALSE(r.complete) << n;
  }
  const auto r = qm_sdk::UnsqueezeDecode(stream.data(), stream.size(), out.data(), out.size());
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(out, data);
}

TEST(UnsqueezeTest, CorruptStreamsStopInsideTheirBounds) {
  std::vector<uint8_t> out(8, 0xEE);
  struct Case {
    const char* what;
    Bytes stream;
  };
  const Case cases[] = {
      {"no end item", {0x03, 0x00, 'a', 'b'}},
      {"literal without its byte", {0x01, 0x00}},
      {"match before the start", {0x00, 0x00, 0xFF}},                  // short, distance 1, nothing written
      {"long match before the start", {0x05, 0x00, 'a', 0xFE, 0xFF}},  // distance 2 after one byte
      {"output overrun", {0x05, 0x00, 'a', 0xFF, 0xF8, 0xFF}},  // literal, length 256 into 8 bytes
      {"missing long match byte", {0x02, 0x00, 0x00}},
      {"missing extra byte", {0x02, 0x00, 0x00, 0x00}},
      {"empty input", {}},
  };
  for (const auto& c : cases) {
    const auto r = qm_sdk::UnsqueezeDecode(c.stream.data(), c.stream.size(), out.data(), out.size());
    EXPECT_FALSE(r.complete) << c.what;
    EXPECT_LE(r.written, out.size()) << c.what;
  }
  // A stream of literals that would write past the output stops at its end.
  const Bytes many = LiteralStream(Bytes(20, 'z'));
  const auto r = qm_sdk::UnsqueezeDecode(many.data(), many.size(), out.data(), out.size());
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.written, 8u);
}

TEST(UnsqueezeTest, ImpossibleUnpackedSizeIsRefusedBeforeAllocation) {
  // 0xFFFFFFFF bytes cannot come out of a five-byte stream.
  const Bytes f = Wrap({0x02, 0x00, 0x00, 0x00, 0x00}, 0xFFFFFFFFu);
  std::vector<uint8_t> out;
  EXPECT_EQ(FailureOf(f), kDecode);
  EXPECT_EQ(out.capacity(), 0u);
}

// --- round trips through the packer ---------------------------------------

void ExpectRoundTrip(const std::string& name, const Bytes& data) {
  const Bytes file = zep::sqze::Squeeze({{name, data}});
  EXPECT_EQ(DataOf(file), data) << name << " (" << data.size() << " bytes)";
}

TEST(UnsqueezeTest, RoundTripOfRandomPayloads) {
  std::mt19937 rng(20240);
  for (size_t size : {0u, 1u, 2u, 3u, 15u, 16u, 17u, 255u, 256u, 257u, 4096u, 8191u, 8192u, 8193u, 70000u}) {
    Bytes noise(size);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    ExpectRoundTrip("noise", noise);
    // Low-entropy data: many matches of every length and distance.
    Bytes few(size);
    for (auto& b : few) b = static_cast<uint8_t>("abc"[rng() % 3]);
    ExpectRoundTrip("abc", few);
  }
}

TEST(UnsqueezeTest, RoundTripOfEmptyFilesAndLongRuns) {
  ExpectRoundTrip("", {});
  ExpectRoundTrip("empty.bin", {});
  ExpectRoundTrip("zeros", Bytes(1 << 20, 0));
  ExpectRoundTrip("scramble", Bytes(100000, zep::sqze::kScramble));  // scrambles to zeros
  Bytes runs;
  for (int i = 0; i < 300; ++i) runs.insert(runs.end(), static_cast<size_t>(i * 7 % 600), static_cast<uint8_t>(i));
  ExpectRoundTrip("runs", runs);
  // A pattern repeating at exactly the longest distance.
  Bytes far(8192);
  for (size_t i = 0; i < far.size(); ++i) far[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  Bytes twice = far;
  twice.insert(twice.end(), far.begin(), far.end());
  ExpectRoundTrip("far", twice);
}

TEST(UnsqueezeTest, RoundTripOfARealSharedObject) {
  // The binary that holds the C++ runtime this program calls (the runtime's
  // shared object, or the program itself): always there and never rewritten
  // while the tests run, whatever folder they run from.
  namespace fs = std::filesystem;
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&std::terminate), &info), 0);
  ASSERT_NE(info.dli_fname, nullptr);
  const fs::path found = info.dli_fname;
  std::ifstream in(found, std::ios::binary);
  const Bytes data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_GT(data.size(), 10000u) << found;
  const Bytes file = zep::sqze::Squeeze({{"plugins\\" + found.filename().string(), data}});
  EXPECT_LT(file.size(), data.size()) << found;
  EXPECT_EQ(DataOf(file), data) << found;
}

}  // namespace
