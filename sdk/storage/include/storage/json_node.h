#pragma once
// The JSON-like text tree: string, array and object nodes.
//
// Contract
// - Every node is allocated through an allocator (null: the process heap) and
//   keeps it with a reference; entries, keys and texts use the same one.
//   Destroy frees the node with everything below it.
// - A value slot holds a node pointer; null is the JSON null. A slot address
//   stays valid until its entry is removed or its container destroyed.
// - String nodes answer the child operations with 0x80000042 (GetChild and
//   GetCount clear their output; GetChildAt gives 0x80000046 for null
//   outputs).
// - Array keys are decimal positions: AddChild only appends (its key must
//   equal the count, else 0x80000046); RemoveChild and GetChild take digits
//   only (0x80000046 otherwise; the empty key is position 0) and answer 1
//   when there is no entry there. GetChildAt gives the position with at least
//   four digits ("0007") in keyText.
// - Object entries keep their order; AddChild always appends (equal keys make
//   two entries); RemoveChild / GetChild act on the first equal key;
//   0x8000004C when none.
// - GetCount / GetChildAt with containers true look at entries whose value is
//   not a string node (null included), with false at string nodes.
// - Allocation failures give 0x80000041. Nothing throws. No locking.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <yra/object.h>
#include <yra/result.h>
#include <yra/string.h>

namespace storage {

class CharSink;
class JsonStringNode;
class JsonArrayNode;
class JsonObjectNode;
struct JsonNodeFactory;

struct JsonKey {
  const char* begin = nullptr;
  const char* end = nullptr;
  JsonKey() = default;
  JsonKey(const char* b, const char* e) : begin(b), end(e) {}
  explicit JsonKey(std::string_view s) : begin(s.data()), end(s.data() + s.size()) {}
  std::size_t size() const noexcept { return static_cast<std::size_t>(end - begin); }
  std::string_view view() const noexcept { return std::string_view(begin, size()); }
};

struct JsonWriteOptions {
  std::int32_t braceIndent = 4;
  std::int32_t indentStep = 2;
  std::uint32_t arrow = 0;
};

class JsonNode {
 public:
  virtual void Destroy() noexcept = 0;
  virtual JsonStringNode* AsString() noexcept = 0;
  virtual JsonArrayNode* AsArray() noexcept = 0;
  virtual JsonObjectNode* AsObject() noexcept = 0;
  virtual yra::result_t AddChild(JsonKey key, JsonNode*** slot) noexcept = 0;
  virtual yra::result_t RemoveChild(JsonKey key) noexcept = 0;
  virtual yra::result_t GetChild(JsonKey key, JsonNode*** slot) noexcept = 0;
  virtual yra::result_t GetCount(std::uint32_t* count, bool containers) noexcept = 0;
  virtual yra::result_t GetChildAt(std::uint32_t n, bool containers, yra::string8_t* keyText, JsonKey* keyOut,
                                   JsonNode*** slot) noexcept = 0;
  virtual yra::result_t Write(CharSink* sink, bool newlineFirst, std::uint32_t indent,
                              const JsonWriteOptions* options) noexcept = 0;

 protected:
  JsonNode() = default;
  ~JsonNode() = default;
};

// Destroys a node held in a slot, if any (null is the JSON null).
inline void DestroyJsonNode(JsonNode* node) noexcept {
  if (node != nullptr) node->Destroy();
}

class JsonStringNode final : public JsonNode {
 public:
  // Null on allocation failure.
  static JsonStringNode* Create(yra::IAllocator* allocator, std::string_view text, bool quoted) noexcept;

  const yra::string8_t& Text() const noexcept { return text_; }
  yra::string8_t& Text() noexcept { return text_; }
  bool Quoted() const noexcept { return quoted_; }
  void SetQuoted(bool quoted) noexcept { quoted_ = quoted; }

  void Destroy() noexcept override;
  JsonStringNode* AsString() noexcept override { return this; }
  JsonArrayNode* AsArray() noexcept override { return nullptr; }
  JsonObjectNode* AsObject() noexcept override { return nullptr; }
  yra::result_t AddChild(JsonKey key, JsonNode*** slot) noexcept override;
  yra::result_t RemoveChild(JsonKey key) noexcept override;
  yra::result_t GetChild(JsonKey key, JsonNode*** slot) noexcept override;
  yra::result_t GetCount(std::uint32_t* count, bool containers) noexcept override;
  yra::result_t GetChildAt(std::uint32_t n, bool containers, yra::string8_t* keyText, JsonKey* keyOut,
                           JsonNode*** slot) noexcept override;
  yra::result_t Write(CharSink* sink, bool newlineFirst, std::uint32_t indent,
                      const JsonWriteOptions* options) noexcept override;

 private:
  friend struct JsonNodeFactory;
  explicit JsonStringNode(yra::IAllocator* allocator) noexcept : allocator_(allocator), text_(allocator) {}
  ~JsonStringNode() = default;

