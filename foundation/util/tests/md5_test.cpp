#include "yra/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "md5_lanes.h"
#include "yra/hex.h"

namespace {

std::string HexOf(const std::string& s) { return yra::Md5Hex(s.data(), s.size()); }

// The test suite of RFC 1321, appendix A.5.
TEST(Md5Test, Rfc1321TestSuite) {
  struct Case {
    const char* input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    yra::MD5 md5;
    md5.Update(c.input, static_cast<uint32_t>(std::strlen(c.input)));
    md5.Final();
    EXPECT_EQ(md5.HexDigest(), c.digest) << '"' << c.input << '"';
    EXPECT_EQ(HexOf(c.input), c.digest);
  }
}

// Message lengths around the padding boundaries (55, 56, 63, 64, 65 bytes)
// decide whether the length fits the last block; digests computed with
// Python's hashlib.
TEST(Md5Test, LengthsAroundThePaddingBoundary) {
  struct Case {
    size_t length;
    const char* digest;
  };
  const Case cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},
      {56, "3b0c8ac703f828b04c6c197006d17218"},
      {57, "652b906d60af96844ebd21b674f35e93"},
      {63, "b06521f39153d618550606be297466d5"},
      {64, "014842d480b571495a4a0363793f7367"},
      {65, "c743a45e0d2e6a95cb859adae0248435"},
      {119, "8a7bd0732ed6a28ce75f6dabc90e1613"},
      {120, "5f61c0ccad4cac44c75ff505e1f1e537"},
      {128, "e510683b3f5ffe4093d021808bc6ff70"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexOf(std::string(c.length, 'a')), c.digest) << c.length;
  }
}

// Feeding the same input in pieces of every size around the 64-byte block
// gives the digest of the whole (digest computed with Python's hashlib).
TEST(Md5Test, PiecewiseInputMatchesWholeInput) {
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  const char* expected = "0b8ae90ded6089334e353eb2669ab5e6";
  ASSERT_EQ(yra::Md5Hex(data.data(), data.size()), expected);

  for (size_t piece = 1; piece <= 130; ++piece) {
    yra::MD5 md5;
    for (size_t at = 0; at < data.size(); at += piece) {
      const size_t n = std::min(piece, data.size() - at);
      md5.Update(data.data() + at, static_cast<uint32_t>(n));
    }
    md5.Final();
    EXPECT_EQ(md5.HexDigest(), expected) << "piece " << piece;
  }
  // Irregular pieces that start at every offset within a block.
  for (size_t first = 0; first < 64; ++first) {
    yra::MD5 md5;
    md5.Update(data.data(), static_cast<uint32_t>(first));
    size_t at = first;
    size_t piece = 63;
    while (at < data.size()) {
      const size_t n = std::min(piece, data.size() - at);
      md5.Update(data.data() + at, static_cast<uint32_t>(n));
      at += n;
      piece = piece == 63 ? 65 : piece == 65 ? 64 : 63;
    }
    md5.Final();
    EXPECT_EQ(md5.HexDigest(), expected) << "first " << first;
  }
}

