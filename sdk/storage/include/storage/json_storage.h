#pragma once
// The JSON-like text storage: a document of the text tree (json_node.h) seen
// through the node interface, and the factory that creates and loads it on a
// stream.
//
// Contract
// - Object and array members that are objects, arrays or null are child
//   nodes; members that are texts are values (json_value_text.h gives the
//   text forms). A node's first child or value makes it an array when the
//   name is made of "0" characters only, else an object.
// - Codes: 0x80000046 null arguments; 0x8000004C a missing node or value (or
//   a node that has no tree yet); 0x8000005D a value that has no text form,
//   or a node whose member is a text; 0x80000040 a text that does not parse;
//   0x80000062 more bytes than a byte range holds; 0x8000006A saving a
//   storage with no stream; 0x80000041 no memory or a short write.
// - SetValue with an empty value (tag 0) removes the value of that name. With
//   the first option byte set, values named "unique_id" are dropped.
// - Saving (Flush, and the last release of the root node when autoSave is on
//   and the document changed): the whole text is rendered in memory first,
//   then the stream is emptied, rewound, written in pieces of at most
//   0x10000000 bytes and flushed. A render failure leaves the stream as it
//   was. A successful save clears the changed mark.
// - Loading parses the whole stream through the buffered source; a document
//   without a root, or whose root is a text, gives 0x80000040. Text after the
//   root value is not read.
// - Child node objects keep their parent alive and find their member again by
//   name after every change of the tree, so a removed member simply reads as
//   missing. Between changes a node object keeps what it found (its member,
//   where a walk by number stopped, its counts), so walking a long document
//   by number costs its length.
// - No locking: node objects of one document are used by one thread at a
//   time, reads included (they update what the node object keeps).
//   Reference counts are atomic.

#include <cstdint>

#include <yra/file_io.h>
#include <yra/interface_query.h>
#include <yra/object.h>
#include <yra/object_root.h>
#include <yra/storage.h>

namespace storage {

inline constexpr yra::clsid_t kClsidJsonStorageFactory = 0x0D08A85Cu;

struct JsonStorageOptions {
  std::uint32_t braceIndent = 4;
  std::uint32_t indentStep = 2;
  // Low byte: drop "unique_id" values; high byte: "=>" between key and value.
  std::uint16_t flags = 0;
};
static_assert(sizeof(JsonStorageOptions) == 12);

struct IJsonStorageFactory : yra::IObject {
  static constexpr yra::iid_t kIid = 0x2D52630Au;
  virtual yra::result_t Create(yra::IObject* io, const JsonStorageOptions* options, yra::IStorage** out) = 0;
  virtual yra::result_t Load(yra::IObject* io, bool detached, const JsonStorageOptions* options,
                             yra::IStorage** out) = 0;

 protected:
  ~IJsonStorageFactory() = default;
};

struct IJsonStorageFactoryEx : yra::IObject {
  static constexpr yra::iid_t kIid = 0xFA2D0570u;
  virtual yra::result_t Create(yra::IObject* io, const JsonStorageOptions* options, bool autoSave,
                               yra::IStorage** out) = 0;
  virtual yra::result_t Load(yra::IObject* io, bool detached, const JsonStorageOptions* options, bool autoSave,
                             yra::IStorage** out) = 0;

 protected:
  ~IJsonStorageFactoryEx() = default;
};

// The factory object (made through the locator's allocator).
class JsonStorageFactory : public IJsonStorageFactory, public IJsonStorageFactoryEx {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  explicit JsonStorageFactory(yra::IServiceLocator* locator) : services_(locator) {}

  void* FindInterface(yra::iid_t iid) noexcept;

  yra::result_t Create(yra::IObject* io, const JsonStorageOptions* options, yra::IStorage** out) override;
  yra::result_t Load(yra::IObject* io, bool detached, const JsonStorageOptions* options,
                     yra::IStorage** out) override;
  yra::result_t Create(yra::IObject* io, const JsonStorageOptions* options, bool autoSave,
                       yra::IStorage** out) override;
  yra::result_t Load(yra::IObject* io, bool detached, const JsonStorageOptions* options, bool autoSave,
                     yra::IStorage** out) override;

 private:
  yra::LocatorServices services_;
};

}  // namespace storage
