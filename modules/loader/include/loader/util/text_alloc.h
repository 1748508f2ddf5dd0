// Allocator-backed conversions between narrow (UTF-8) and UTF-16 text.
//
// Contract:
// - The copies belong to the caller, who frees them with ZEPAllocator_free on
//   the same allocator. A null text gives null without touching the allocator.
// - ZEPAllocator_widen: a block of byte length + 2 UTF-16 units (always enough,
//   since every unit needs at least one byte). Null when the allocation fails
//   (recorded once more in the allocator's failure ring with the length, the
//   text and the caller) or the text is not valid UTF-8 (logged at error level
//   as "mbstowcs_s failed,%d,%Iu" with EILSEQ and the units converted).
// - ZEPAllocator_narrow: a block sized for the worst case (3 bytes per unit
//   plus the terminator), so non-ASCII text never fails for want of room. Null
//   when the allocation fails (recorded likewise) or the text holds an
//   unpaired surrogate (logged as "wcstombs_s failed,%d,%Iu" with EILSEQ and
//   the bytes converted).
// Threading: no shared state beyond the allocator's and the logger's.
#pragma once

#include "wutils/allocator.h"

char16_t* ZEPAllocator_widen(ZEPAllocator* allocator, const char* text);
char* ZEPAllocator_narrow(ZEPAllocator* allocator, const char16_t* text);
