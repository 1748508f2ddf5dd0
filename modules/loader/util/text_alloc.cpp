// Narrow text is UTF-8 whatever the process locale, so the conversions are
// fixed rather than locale-dependent.
#include "loader/util/text_alloc.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "loader/util/log.h"
#include "loader/util/utf.h"
#include "loader/util/wformat.h"

// The block belongs to the caller, who frees it through the same allocator. Null comes back for
// null text, a failed allocation or malformed UTF-8.
char16_t* ZEPAllocator_widen(ZEPAllocator* allocator, const char* text) {
  if (text == nullptr) return nullptr;
  const std::size_t bytes = std::strlen(text);
  // UTF-8 never gives more units than it has bytes: a 4-byte sequence becomes 2 units. So the text
  // and its terminator always fit.
  auto* block = static_cast<char16_t*>(ZEPAllocator_alloc(allocator, (bytes + 2) * sizeof(char16_t)));
  if (block == nullptr) {
    // The return address is that of this function's caller; taken inside a helper it would name
    // the wrong place.
    ZEPAllocator_record_failure(bytes, const_cast<char*>(text), __builtin_return_address(0), allocator);
    return nullptr;
  }
  std::u16string wide;
  std::size_t converted = 0;
  if (!zep_loader_utf::Utf8ToUtf16(text, bytes, &wide, &converted)) {
    ZEPAllocator_free(allocator, block);
    zep_log_error(u"mbstowcs_s failed,%d,%Iu", EILSEQ, converted);
    return nullptr;
  }
  std::memcpy(block, wide.data(), wide.size() * sizeof(char16_t));
  block[wide.size()] = 0;
  return block;
}

char* ZEPAllocator_narrow(ZEPAllocator* allocator, const char16_t* text) {
  if (text == nullptr) return nullptr;
  const std::size_t units = zep_wcslen(text);
  // Worst case: a unit of the BMP takes 3 bytes; a surrogate pair takes 4 for 2.
  const std::size_t size = units * 3 + 1;
  auto* block = static_cast<char*>(ZEPAllocator_alloc(allocator, size));
  if (block == nullptr) {
    ZEPAllocator_record_failure(size, const_cast<char16_t*>(text), __builtin_return_address(0), allocator);
    return nullptr;
  }
  std::string narrow;
  // On failure narrow keeps the bytes made before the bad unit, and the log line reports their
  // number: 'a' followed by a lone surrogate gives 1.
  if (!zep_loader_utf::Utf16ToUtf8(text, units, &narrow, nullptr)) {
    ZEPAllocator_free(allocator, block);
    zep_log_error(u"wcstombs_s failed,%d,%Iu", EILSEQ, narrow.size());
    return nullptr;
  }
  std::memcpy(block, narrow.data(), narrow.size());
  block[narrow.size()] = 0;
  return block;
}
