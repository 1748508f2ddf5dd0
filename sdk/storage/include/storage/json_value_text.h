#pragma once
// Text forms of stored values in the JSON-like storage.
//
// Contract
// - JsonValueToText: the text of a value and whether it is written quoted
//   (dates, strings and bytes are; numbers and booleans are bare). Kinds with
//   no text form (empty, object references, described objects) give
//   0x8000005D and no text. A date with all bits set gives the empty text.
// - JsonTextToValue: parses `text` as the kind of the value's tag (a reference
//   form writes through its pointer and keeps its tag; a plain value of
//   another kind is replaced). Tag 0 first detects the kind (quoted: wide
//   string; true/false: bool; ".", "E" or "e": double; "-": int32, int64 or
//   double by length; else uint32, uint64 or double by length). Failures:
//   0x80000040 for a text that does not parse, 0x80000062 for more bytes than
//   a byte range holds, 0x8000006B for kinds with no text form; the value is
//   then unchanged.
// - DetectJsonValueKind: the detection step alone.
// - Pure functions; any thread; may throw std::bad_alloc only where noted by
//   returning 0x80000041.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <yra/result.h>
#include <yra/storage_value.h>
#include <yra/string.h>

namespace storage {

yra::result_t JsonValueToText(const yra::StorageValue& value, yra::string8_t* text, bool* quoted) noexcept;
yra::result_t JsonTextToValue(std::string_view text, bool quoted, yra::StorageValue* value) noexcept;
std::uint32_t DetectJsonValueKind(std::string_view text, bool quoted) noexcept;

}  // namespace storage
