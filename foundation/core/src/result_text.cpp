// Texts of the result codes.
#include <atomic>

#include <yra/result.h>
#include <yra/string.h>

namespace yra {

namespace {

struct CodeText {
  std::uint32_t code;
  const char16_t* text;
};

constexpr CodeText kGenericTexts[] = {
    {0x00000000, u"No error"},
    {0x00000001, u"False"},
    {0x80000001, u"Interface not supported"},
    {0x80000040, u"Unexpected"},
    {0x80000041, u"Out of memory"},
    {0x80000042, u"Not supported"},
    {0x80000043, u"Not implemented"},
    {0x80000044, u"Buffer too small"},
    {0x80000045, u"Access denied"},
    {0x80000046, u"Invalid argument"},
    {0x8000004A, u"Not matched"},
    {0x8000004B, u"Unspecified error"},
    {0x8000004C, u"Not found"},
    {0x8000004D, u"Found"},
    {0x8000004F, u"Locked"},
    {0x80000050, u"Not locked"},
    {0x80000051, u"Operation cancelled"},
    {0x80000057, u"Method not found"},
    {0x80000058, u"Stack is empty"},
    {0x80000059, u"Media error"},
    {0x8000005A, u"Invalid signature"},
    {0x8000005B, u"Invalid version"},
    {0x8000005C, u"Invalid size"},
    {0x8000005D, u"Invalid type"},
    {0x8000005E, u"Invalid index"},
    {0x80000062, u"Out of space"},
    {0x80000063, u"Not ready"},
    {0x80000064, u"Less than"},
    {0x80000065, u"More than"},
    {0x80000066, u"Prohibited"},
    {0x80000067, u"Already done"},
    {0x80000068, u"Need reboot"},
    {0x80000069, u"Bases corrupted"},
    {0x8000006A, u"Invalid state"},
    {0x8000006B, u"Not initialized"},
    {0x8000006C, u"Insufficient resources"},
    {0x80000071, u"Invalid result"},
    {0x80000072, u"Unknown exception"},
    {0x80000073, u"Precondition violated"},
    {0x80000074, u"Invariant violated"},
    {0x80000075, u"Postcondition violated"},
    {0x80000076, u"Meta information not found"},
    {0x80000180, u"Property not found"},
    {0x80000221, u"Operation timeout"},
    // Codes of the library's own producers that its interface answers (and
    // maps to its error codes): they read as words wherever the library
    // shows a code, in its traces and in the automatic update's events. The
    // update library's codes (0x2042...., 0xA042....) are not among them:
    // their texts are that library's own (UpdateResultDescription).
    // The loader of the engine plug-in: its own codes, and the engine's codes
    // it passes on as 0xA0000000 | the engine's code.
    {0x20000000, u"ZEP-Engine loader succeeded"},
    {0xA0000001, u"ZEP-Engine loader: invalid argument"},
    {0xA0000002, u"ZEP-Engine loader: invalid data"},
    {0xA0000003, u"ZEP-Engine loader: out of memory or an unexpected exception"},
    {0xA0000004, u"ZEP-Engine loader: read error"},
    {0xA0000005, u"ZEP-Engine loader: write error"},
    {0xA0000006, u"ZEP-Engine loader: the bases cannot be created"},
    {0xA0000007, u"ZEP-Engine loader: the bases cannot be opened or read"},
    {0xA0000008, u"ZEP-Engine loader: the bases cannot be written"},
    {0xA0000009, u"ZEP-Engine loader: the bases cannot be saved"},
    {0xA000000A, u"ZEP-Engine loader: DNS resolver error"},
    {0xA000000C, u"ZEP-Engine loader: content filter error"},
    {0xA000000D, u"ZEP-Engine loader: TRV error"},
    {0xA000000E, u"ZEP-Engine loader: PDB compiler error"},
    {0xA000000F, u"ZEP-Engine loader: PDB interpreter error"},
    {0xA0000010, u"ZEP-Engine loader: internal error"},
    {0xA0000011, u"ZEP-Engine loader: database compiler error"},
    {0xA0000012, u"ZEP-Engine loader: archive library error"},
    {0xA0000013, u"ZEP-Engine loader: TRV initialization error"},
    {0xA0000014, u"ZEP-Engine loader: FHX initialization error"},
    {0xA0000015, u"ZEP-Engine loader: content filter initialization error"},
    {0xA0000016, u"ZEP-Engine loader: FHX error"},
    {0xA0000017, u"ZEP-Engine loader: DNS initialization error"},
    {0xA0000018, u"ZEP-Engine loader: a file cannot be deleted"},
    {0xA0000019, u"ZEP-Engine loader: shared loader error"},
    {0xA000001A, u"ZEP-Engine loader: profiles initialization error"},
    {0xA000001B, u"ZEP-Engine loader: message format error"},
    {0xA000001C, u"ZEP-Engine loader: engine initialization error"},
    {0xA000001D, u"ZEP-Engine loader: script error"},
    {0xA000001E, u"ZEP-Engine loader: cloud error"},
    {0xA0000024, u"ZEP-Engine operation timed out"},
    {0xA00000C8, u"The ZEP-Engine plugin library has no usable entry points"},
    {0xA00000C9, u"ZEP-Engine plugin bases are corrupted"},
    {0xA00000CB, u"The ZEP-Engine plugin information in the bases is missing, incomplete or invalid"},
    {0xA00000CC, u"The ZEP-Engine plugin object is not loaded"},
    {0xA00000FF, u"ZEP-Engine loader: unspecified error (the update could not be unpacked)"},
    // The IP reputation module.
    {0x21210000, u"IP reputation succeeded"},
    {0x21210001, u"IP reputation: the cloud timed out; no verdict"},
    {0xA1210002, u"IP reputation is not initialized"},
    {0xA1210003, u"IP reputation: invalid argument"},
    {0xA1210004, u"IP reputation: the query cannot be taken"},
    {0xA1210005, u"IP reputation: no verdict could be read"},
    {0xA12100FF, u"IP reputation: an exception was caught"},
    // Input and output failures of another producer, which the library
    // answers as an I/O error.
    {0x80020223, u"I/O error"},
    {0x80020224, u"I/O error"},
    {0x80020225, u"I/O error"},
    {0x80020226, u"I/O error"},
    // The SDK's refusal of the bases while another process starts on them,
    // which the automatic update reports too.
    {0xA0100001, u"ZEP SDK bases directory used by another instance"},
    // A held message's file that cannot be written or read back whole.
    {0xA0100002, u"ZEP SDK held message file read or write error"},
    // The bases' trial refuses the release in place: it ended or hung two
    // starts, or its trial could not be noted.
    {0xA0100003, u"The release of the bases in place is refused; it is not loaded until a newer one comes"},
};

constexpr CodeText kPlatformTexts[] = {
    {0x80010100, u"Unspecified platform error"},
    {0x80010101, u"Invalid handle"},
    {0x80010102, u"File not found"},
    {0x80010103, u"Path not found"},
    {0x80010104, u"Sharing violation"},
    {0x80010105, u"Already exists"},
    {0x80010106, u"Wait abandoned"},
    {0x80010107, u"Symbol not found"},
    {0x80010108, u"Sxs is incorrect"},
    {0x80010109, u"Invalid path name"},
    {0x80010110, u"Cannot open an anonymous level security token"},
    {0x80010111, u"Password is invalid"},
    {0x80010112, u"Module not found"},
};

template <std::size_t N>
const char16_t* Lookup(const CodeText (&table)[N], result_t code, const char16_t* otherwise) noexcept {
  const auto value = static_cast<std::uint32_t>(code);
  for (const CodeText& entry : table)
    if (entry.code == value) return entry.text;
  return otherwise;
}

std::atomic<ResultTextEdition> gEdition{ResultTextEdition::kCurrent};

// Codes the compact table does not name.
bool MissingFromCompact(result_t code) noexcept {
  const auto value = static_cast<std::uint32_t>(code);
  return (value >= 0x80000071u && value <= 0x80000076u) ||
         (value > 0x80010109u && value <= 0x8001FFFFu);
}

bool Named(result_t code) noexcept {
  return gEdition.load(std::memory_order_relaxed) == ResultTextEdition::kCurrent || !MissingFromCompact(code);
}

}  // namespace

void SelectResultTextEdition(ResultTextEdition edition) noexcept {
  gEdition.store(edition, std::memory_order_relaxed);
}

const char16_t* GetResultGenericText(result_t code) noexcept {
  constexpr const char16_t* kUnknown = u"Unknown result code";
  return Named(code) ? Lookup(kGenericTexts, code, kUnknown) : kUnknown;
}

const char16_t* GetResultPlatformText(result_t code) noexcept {
  constexpr const char16_t* kUnknown = u"Unknown platform result code";
  return Named(code) ? Lookup(kPlatformTexts, code, kUnknown) : kUnknown;
}

const char16_t* ResultCodeText(result_t code) noexcept {
  if ((static_cast<std::uint32_t>(code) & kFacilityMask) == kFacilityPlatform) return GetResultPlatformText(code);
  return GetResultGenericText(code);
}

string16_t FormatResultCode(result_t code) { return string16_t(ResultCodeText(code)); }

}  // namespace yra
