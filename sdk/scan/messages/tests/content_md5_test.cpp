#include <zepsdk/scan_data.h>

#include <sys/mman.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace zepsdk {
namespace {

struct Md5Case {
  std::string input;
  const char* hex;
};

// RFC 1321, appendix A.5, plus the block-boundary lengths.
TEST(ContentMd5Test, KnownDigests) {
  const Md5Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(3, '\0'), "693e9af84d3dfcc71e640e005bdc5e2e"},
  };
  for (const Md5Case& c : cases) {
    EXPECT_EQ(ContentMD5Hex(c.input), c.hex) << c.input.size();
    ScanData data;
    data.content = c.input;
    EXPECT_EQ(ContentMD5Hex(data), c.hex);
  }
}

// Hashing 4 GiB takes seconds where the digest's library is optimised (the
// build says so, whatever this file's own flags); in unoptimised or
// sanitized libraries it takes several times that, near the test time limit
// on a slow machine, and adds nothing there: the check is about the length
// handed to the digest, which the optimised run proves.
#if defined(ZEP_TESTED_LIBRARIES_OPTIMISED) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr bool kHugeInputsTooSlow = false;
#else
constexpr bool kHugeInputsTooSlow = true;
#endif

// A content of 4 GiB or more must be hashed over its whole length, not over
// its length cut to 32 bits (which would give the digest of 3 zero bytes
// here). The zero pages of an anonymous mapping cost no memory.
TEST(ContentMd5Test, ContentAbove4GiBIsHashedWhole) {
  if (kHugeInputsTooSlow) GTEST_SKIP() << "4 GiB digest runs only over optimised libraries without sanitizers";
  const std::size_t size = (std::size_t{1} << 32) + 3;
  void* zeros = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // Only an address-space limit of the machine running the test stops the
  // mapping (a read-only one is not charged against memory); nothing to check.
  if (zeros == MAP_FAILED) GTEST_SKIP() << "no room for a 4 GiB mapping in this process";
  // Where the kernel offers it, the huge zero page backs the reads: a
  // thousandth of the page faults, so the time goes to the digest alone.
  madvise(zeros, size, MADV_HUGEPAGE);
  const std::string hex = ContentMD5Hex(std::string_view(static_cast<const char*>(zeros), size));
  munmap(zeros, size);
  EXPECT_EQ(hex, "4ca27e0aa2e7592739ca3de160d1c3a6");
  EXPECT_NE(hex, "693e9af84d3dfcc71e640e005bdc5e2e");
}

}  // namespace
}  // namespace zepsdk
