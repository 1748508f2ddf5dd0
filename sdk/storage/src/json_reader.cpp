// The JSON-like text reader and the escape writer.
#include <cstdio>
#include <cstring>

#include <storage/json_text.h>

namespace storage {

namespace {

// Parses JSON-like text from a CharSource into a tree of nodes, and writes strings back out with
// escapes. JsonParseValue starts ParseValue at depth 0; ParseValue reads one character to pick a
// string, array, object or bare word, and the array and object readers call it again for their
// entries. Nested values are stored through a JsonNode** slot that the container hands out.
// ParseValue skips whitespace on both sides of a value, so its callers find a comma or closing
// bracket next.
constexpr char kWhitespace[] = " \r\n\t";
constexpr std::size_t kWhitespaceLength = 4;
// Ends a bare word. A colon is not among the stops, so 12:30 in an array is read as one word. The
// length leaves out the closing NUL.
constexpr char kWordStops[] = " \r\n\t{}[],\"";
constexpr std::size_t kWordStopsLength = sizeof(kWordStops) - 1;

yra::result_t ParseValue(CharSource* source, yra::IAllocator* allocator, JsonNode** out, unsigned depth) noexcept;

// Expects the opening quote to be consumed already. ReadUntil fetches the raw text with its
// escapes and closing quote, and the loop decodes it into text; running out of raw without meeting
// an unescaped quote is kUnexpected.
yra::result_t JsonParseQuotedString(CharSource* source, yra::string8_t* text) noexcept {
  yra::string8_t raw;
  const yra::result_t r = source->ReadUntil(&raw, true, "\"", 1);
  if (yra::Failed(r)) return r;
  if (r == yra::kFalse) return yra::kUnexpected;
  try {
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if (c == '"') return yra::kOk;
      if (c != '\\') {
        text->push_back(c);
        continue;
      }
      // A backslash at the very end has nothing to escape. Escapes outside the cases below, the
      // four-digit Unicode form among them, are refused.
      if (++i >= raw.size()) return yra::kUnexpected;
      switch (raw[i]) {
        case '"': text->push_back('"'); break;
        case '/': text->push_back('/'); break;
        case '\\': text->push_back('\\'); break;
        case 'b': text->push_back('\b'); break;
        case 'f': text->push_back('\f'); break;
        case 'n': text->push_back('\n'); break;
        case 'r': text->push_back('\r'); break;
        case 't': text->push_back('\t'); break;
        default: return yra::kUnexpected;
      }
    }
  } catch (...) {
    return yra::kOutOfMemory;
  }
  return yra::kUnexpected;
}

// Runs after ParseValue has consumed the opening brace. At the loop head c is either the quote
// that opens a key or the closing brace, which accepts {} and also a trailing comma, as in
// {"a":1,}.
yra::result_t JsonParseObject(CharSource* source, JsonObjectNode* object, yra::IAllocator* allocator,
                          unsigned depth) noexcept {
  yra::result_t r = source->SkipChars(kWhitespace, kWhitespaceLength);
  if (yra::Failed(r)) return r;
  char c = 0;
  r = source->ReadChar(&c);
  if (yra::Failed(r)) return r;
  for (;;) {
    if (c == '}') return yra::kOk;
    if (c != '"') return yra::kUnexpected;
    yra::string8_t key;
    r = JsonParseQuotedString(source, &key);
    if (yra::Failed(r)) return r;
    if (yra::Failed(r = source->SkipChars(kWhitespace, kWhitespaceLength))) return r;
    if (yra::Failed(r = source->Expect(":", 1))) return r;
    if (yra::Failed(r = source->SkipChars(kWhitespace, kWhitespaceLength))) return r;
    JsonNode** slot = nullptr;
    r = object->AddChild(JsonKey(key.view()), &slot);
    if (yra::Failed(r)) return r;
    r = ParseValue(source, allocator, slot, depth);
    if (yra::Failed(r)) return r;
    if (yra::Failed(r = source->ReadChar(&c))) return r;
    if (c == ',') {
      if (yra::Failed(r = source->SkipChars(kWhitespace, kWhitespaceLength))) return r;
      if (yra::Failed(r = source->ReadChar(&c))) return r;
      continue;
    }
    if (c == '}') return yra::kOk;
    return yra::kUnexpected;
  }
}

// Peeks with NextChar because ParseValue has to read the first character of an element itself. On
// ] the element step is skipped and the ReadChar below consumes the bracket, so [] and [1,] both
// end normally.
yra::result_t JsonParseArray(CharSource* source, JsonArrayNode* array, yra::IAllocator* allocator,
                         unsigned depth) noexcept {
  yra::result_t r = source->SkipChars(kWhitespace, kWhitespaceLength);
  if (yra::Failed(r)) return r;
  char c = 0;
  if (yra::Failed(r = source->NextChar(&c))) return r;
  for (;;) {
    if (c != ']') {
      // Elements are keyed by position: Count() is 0 before the first one, so the keys run 0, 1,
      // 2. A 32-bit count needs at most ten digits and a NUL, which fits.
      char digits[16];
      const int len = std::snprintf(digits, sizeof(digits), "%u", array->Count());
      JsonNode** slot = nullptr;
      r = array->AddChild(JsonKey(digits, digits + len), &slot);
      if (yra::Failed(r)) return r;
      r = ParseValue(source, allocator, slot, depth);
      if (yra::Failed(r)) return r;
    }
    if (yra::Failed(r = source->ReadChar(&c))) return r;
    if (c == ',') {
      if (yra::Failed(r = source->SkipChars(kWhitespace, kWhitespaceLength))) return r;
      if (yra::Failed(r = source->NextChar(&c))) return r;
      continue;
    }
    if (c == ']') return yra::kOk;
    return yra::kUnexpected;
  }
}

// Stores a node in *out as soon as it is created, before its contents are read, so a failure
// midway leaves a partial tree that the owner of the root can still reach and destroy. A bare null
// succeeds with *out left null, so users of the tree must expect null slots.
yra::result_t ParseValue(CharSource* source, yra::IAllocator* allocator, JsonNode** out, unsigned depth) noexcept {
  *out = nullptr;
  yra::result_t r = source->SkipChars(kWhitespace, kWhitespaceLength);
  if (yra::Failed(r)) return r;
  char c = 0;
  if (yra::Failed(r = source->ReadChar(&c))) return r;
  switch (c) {
    case '"': {
      JsonStringNode* node = JsonStringNode::Create(allocator, {}, true);
      if (node == nullptr) return yra::kOutOfMemory;
      *out = node;
      r = JsonParseQuotedString(source, &node->Text());
      break;
    }
    case '[': {
      // Hostile input must not exhaust the stack.
      if (depth >= kMaxJsonDepth) return yra::kUnexpected;
      JsonArrayNode* node = JsonArrayNode::Create(allocator);
      if (node == nullptr) return yra::kOutOfMemory;
      *out = node;
      r = JsonParseArray(source, node, allocator, depth + 1);
      break;
    }
    case '{': {
      // Objects and arrays share one depth count. The outermost container is checked at 0, so
      // kMaxJsonDepth nested levels pass and one more is kUnexpected.
      if (depth >= kMaxJsonDepth) return yra::kUnexpected;
      JsonObjectNode* node = JsonObjectNode::Create(allocator);
      if (node == nullptr) return yra::kOutOfMemory;
      *out = node;
      r = JsonParseObject(source, node, allocator, depth + 1);
      break;
    }
    case ',':
    case ':':
    case '=':
    case '>':
    case ']':
    case '}':
      return yra::kUnexpected;
    default: {
      yra::string8_t word;
      try {
        // The switch character is already consumed, so it has to start the word before ReadUntil
        // appends the rest. The stop character stays in the source, where the enclosing container
        // looks for its comma or bracket.
        word.push_back(c);
      } catch (...) {
        return yra::kOutOfMemory;
      }
      r = source->ReadUntil(&word, false, kWordStops, kWordStopsLength);
      if (yra::Failed(r)) return r;
      if (word.view() == "null") {
        r = yra::kOk;
        break;
      }
      // The false records that the text was bare; JsonTextToValue later needs this to tell the
      // number 12 from the string "12".
      JsonStringNode* node = JsonStringNode::Create(allocator, word.view(), false);
      if (node == nullptr) return yra::kOutOfMemory;
      *out = node;
      r = yra::kOk;
      break;
    }
  }
  if (yra::Failed(r)) return r;
  return source->SkipChars(kWhitespace, kWhitespaceLength);
}

}  // namespace

