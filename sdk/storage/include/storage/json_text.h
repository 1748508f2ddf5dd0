#pragma once
// Reading and writing the JSON-like text: every value is a string, an object,
// an array or null; bare words (numbers, true, ...) are unquoted strings.
//
// Contract
// - JsonParseValue reads one value and stores its node (null for "null") in
//   *out, also after an error (holding what was read; the caller destroys
//   it). Errors: 0x80000040 syntax (a value starting with , : = > ] }, a
//   missing comma or bracket, an unterminated string, an escape other than
//   \" \/ \\ \b \f \n \r \t, nesting deeper than kMaxJsonDepth), 0x8000004C
//   a missing ":" from a memory source (0x80000040 from a stream source),
//   0x8000006A input that ends where a value or separator is due, the
//   stream's code for a failed read, 0x80000041 no memory. What follows the
//   value is not looked at.
// - Writing: JsonNode::Write of the root with newlineFirst false and indent
//   0; lines end with LF; see JsonWriteOptions for the layouts.
// - JsonEscape writes \b \t \n \f \r \" \/ \\ for those eight bytes and every
//   other byte as it is; 0x80000041 when the sink fell short.
// - Nothing here is locked.

#include <cstddef>

#include <storage/char_io.h>
#include <storage/json_node.h>

namespace storage {

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr unsigned kMaxJsonDepth = 256;

yra::result_t JsonParseValue(CharSource* source, yra::IAllocator* allocator, JsonNode** out) noexcept;

yra::result_t JsonEscape(JsonKey text, CharSink* sink) noexcept;

}  // namespace storage