  yra::IAllocator* allocator_;
  yra::string8_t text_;
  bool quoted_ = true;
};

// Entries of arrays and objects: individually allocated, so slot addresses
// stay put while other entries come and go.
struct JsonEntry {
  JsonEntry* next = nullptr;
  JsonNode* value = nullptr;
  yra::string8_t key;
  explicit JsonEntry(yra::IAllocator* allocator) noexcept : key(allocator) {}
};

// Where a walk by number over a container's entries of one kind stopped, so
// the next step goes on from there instead of from the first entry. Holds
// only while the container's entries and the kinds of their values stay as
// they were: whoever keeps one resets it on every change.
struct JsonWalkCursor {
  const JsonEntry* entry = nullptr;  // the entry found last (null: none)
  std::uint32_t n = 0;               // its number among entries of its kind
  std::uint32_t position = 0;        // its position among all entries
};

class JsonContainerNode : public JsonNode {
 public:
  std::uint32_t Count() const noexcept { return count_; }
  JsonEntry* FirstEntry() const noexcept { return first_; }
  // GetChildAt, going on from `cursor` (null: from the first entry) when it
  // stopped at or before the n-th entry of the kind, and leaving it at the
  // entry found.
  yra::result_t GetChildAtFrom(JsonWalkCursor* cursor, std::uint32_t n, bool containers, yra::string8_t* keyText,
                               JsonKey* keyOut, JsonNode*** slot) noexcept;
  yra::result_t GetCount(std::uint32_t* count, bool containers) noexcept override;
  void Destroy() noexcept override;

 protected:
  explicit JsonContainerNode(yra::IAllocator* allocator) noexcept : allocator_(allocator) {}
  ~JsonContainerNode() = default;
  // Appends an entry with the key; null on allocation failure.
  JsonEntry* Append(JsonKey key) noexcept;
  void Unlink(JsonEntry* entry, JsonEntry* previous) noexcept;
  JsonEntry* At(std::uint32_t index, JsonEntry** previous) const noexcept;
  // The n-th entry among those of the chosen kind, and its position.
  JsonEntry* Chosen(std::uint32_t n, bool containers, std::uint32_t* position,
                    JsonWalkCursor* cursor = nullptr) const noexcept;
  yra::result_t WriteContainer(CharSink* sink, bool newlineFirst, std::uint32_t indent,
                               const JsonWriteOptions* options, bool object) noexcept;
  virtual void DestroySelf() noexcept = 0;

  yra::IAllocator* allocator_;
  JsonEntry* first_ = nullptr;
  JsonEntry* last_ = nullptr;
  std::uint32_t count_ = 0;
};

class JsonArrayNode final : public JsonContainerNode {
 public:
  static JsonArrayNode* Create(yra::IAllocator* allocator) noexcept;

  JsonStringNode* AsString() noexcept override { return nullptr; }
  JsonArrayNode* AsArray() noexcept override { return this; }
  JsonObjectNode* AsObject() noexcept override { return nullptr; }
  yra::result_t AddChild(JsonKey key, JsonNode*** slot) noexcept override;
  yra::result_t RemoveChild(JsonKey key) noexcept override;
  yra::result_t GetChild(JsonKey key, JsonNode*** slot) noexcept override;
  yra::result_t GetChildAt(std::uint32_t n, bool containers, yra::string8_t* keyText, JsonKey* keyOut,
                           JsonNode*** slot) noexcept override;
  yra::result_t Write(CharSink* sink, bool newlineFirst, std::uint32_t indent,
                      const JsonWriteOptions* options) noexcept override;

 private:
  friend struct JsonNodeFactory;
  explicit JsonArrayNode(yra::IAllocator* allocator) noexcept : JsonContainerNode(allocator) {}
  ~JsonArrayNode() = default;
  void DestroySelf() noexcept override;
};

class JsonObjectNode final : public JsonContainerNode {
 public:
  static JsonObjectNode* Create(yra::IAllocator* allocator) noexcept;

  JsonStringNode* AsString() noexcept override { return nullptr; }
  JsonArrayNode* AsArray() noexcept override { return nullptr; }
  JsonObjectNode* AsObject() noexcept override { return this; }
  yra::result_t AddChild(JsonKey key, JsonNode*** slot) noexcept override;
  yra::result_t RemoveChild(JsonKey key) noexcept override;
  yra::result_t GetChild(JsonKey key, JsonNode*** slot) noexcept override;
  yra::result_t GetChildAt(std::uint32_t n, bool containers, yra::string8_t* keyText, JsonKey* keyOut,
                           JsonNode*** slot) noexcept override;
  yra::result_t Write(CharSink* sink, bool newlineFirst, std::uint32_t indent,
                      const JsonWriteOptions* options) noexcept override;

 private:
  friend struct JsonNodeFactory;
  explicit JsonObjectNode(yra::IAllocator* allocator) noexcept : JsonContainerNode(allocator) {}
  ~JsonObjectNode() = default;
  void DestroySelf() noexcept override;
};

}  // namespace storage