yra::result_t JsonParseValue(CharSource* source, yra::IAllocator* allocator, JsonNode** out) noexcept {
  if (source == nullptr || out == nullptr) return yra::kInvalidArgument;
  return ParseValue(source, allocator, out, 0);
}

// Copies plain stretches in one Write and breaks only at characters that need an escape: a/b goes
// out as a, then the pair \/, then b. The escapes produced are ones JsonParseQuotedString decodes;
// surrounding quotes are left to the caller.
yra::result_t JsonEscape(JsonKey text, CharSink* sink) noexcept {
  const char* run = text.begin;
  auto flush = [&](const char* upTo) {
    // n is zero when two escapes are adjacent or the text starts or ends with one. A short write
    // is only noted in sink->ok, so the loop runs on and the final return reports it.
    const std::size_t n = static_cast<std::size_t>(upTo - run);
    if (n != 0 && sink->Write(run, n) != n) sink->ok = false;
  };
  for (const char* p = text.begin; p != text.end; ++p) {
    char letter = 0;
    switch (*p) {
      case '\b': letter = 'b'; break;
      case '\t': letter = 't'; break;
      case '\n': letter = 'n'; break;
      case '\f': letter = 'f'; break;
      case '\r': letter = 'r'; break;
      case '"': letter = '"'; break;
      case '/': letter = '/'; break;
      case '\\': letter = '\\'; break;
      default: continue;
    }
    flush(p);
    const char pair[2] = {'\\', letter};
    if (sink->Write(pair, 2) != 2) sink->ok = false;
    run = p + 1;
  }
  flush(text.end);
  return sink->ok ? yra::kOk : yra::kOutOfMemory;
}

}  // namespace storage
