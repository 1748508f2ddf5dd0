// The JSON-like text tree and its writer.
#include <storage/json_node.h>

#include <cstdio>
#include <new>

#include <storage/char_io.h>
#include <storage/json_text.h>
#include <yra/allocate.h>

namespace storage {

namespace {

}  // namespace

// Builds, searches, changes and writes a tree of text leaves, arrays and objects. Both container
// kinds keep their children in one singly linked list and share its code; they differ in how a key
// finds an entry, by position or by name. Adding or finding a child hands out the address of the
// entry's value pointer, through which the caller reads or sets the child. Nodes and entries come
// from the tree's allocator, and destroying a container destroys its children first. Writing
// recurses through the children into one sink, whose ok flag collects failed writes.
struct JsonNodeFactory {
template <class T>
static T* NewNode(yra::IAllocator* allocator) noexcept {
  void* block = nullptr;
  try {
    block = yra::Allocate(allocator, sizeof(T));
  } catch (...) {
    return nullptr;
  }
  // Counted only after the allocation succeeded, so a failed creation has no reference to give
  // back. FreeNode drops this reference.
  if (allocator != nullptr) allocator->AddRef();
  return new (block) T(allocator);
}

template <class T>
static void FreeNode(T* node, yra::IAllocator* allocator) noexcept {
  node->~T();
  yra::Deallocate(allocator, node);
  // Released last, since this reference may be what keeps the allocator alive for the Deallocate
  // above. The parameter is a copy, so it stays readable after the node is gone.
  if (allocator != nullptr) allocator->Release();
}
};

namespace {

void Put(CharSink* sink, const char* text, std::size_t n) noexcept {
  // A short write clears ok and nothing here sets it again, so the writers can issue many pieces
  // and test the flag once at the end.
  if (n != 0 && sink->Write(text, n) != n) sink->ok = false;
}

void Spaces(CharSink* sink, std::size_t n) noexcept {
  if (n != 0 && sink->WriteRepeated(n, ' ') != n) sink->ok = false;
}

// Digits only; the empty key is position 0. False for another character.
bool ParsePosition(JsonKey key, std::uint64_t* position) noexcept {
  std::uint64_t value = 0;
  for (const char* p = key.begin; p != key.end; ++p) {
    if (*p < '0' || *p > '9') return false;
    // Digits stop counting once the value reaches 2^40, so a long key cannot overflow. The value
    // then stays far above a 32-bit position and fails the callers' comparison with count_,
    // instead of wrapping round to an existing entry. Leading zeros are harmless: "0007" gives 7.
    if (value < (1ull << 40)) value = value * 10 + static_cast<unsigned>(*p - '0');
  }
  *position = value;
  return true;
}

}  // namespace

// --- string node ---------------------------------------------------------------

JsonStringNode* JsonStringNode::Create(yra::IAllocator* allocator, std::string_view text, bool quoted) noexcept {
  JsonStringNode* node = JsonNodeFactory::NewNode<JsonStringNode>(allocator);
  if (node == nullptr) return nullptr;
  try {
    node->text_.append(text.data(), text.size());
  } catch (...) {
    node->Destroy();
    return nullptr;
  }
  node->quoted_ = quoted;
  return node;
}

void JsonStringNode::Destroy() noexcept { JsonNodeFactory::FreeNode(this, allocator_); }

yra::result_t JsonStringNode::AddChild(JsonKey, JsonNode*** slot) noexcept {
  if (slot != nullptr) *slot = nullptr;
  return yra::kNotSupported;
}
yra::result_t JsonStringNode::RemoveChild(JsonKey) noexcept { return yra::kNotSupported; }
yra::result_t JsonStringNode::GetChild(JsonKey, JsonNode*** slot) noexcept {
  if (slot != nullptr) *slot = nullptr;
  return yra::kNotSupported;
}
yra::result_t JsonStringNode::GetCount(std::uint32_t* count, bool) noexcept {
  if (count != nullptr) *count = 0;
  return yra::kNotSupported;
}
yra::result_t JsonStringNode::GetChildAt(std::uint32_t, bool, yra::string8_t*, JsonKey* keyOut,
                                         JsonNode*** slot) noexcept {
  if (keyOut == nullptr || slot == nullptr) return yra::kInvalidArgument;
  *keyOut = JsonKey();
  *slot = nullptr;
  return yra::kNotSupported;
}

yra::result_t JsonStringNode::Write(CharSink* sink, bool, std::uint32_t, const JsonWriteOptions*) noexcept {
  if (quoted_) {
    Put(sink, "\"", 1);
    const yra::result_t r = JsonEscape(JsonKey(text_.view()), sink);
    if (yra::Failed(r)) return r;
    Put(sink, "\"", 1);
  } else {
    // A bare empty text would leave nothing where a value must stand, so it is refused; a quoted
    // empty text is written as two quotes.
    if (text_.empty()) return yra::kInvalidState;
    Put(sink, text_.data(), text_.size());
  }
  return sink->ok ? yra::kOk : yra::kOutOfMemory;
}

// --- containers -------------------------------------------------------------------

void JsonContainerNode::Destroy() noexcept {
  JsonEntry* e = first_;
  while (e != nullptr) {
    // The link is read before the entry that holds it is freed.
    JsonEntry* next = e->next;
    DestroyJsonNode(e->value);
    e->~JsonEntry();
    yra::Deallocate(allocator_, e);
    e = next;
  }
  first_ = last_ = nullptr;
  count_ = 0;
  // Must come last: it frees this node itself, and the loop above still needs allocator_.
  DestroySelf();
}

JsonEntry* JsonContainerNode::Append(JsonKey key) noexcept {
  void* block = nullptr;
  try {
    block = yra::Allocate(allocator_, sizeof(JsonEntry));
  } catch (...) {
    return nullptr;
  }
  JsonEntry* e = new (block) JsonEntry(allocator_);
  try {
    // The key is copied before the entry is linked, so a failure here leaves the list and count_
    // as they were.
    e->key.append(key.begin, key.size());
  } catch (...) {
    e->~JsonEntry();
    yra::Deallocate(allocator_, e);
    return nullptr;
  }
  if (last_ != nullptr) {
    last_->next = e;
  } else {
    first_ = e;
  }
  last_ = e;
  ++count_;
  return e;
}

// Removes and frees an entry together with its value. previous must be the entry directly before
// it, or null for the first one. Slots and cursors that point to the entry are invalid afterwards.
void JsonContainerNode::Unlink(JsonEntry* entry, JsonEntry* previous) noexcept {
  if (previous != nullptr) {
    previous->next = entry->next;
  } else {
    first_ = entry->next;
  }
  // Removing the only entry sets last_ to null, matching first_, so the next Append starts a new
  // list.
  if (last_ == entry) last_ = previous;
  --count_;
  DestroyJsonNode(entry->value);
  entry->~JsonEntry();
  yra::Deallocate(allocator_, entry);
}

JsonEntry* JsonContainerNode::At(std::uint32_t index, JsonEntry** previous) const noexcept {
  JsonEntry* prev = nullptr;
  JsonEntry* e = first_;
  for (std::uint32_t i = 0; e != nullptr && i < index; ++i) {
    prev = e;
    e = e->next;
  }
  if (previous != nullptr) *previous = prev;
  return e;
}

// Finds the n-th entry of one sort: text leaves, or with containers set, all others, null values
// included. A cursor resumes at the entry found last when n is not smaller, so a forward walk does
// not start over each time. It stores no sort and no list, so it must be used with the same
// containers value on the same container, and not after its entry was removed.
JsonEntry* JsonContainerNode::Chosen(std::uint32_t n, bool containers, std::uint32_t* position,
                                     JsonWalkCursor* cursor) const noexcept {
  std::uint32_t seen = 0;
  std::uint32_t pos = 0;
  JsonEntry* e = first_;
  if (cursor != nullptr && cursor->entry != nullptr && cursor->n <= n) {
    e = const_cast<JsonEntry*>(cursor->entry);
    seen = cursor->n;
    pos = cursor->position;
  }
  for (; e != nullptr; e = e->next, ++pos) {
    const bool isString = e->value != nullptr && e->value->AsString() != nullptr;
    // n counts matching entries, pos counts all of them. In a list of text, object, text, asking
    // for leaf 1 skips the object and gives position 2.
    if (isString == containers) continue;
    if (seen++ == n) {
      if (position != nullptr) *position = pos;
      if (cursor != nullptr) *cursor = JsonWalkCursor{e, n, pos};
      return e;
    }
  }
  return nullptr;
}

yra::result_t JsonContainerNode::GetChildAtFrom(JsonWalkCursor* cursor, std::uint32_t n, bool containers,
                                                yra::string8_t* keyText, JsonKey* keyOut, JsonNode*** slot) noexcept {
  if (keyText == nullptr || keyOut == nullptr || slot == nullptr) return yra::kInvalidArgument;
  std::uint32_t position = 0;
  JsonEntry* e = Chosen(n, containers, &position, cursor);
  if (e == nullptr) {
    *keyOut = JsonKey();
    *slot = nullptr;
    return yra::kNotFound;
  }
  // Array entries have no stored key, so one is made from the position among all entries: 2
  // becomes "0002", which GetChild reads back as 2. keyOut then points into keyText and is valid
  // only while that string is unchanged; for an object it points into the entry's own key.
  if (AsArray() != nullptr) {
    char digits[16];
    const int len = std::snprintf(digits, sizeof(digits), "%04u", position);
    try {
      keyText->assign(digits, static_cast<std::size_t>(len));
    } catch (...) {
      return yra::kOutOfMemory;
    }
    *keyOut = JsonKey(keyText->data(), keyText->data() + keyText->size());
  } else {
    *keyOut = JsonKey(e->key.data(), e->key.data() + e->key.size());
  }
  *slot = &e->value;
  return yra::kOk;
}

yra::result_t JsonContainerNode::GetCount(std::uint32_t* count, bool containers) noexcept {
  if (count == nullptr) return yra::kInvalidArgument;
  std::uint32_t n = 0;
  for (JsonEntry* e = first_; e != nullptr; e = e->next) {
    const bool isString = e->value != nullptr && e->value->AsString() != nullptr;
    // The same split as in Chosen, so indexes below this count are the ones it can find.
    if (isString != containers) ++n;
  }
  *count = n;
  return yra::kOk;
}

// Writes the entries between braces or brackets. A negative indentStep gives the compact form:
// with a negative braceIndent, no arrow and indent 0, two members come out as {"a":1,"b":2}. With
// indentStep 2 instead, entries after the first start on a new line behind two spaces. A
// braceIndent of 0 or more puts the braces on lines of their own.
yra::result_t JsonContainerNode::WriteContainer(CharSink* sink, bool newlineFirst, std::uint32_t indent,
                                                const JsonWriteOptions* options, bool object) noexcept {
  static const JsonWriteOptions kDefaults;
  if (options == nullptr) options = &kDefaults;
  const bool p = options->indentStep >= 0;
  const std::uint32_t inner = p ? indent + static_cast<std::uint32_t>(options->indentStep) : indent;
  const char open = object ? '{' : '[';
  const char close = object ? '}' : ']';

  if (options->braceIndent < 0) {
    const char text[2] = {open, ' '};
    Put(sink, text, p ? 2 : 1);
  } else {
    if (newlineFirst) {
      Put(sink, "\n", 1);
      Spaces(sink, indent);
    }
    const char text[2] = {open, '\n'};
    Put(sink, text, 2);
  }

  bool firstEntry = true;
  for (JsonEntry* e = first_; e != nullptr; e = e->next) {
    if (!firstEntry) {
      Put(sink, ",", 1);
      if (inner > 0) {
        Put(sink, "\n", 1);
      } else if (p) {
        Put(sink, " ", 1);
      }
    }
    firstEntry = false;
    Spaces(sink, inner);
    std::uint32_t valueIndent = inner;
    if (object) {
      Put(sink, "\"", 1);
      const yra::result_t r = JsonEscape(JsonKey(e->key.view()), sink);
      if (yra::Failed(r)) return r;
      Put(sink, "\"", 1);
      if (options->arrow != 0) {
        Put(sink, p ? " => " : "=>", p ? 4 : 2);
      } else {
        Put(sink, p ? ": " : ":", p ? 2 : 1);
      }
      // Braces of a nested value are shifted from the member's own column: with indent 0,
      // indentStep 4 and braceIndent 2, members stand at 4, nested braces at 6 and the nested
      // members at 10.
      if (options->braceIndent >= 0) valueIndent = inner + static_cast<std::uint32_t>(options->braceIndent);
    }
    if (e->value == nullptr) {
      Put(sink, "null", 4);
    } else {
      // Passing object as newlineFirst moves a nested container's brace below its key; an array
      // element is already at its column and needs no break.
      const yra::result_t r = e->value->Write(sink, object, valueIndent, options);
      if (yra::Failed(r)) return r;
    }
  }

  if (options->braceIndent < 0) {
    const char text[2] = {' ', close};
    if (p) {
      Put(sink, text, 2);
    } else {
      Put(sink, text + 1, 1);
    }
  } else {
    Put(sink, "\n", 1);
    Spaces(sink, indent);
    Put(sink, &close, 1);
  }
  return sink->ok ? yra::kOk : yra::kOutOfMemory;
}

// --- array -------------------------------------------------------------------------

JsonArrayNode* JsonArrayNode::Create(yra::IAllocator* allocator) noexcept {
  return JsonNodeFactory::NewNode<JsonArrayNode>(allocator);
}

void JsonArrayNode::DestroySelf() noexcept { JsonNodeFactory::FreeNode(this, allocator_); }

yra::result_t JsonArrayNode::AddChild(JsonKey key, JsonNode*** slot) noexcept {
  if (slot == nullptr) return yra::kInvalidArgument;
  std::uint64_t position = 0;
  // Arrays grow only at the end: with three entries, "3" or "0003" is accepted and other positions
  // are refused. The size test is needed because ParsePosition reads an empty key as 0, which
  // would match an empty array.
  if (key.size() == 0 || !ParsePosition(key, &position) || position != count_) return yra::kInvalidArgument;
  JsonEntry* e = Append(JsonKey());
  if (e == nullptr) return yra::kOutOfMemory;
  *slot = &e->value;
  return yra::kOk;
}

yra::result_t JsonArrayNode::RemoveChild(JsonKey key) noexcept {
  std::uint64_t position = 0;
  if (!ParsePosition(key, &position)) return yra::kInvalidArgument;
  // Compared in 64 bits before the cast below, which could otherwise cut a large position down to
  // a valid one. Removing an entry moves the later ones down by one position.
  if (position >= count_) return yra::kFalse;
  JsonEntry* previous = nullptr;
  JsonEntry* e = At(static_cast<std::uint32_t>(position), &previous);
  if (e == nullptr) return yra::kFalse;
  Unlink(e, previous);
  return yra::kOk;
}

yra::result_t JsonArrayNode::GetChild(JsonKey key, JsonNode*** slot) noexcept {
  if (slot == nullptr) return yra::kInvalidArgument;
  *slot = nullptr;
  std::uint64_t position = 0;
  if (!ParsePosition(key, &position)) return yra::kInvalidArgument;
  if (position >= count_) return yra::kFalse;
  JsonEntry* e = At(static_cast<std::uint32_t>(position), nullptr);
  if (e == nullptr) return yra::kFalse;
  *slot = &e->value;
  return yra::kOk;
}

yra::result_t JsonArrayNode::GetChildAt(std::uint32_t n, bool containers, yra::string8_t* keyText, JsonKey* keyOut,
                                        JsonNode*** slot) noexcept {
  return GetChildAtFrom(nullptr, n, containers, keyText, keyOut, slot);
}

yra::result_t JsonArrayNode::Write(CharSink* sink, bool newlineFirst, std::uint32_t indent,
                                   const JsonWriteOptions* options) noexcept {
  return WriteContainer(sink, newlineFirst, indent, options, false);
}

// --- object ------------------------------------------------------------------------

JsonObjectNode* JsonObjectNode::Create(yra::IAllocator* allocator) noexcept {
  return JsonNodeFactory::NewNode<JsonObjectNode>(allocator);
}

void JsonObjectNode::DestroySelf() noexcept { JsonNodeFactory::FreeNode(this, allocator_); }

yra::result_t JsonObjectNode::AddChild(JsonKey key, JsonNode*** slot) noexcept {
  if (slot == nullptr) return yra::kInvalidArgument;
  // No search for an equal key is made, so duplicates are kept in order. GetChild and RemoveChild
  // take the first one, and removing it brings the next into view.
  JsonEntry* e = Append(key);
  if (e == nullptr) return yra::kOutOfMemory;
  *slot = &e->value;
  return yra::kOk;
}

yra::result_t JsonObjectNode::RemoveChild(JsonKey key) noexcept {
  JsonEntry* previous = nullptr;
  // previous trails e by one entry, as Unlink requires; it is still null when the first entry
  // matches.
  for (JsonEntry* e = first_; e != nullptr; previous = e, e = e->next) {
    if (e->key.view() == key.view()) {
      Unlink(e, previous);
      return yra::kOk;
    }
  }
  return yra::kNotFound;
}

yra::result_t JsonObjectNode::GetChild(JsonKey key, JsonNode*** slot) noexcept {
  if (slot == nullptr) return yra::kInvalidArgument;
  for (JsonEntry* e = first_; e != nullptr; e = e->next) {
    if (e->key.view() == key.view()) {
      *slot = &e->value;
      return yra::kOk;
    }
  }
  *slot = nullptr;
  return yra::kNotFound;
}

yra::result_t JsonObjectNode::GetChildAt(std::uint32_t n, bool containers, yra::string8_t* keyText,
                                         JsonKey* keyOut, JsonNode*** slot) noexcept {
  return GetChildAtFrom(nullptr, n, containers, keyText, keyOut, slot);
}

yra::result_t JsonObjectNode::Write(CharSink* sink, bool newlineFirst, std::uint32_t indent,
                                    const JsonWriteOptions* options) noexcept {
  return WriteContainer(sink, newlineFirst, indent, options, true);
}

}  // namespace storage
