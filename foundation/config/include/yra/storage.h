#pragma once
// The node interface of the settings storage library and its companions.
//
// Contract
// - IStorage (iid 0xFCBEDE64): one node of a settings tree; a node has a
//   name, ordered child nodes and ordered named values. Names are narrow
//   zero-terminated byte strings. No exception crosses an IStorage call.
// - Name buffers: with a null buffer *size becomes the length plus one; with a
//   buffer *size is its capacity, a capacity below length plus one gives
//   0x80000044, on success the name is copied with its zero and *size is the
//   length without it. (A back end may deviate; its header says how.)
// - SetValue with an empty value (tag 0) removes the value of that name;
//   GetValue with an empty value lets the storage choose the kind.
// - Shared codes: missing node 0x80010103, missing value 0x80010102, wrong
//   kind 0x8000005D, bad argument 0x80000046, short buffer 0x80000044 (a back
//   end may use 0x8000004C for "not found"; its header says where).
// - ValueTextConverter: optional, not reference counted; a storage given one
//   keeps the value as text made by ToText and reads it back with FromText.
// - INodePosition (iid 0x840A08EA): where a node or a named value of a parsed
//   text starts (1-based row and column; 0 and 0 for a created node).
// - Threading: storages take no lock; callers sharing a tree serialise calls.
//   Reference counts are atomic.

#include <cstdint>

#include <yra/object.h>
#include <yra/result.h>
#include <yra/storage_value.h>

namespace yra {

inline constexpr iid_t kIidStorage = 0xFCBEDE64u;
inline constexpr iid_t kIidNodePosition = 0x840A08EAu;
inline constexpr iid_t kIidStorageFlags = 0x730B16DBu;

struct ValueTextConverter {
  // Writes the text form; a short *size gets the size needed and 0x80000044.
  virtual result_t ToText(const StorageValue* value, char* buffer, std::uint32_t* size) = 0;
  virtual result_t FromText(const char* text, std::uint32_t length, StorageValue* value) = 0;

 protected:
  ~ValueTextConverter() = default;
};

struct IStorage : IObject {
  static constexpr iid_t kIid = kIidStorage;
  virtual result_t CreateNode(const char* name, IStorage** child) = 0;
  virtual result_t RemoveNode(const char* name) = 0;
  virtual result_t GetNode(std::uint32_t index, IStorage** child) = 0;
  virtual result_t GetNode(const char* name, IStorage** child) = 0;
  virtual result_t GetName(char* buffer, std::uint32_t* size) = 0;
  virtual result_t GetNodesCount(std::uint32_t* count) = 0;
  virtual result_t GetNodeName(std::uint32_t index, char* buffer, std::uint32_t* size) = 0;
  virtual result_t GetValuesCount(std::uint32_t* count) = 0;
  virtual result_t GetValueName(std::uint32_t index, char* buffer, std::uint32_t* size) = 0;
  virtual result_t SetValue(const char* name, const StorageValue* value, ValueTextConverter* converter) = 0;
  virtual result_t GetValueAt(std::uint32_t index, StorageValue* value, ValueTextConverter* converter) = 0;
  virtual result_t GetValue(const char* name, StorageValue* value, ValueTextConverter* converter) = 0;
  virtual result_t Flush() = 0;

 protected:
  ~IStorage() = default;
};

struct INodePosition : IObject {
  static constexpr iid_t kIid = kIidNodePosition;
  virtual result_t GetPosition(std::uint32_t* row, std::uint32_t* column) = 0;
  virtual result_t GetValuePosition(const char* name, std::uint32_t* row, std::uint32_t* column) = 0;

 protected:
  ~INodePosition() = default;
};

struct IStorageFlags : IObject {
  static constexpr iid_t kIid = kIidStorageFlags;
  virtual result_t GetFlags(std::uint32_t* flags) = 0;
  virtual result_t SetFlags(std::uint32_t flags) = 0;

 protected:
  ~IStorageFlags() = default;
};

// The name-buffer convention above, for back ends: copies `name` (`length`
// bytes) into `buffer` by the rules of IStorage.
result_t CopyNodeName(const char* name, std::uint32_t length, char* buffer, std::uint32_t* size) noexcept;

}  // namespace yra