TEST(Md5Test, MillionAs) {
  const std::string data(1000000, 'a');
  EXPECT_EQ(HexOf(data), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5Test, NullOrEmptyInputChangesNothing) {
  yra::MD5 md5;
  md5.Update(nullptr, 10);
  md5.Update("abc", 0);
  md5.Final();
  EXPECT_EQ(md5.HexDigest(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5Test, UpdateAfterFinalIsIgnoredAndDigestStays) {
  yra::MD5 md5;
  md5.Update("abc", 3);
  md5.Final();
  EXPECT_TRUE(md5.IsFinalized());
  const yra::MD5::Digest first = md5.GetDigest();
  md5.Update("more", 4);
  md5.Final();
  EXPECT_EQ(md5.GetDigest(), first);
  EXPECT_EQ(md5.HexDigest(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5Test, FreshContextHasZeroDigest) {
  yra::MD5 md5;
  EXPECT_FALSE(md5.IsFinalized());
  for (uint8_t b : md5.GetDigest()) EXPECT_EQ(b, 0);
}

// Digests side by side: the RFC suite as one call (a group of four and one of
// three), each against its known digest.
TEST(Md5OfEachTest, Rfc1321TestSuiteInLanes) {
  const std::vector<std::string_view> messages = {
      "", "a", "abc", "message digest", "abcdefghijklmnopqrstuvwxyz",
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
      "12345678901234567890123456789012345678901234567890123456789012345678901234567890"};
  const char* expected[] = {"d41d8cd98f00b204e9800998ecf8427e", "0cc175b9c0f1b6a831c399e269772661",
                            "900150983cd24fb0d6963f7d28e17f72", "f96b697d7cb7938d525a2f31aaf161d0",
                            "c3fcd3d76192e4007dfb496cca67e13b", "d174ab98d277d9f5a5611c2c9f419d9f",
                            "57edf4a22be3c955ac49da2e2107b67a"};
  std::vector<yra::MD5::Digest> digests(messages.size());
  yra::Md5OfEach(messages, digests.data());
  for (size_t i = 0; i < messages.size(); ++i)
    EXPECT_EQ(qm_sdk::ToHex(digests[i].data(), digests[i].size()), expected[i]) << '"' << messages[i] << '"';
}

// Every length from 0 to 300 in every lane, beside messages of other lengths
// (so lanes finish after different numbers of blocks), in groups of one to
// four: each digest is the one-message digest. Every build of the lanes this
// processor runs is held to it, not only the one Md5OfEach picks here.
TEST(Md5OfEachTest, EveryLengthInEveryLaneMatchesOneAtATime) {
  std::vector<std::pair<const char*, yra::md5_detail::LanesFunction>> builds = {
      {"portable", &yra::md5_detail::DigestLanesPortable}};
  if (yra::md5_detail::WideLanes() != nullptr) builds.emplace_back("AVX-512VL", yra::md5_detail::WideLanes());
  std::vector<uint8_t> data(400);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  const auto* base = reinterpret_cast<const char*>(data.data());
  for (const auto& [name, lanes] : builds) {
    for (size_t length = 0; length <= 300; ++length) {
      const size_t others[] = {(length * 7) % 131, 300 - length, length + 64 > 330 ? 0 : length + 64, 55};
      for (size_t group = 1; group <= 4; ++group) {
        for (size_t lane = 0; lane < group; ++lane) {
          std::string_view messages[4];
          for (size_t i = 0; i < group; ++i) {
            const size_t n = i == lane ? length : others[(i + lane) % 4];
            messages[i] = std::string_view(base + (i * 17) % 64, n);
          }
          yra::MD5::Digest digests[4];
          lanes(messages, group, digests);
          for (size_t i = 0; i < group; ++i)
            ASSERT_EQ(digests[i], yra::Md5Of(messages[i].data(), messages[i].size()))
                << name << ": length " << messages[i].size() << ", lane " << i << " of " << group;
        }
      }
    }
  }
  // More than four messages go through in groups of four.
  std::vector<std::string_view> many;
  for (size_t n = 0; n < 11; ++n) many.emplace_back(base + n, n * 29);
  std::vector<yra::MD5::Digest> digests(many.size());
  yra::Md5OfEach(many, digests.data());
  for (size_t i = 0; i < many.size(); ++i) EXPECT_EQ(digests[i], yra::Md5Of(many[i].data(), many[i].size())) << i;
}

TEST(Md5OfEachTest, NoMessagesWritesNothing) {
  yra::MD5::Digest untouched{};
  untouched.fill(0xAB);
  const yra::MD5::Digest before = untouched;
  yra::Md5OfEach({}, &untouched);
  EXPECT_EQ(untouched, before);
}

}  // namespace
