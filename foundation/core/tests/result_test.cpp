/*
 * Pins the texts of result codes and the translation of Win32 and errno errors into those codes.
 * Each table test walks a list of expected pairs and names the failing input, using non-fatal
 * checks so one mismatch doesn't hide the rest. Codes are written as unsigned literals and pass
 * through MakeResult to become the signed result_t. The choice of text edition is state shared by
 * the tests, so the one that changes it must also set it back.
 */
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include <yra/result.h>
#include <yra/string.h>
#include <yra/to_string.h>

namespace {

// Goes through the public formatter, which picks the table, and converts to UTF-8 so that results
// compare with plain literals.
std::string Text(yra::result_t code) { return qm_sdk::ToUtf8(yra::FormatResultCode(code)); }

// The code is unsigned because literals such as 0x80000001 don't fit a signed 32-bit field, and
// braces refuse the narrowing.
struct CodeCase {
  std::uint32_t code;
  const char* text;
};

TEST(ResultTexts, EveryGenericCode) {
  // Despite the test's name, these aren't only facility 0 codes: 0x80020223, for example, has
  // facility 2. The generic table serves whatever lies outside facility 1.
  const CodeCase cases[] = {
      {0x00000000, "No error"},          {0x00000001, "False"},
      {0x80000001, "Interface not supported"}, {0x80000040, "Unexpected"},
      {0x80000041, "Out of memory"},     {0x80000042, "Not supported"},
      {0x80000043, "Not implemented"},   {0x80000044, "Buffer too small"},
      {0x80000045, "Access denied"},     {0x80000046, "Invalid argument"},
      {0x8000004A, "Not matched"},       {0x8000004B, "Unspecified error"},
      {0x8000004C, "Not found"},         {0x8000004D, "Found"},
      {0x8000004F, "Locked"},            {0x80000050, "Not locked"},
      {0x80000051, "Operation cancelled"}, {0x80000057, "Method not found"},
      {0x80000058, "Stack is empty"},    {0x80000059, "Media error"},
      {0x8000005A, "Invalid signature"}, {0x8000005B, "Invalid version"},
      {0x8000005C, "Invalid size"},      {0x8000005D, "Invalid type"},
      {0x8000005E, "Invalid index"},     {0x80000062, "Out of space"},
      {0x80000063, "Not ready"},         {0x80000064, "Less than"},
      {0x80000065, "More than"},         {0x80000066, "Prohibited"},
      {0x80000067, "Already done"},      {0x80000068, "Need reboot"},
      {0x80000069, "Bases corrupted"},   {0x8000006A, "Invalid state"},
      {0x8000006B, "Not initialized"},   {0x8000006C, "Insufficient resources"},
      {0x80000071, "Invalid result"},    {0x80000072, "Unknown exception"},
      {0x80000073, "Precondition violated"}, {0x80000074, "Invariant violated"},
      {0x80000075, "Postcondition violated"},
      {0x80000076, "Meta information not found"}, {0x80000180, "Property not found"},
      {0x80000221, "Operation timeout"},
      {0x20000000, "ZEP-Engine loader succeeded"},
      {0xA0000003, "ZEP-Engine loader: out of memory or an unexpected exception"},
      {0xA0000007, "ZEP-Engine loader: the bases cannot be opened or read"},
      {0xA000001E, "ZEP-Engine loader: cloud error"},
      {0xA0000024, "ZEP-Engine operation timed out"},
      {0xA00000C8, "The ZEP-Engine plugin library has no usable entry points"},
      {0xA00000C9, "ZEP-Engine plugin bases are corrupted"},
      {0xA00000CB, "The ZEP-Engine plugin information in the bases is missing, incomplete or invalid"},
      {0xA00000CC, "The ZEP-Engine plugin object is not loaded"},
      {0xA00000FF, "ZEP-Engine loader: unspecified error (the update could not be unpacked)"},
      {0x21210001, "IP reputation: the cloud timed out; no verdict"},
      {0xA1210002, "IP reputation is not initialized"},
      {0xA12100FF, "IP reputation: an exception was caught"},
      {0x80020223, "I/O error"},         {0x80020224, "I/O error"},
      {0x80020225, "I/O error"},         {0x80020226, "I/O error"},
      {0xA0100001, "ZEP SDK bases directory used by another instance"},
      {0xA0100002, "ZEP SDK held message file read or write error"},
      {0xA0100003, "The release of the bases in place is refused; it is not loaded until a newer one comes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(yra::MakeResult(c.code)), c.text) << std::hex << c.code;
    // Asks the generic table directly as well, so a formatter that sent a code to the wrong table
    // would differ from this line.
    EXPECT_EQ(qm_sdk::ToUtf8FromCStr(yra::GetResultGenericText(yra::MakeResult(c.code))), c.text);
  }
}

TEST(ResultTexts, EveryPlatformCode) {
  // The numbering steps from 0x80010109 to 0x80010110 as if it were decimal, which leaves
  // 0x8001010A to 0x8001010F without texts. The next test probes both ends of that gap.
  const CodeCase cases[] = {
      {0x80010100, "Unspecified platform error"},
      {0x80010101, "Invalid handle"},
      {0x80010102, "File not found"},
      {0x80010103, "Path not found"},
      {0x80010104, "Sharing violation"},
      {0x80010105, "Already exists"},
      {0x80010106, "Wait abandoned"},
      {0x80010107, "Symbol not found"},
      {0x80010108, "Sxs is incorrect"},
      {0x80010109, "Invalid path name"},
      {0x80010110, "Cannot open an anonymous level security token"},
      {0x80010111, "Password is invalid"},
      {0x80010112, "Module not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(yra::MakeResult(c.code)), c.text) << std::hex << c.code;
}

TEST(ResultTexts, UnknownCodesAndTableChoice) {
  // The facility alone chooses the fallback text, not the failure bit: the upper half of both
  // 0x8001010A and 0x00010000 gives facility 1 once the top bit is dropped, so both get the
  // platform wording. A known facility isn't enough for a text either: 0x80020001 is unknown
  // although 0x80020223 is listed.
  const CodeCase cases[] = {
      {0x8001010A, "Unknown platform result code"},  // gaps in the platform table
      {0x8001010F, "Unknown platform result code"},
      {0x00010000, "Unknown platform result code"},  // facility 1, success
      {0x20420001, "Unknown result code"},           // a foreign facility
      {0x80020001, "Unknown result code"},
      {0xA1210006, "Unknown result code"},           // gaps in the producers' ranges
      {0xA000000B, "Unknown result code"},
      {0xA0000025, "Unknown result code"},
      {0x00000002, "Unknown result code"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(yra::MakeResult(c.code)), c.text) << std::hex << c.code;
  // The platform table is not consulted outside facility 1, nor the generic one inside it.
  EXPECT_EQ(qm_sdk::ToUtf8FromCStr(yra::GetResultPlatformText(yra::kOk)), "Unknown platform result code");
  // Each lookup is called directly with a code that the other table owns. Neither may fall through
  // to its neighbour, so even kOk, "No error" in the generic table, is unknown to the platform
  // one.
  EXPECT_EQ(qm_sdk::ToUtf8FromCStr(yra::GetResultGenericText(yra::kPlatformAlreadyExists)), "Unknown result code");
}

TEST(ResultTexts, CompactEditionLeavesOutTheNewerCodes) {
  // From here until the edition is set back, every lookup in the process uses the compact texts.
  yra::SelectResultTextEdition(yra::ResultTextEdition::kCompact);
  // A code left out of this edition gets the fallback of its own table: 0x80000071 the generic
  // one, 0x80010110 the platform one. The last four rows guard against dropping too much.
  const CodeCase cases[] = {
      {0x80000071, "Unknown result code"},
      {0x80000072, "Unknown result code"},
      {0x80000073, "Unknown result code"},
      {0x80000075, "Unknown result code"},
      {0x80000076, "Unknown result code"},
      {0x80010110, "Unknown platform result code"},
      {0x80010112, "Unknown platform result code"},
      {0x80000046, "Invalid argument"},  // the others keep their texts
      {0x80000221, "Operation timeout"},
      {0x80010109, "Invalid path name"},
      {0x80010100, "Unspecified platform error"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(yra::MakeResult(c.code)), c.text) << std::hex << c.code;
  // Without this step, tests that run later in the same process would see the compact texts. The
  // loop above uses EXPECT, so a mismatch there still reaches this line.
  yra::SelectResultTextEdition(yra::ResultTextEdition::kCurrent);
  // Shows that the switch works in both directions, with a text that the compact edition lacks.
  EXPECT_EQ(Text(yra::kUnknownException), "Unknown exception");
}

TEST(ResultFromWin32Error, EveryListedError) {
  // Several errors may share one code, so the translation can't be reversed: 32 and 33 both become
  // a sharing violation, 0x80010104. Targets come from both facilities, as with 5, which becomes
  // the generic 0x80000045, and 2, which becomes the platform's 0x80010102. Anything unlisted, up
  // to 0xFFFFFFFF, ends as the unspecified platform error 0x80010100.
  const struct {
    std::uint32_t error;
    std::uint32_t code;
  } cases[] = {
      {0, 0},           {1, 0x80000042},     {50, 0x80000042},   {2, 0x80010102},   {3, 0x80010103},
      {267, 0x80010103}, {5, 0x80000045},    {6, 0x80010101},    {8, 0x80000041},   {24, 0x8000005C},
      {31, 0x8000004B},  {32, 0x80010104},   {33, 0x80010104},   {80, 0x80010105},  {183, 0x80010105},
      {87, 0x80000046},  {160, 0x80000046},  {111, 0x80000044},  {122, 0x80000044}, {234, 0x80000044},
      {112, 0x80000062}, {123, 0x80010109},  {126, 0x80010112},  {127, 0x80010107}, {1168, 0x8000004C},
      {1347, 0x80010110}, {1413, 0x8000005E}, {1450, 0x8000006C}, {1460, 0x80000221}, {14001, 0x80010108},
      // Unlisted numbers.
      {1231, 0x80010100}, {4, 0x80010100},   {0xFFFFFFFF, 0x80010100},
  };
  for (const auto& c : cases)
    EXPECT_EQ(yra::ResultFromWin32Error(c.error), yra::MakeResult(c.code)) << "error " << c.error;
}

TEST(ResultFromErrnoValue, EveryListedName) {
  // Names stand here instead of numbers because errno values differ between systems. The results
  // don't mirror the Win32 table: EEXIST gives 0x8000004D, "Found", where Win32 183 gives
  // 0x80010105, and ENOENT counts as unlisted, where Win32 2 has a code of its own. The default is
  // the generic 0x8000004B, not a platform code. The rows -1 and 100000 lie outside the usual
  // errno range, so a lookup that used the value as an index would need a bounds check.
  const struct {
    int value;
    std::uint32_t code;
  } cases[] = {
      {0, 0},
      {EPERM, 0x80000045}, {EACCES, 0x80000045}, {EROFS, 0x80000045},
      {ESRCH, 0x8000004C}, {ENXIO, 0x8000004C}, {ENODEV, 0x8000004C},
      {EIO, 0x80000059}, {EPIPE, 0x80000059}, {EALREADY, 0x80000059}, {ECONNABORTED, 0x80000059},
      {ECONNREFUSED, 0x80000059}, {ECONNRESET, 0x80000059}, {EHOSTUNREACH, 0x80000059},
      {ENETDOWN, 0x80000059}, {ENETRESET, 0x80000059}, {ENETUNREACH, 0x80000059},
      {ENOTCONN, 0x80000059}, {EPROTO, 0x80000059},
      {E2BIG, 0x80000046}, {ENOEXEC, 0x80000046}, {EBADF, 0x80000046}, {EFAULT, 0x80000046},
      {EXDEV, 0x80000046}, {ENOTDIR, 0x80000046}, {EISDIR, 0x80000046}, {EINVAL, 0x80000046},
      {ENOTTY, 0x80000046}, {EFBIG, 0x80000046}, {ESPIPE, 0x80000046}, {EDOM, 0x80000046},
      {ENAMETOOLONG, 0x80000046}, {ENOTEMPTY, 0x80000046}, {EILSEQ, 0x80000046},
      {EADDRINUSE, 0x80000046}, {EADDRNOTAVAIL, 0x80000046}, {EAFNOSUPPORT, 0x80000046},
      {EBADMSG, 0x80000046}, {EDESTADDRREQ, 0x80000046}, {EIDRM, 0x80000046}, {EMSGSIZE, 0x80000046},
      {ENOSTR, 0x80000046}, {ENOTSOCK, 0x80000046}, {EOVERFLOW, 0x80000046}, {EPROTOTYPE, 0x80000046},
      {EAGAIN, 0x80000063}, {EBUSY, 0x80000063}, {EINPROGRESS, 0x80000063}, {ETXTBSY, 0x80000063},
      {ENOMEM, 0x80000041},
      {EEXIST, 0x8000004D},
      {ENFILE, 0x8000006C}, {EMLINK, 0x8000006C}, {ELOOP, 0x8000006C}, {ENOBUFS, 0x8000006C},
      {ENOSR, 0x8000006C},
      {ENOSPC, 0x80000062},
      {ERANGE, 0x80000044},
      {ENOSYS, 0x80000043},
      {ECANCELED, 0x80000051},
      {EISCONN, 0x80000067},
      {ENOTRECOVERABLE, 0x8000006A},
      {ENOTSUP, 0x80000042}, {EPROTONOSUPPORT, 0x80000042},
      {ETIME, 0x80000221}, {ETIMEDOUT, 0x80000221},
      // Unlisted values.
      {ENOENT, 0x8000004B}, {EINTR, 0x8000004B}, {EMFILE, 0x8000004B}, {-1, 0x8000004B}, {100000, 0x8000004B},
  };
  // The raw number is printed on failure, since the macro's name is gone by then.
  for (const auto& c : cases)
    EXPECT_EQ(yra::ResultFromErrnoValue(c.value), yra::MakeResult(c.code)) << "value " << c.value;
}

TEST(ResultCodes, SignIsTheFailureBit) {
  EXPECT_TRUE(yra::Succeeded(yra::kOk));
  // kFalse is a success code that isn't zero, so comparing a result with kOk is not the same as
  // asking whether it succeeded.
  EXPECT_TRUE(yra::Succeeded(yra::kFalse));
  // The leading hex digit decides: 2 is binary 0010, top bit clear, so this is a success even
  // though the code has no text. In 0xA1210002 below, A is 1010, so the signed value is negative
  // and counts as a failure.
  EXPECT_TRUE(yra::Succeeded(0x20420001));
  EXPECT_TRUE(yra::Failed(yra::kUnexpected));
  EXPECT_TRUE(yra::Failed(yra::MakeResult(0xA1210002)));
}

}  // namespace
