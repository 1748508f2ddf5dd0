// The locked object store: whole described objects kept under names as the
// child nodes of one storage node, written and read by the storage
// serializer, every operation under one critical section per store.
//
// Contract
// - Names are UTF-16 (units and a count); each unit goes into the node name
//   as its own UTF-8 sequence (surrogates unpaired) and names read back are
//   decoded one unit per sequence ('?' for a byte that starts none).
// - Store replaces the whole child of that name; a failed store leaves no
//   child of that name. Load and Remove give the node's codes (0x80010103
//   for a missing object); Contains answers 0 when the child exists and 1
//   otherwise. Clear removes every child, first to last, and stops at the
//   first failure.
// - Enumerators start before the first child: GetName and Get give
//   0x8000005E until MoveNext, which answers 0 on a child and 1 past the end
//   (0x8000004B when the count cannot be read).
// - Null out pointers and a null node: 0x80000046. Create asks the locator
//   for the storage serializer (class 0x79131E29, interface 0x16FB48D6) and
//   fails with the locator's code when it has none.
// - Threading: every operation of a store and of its enumerators runs under
//   the store's critical section; an enumerator holds a reference to its
//   store, so the section outlives it. Nothing throws across the interfaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <storage/binary_serializer.h>
#include <yra/storage.h>
#include <yra/string.h>

namespace storage {

inline constexpr yra::clsid_t kClsidObjectStoreFactory = 0x3138F78Du;
inline constexpr yra::iid_t kIidObjectStoreFactory = 0x6E70FD8Au;
inline constexpr yra::iid_t kIidObjectStore = 0xDE276F45u;
inline constexpr yra::iid_t kIidObjectStoreEnumerator = 0xA548C767u;

struct IObjectStoreEnumerator : yra::IObject {
  static constexpr yra::iid_t kIid = kIidObjectStoreEnumerator;
  virtual result_t Reset() = 0;
  virtual result_t MoveNext() = 0;
  virtual result_t GetName(yra::string16_t* name) = 0;
  virtual result_t Get(yra::string16_t* name, ObjectRef* object) = 0;

 protected:
  ~IObjectStoreEnumerator() = default;
};

struct IObjectStore : yra::IObject {
  static constexpr yra::iid_t kIid = kIidObjectStore;
  virtual result_t Load(const char16_t* name, std::uint32_t length, ObjectRef* object) = 0;
  virtual result_t Store(const char16_t* name, std::uint32_t length, const ObjectRef* object) = 0;
  virtual result_t Remove(const char16_t* name, std::uint32_t length) = 0;
  virtual result_t Contains(const char16_t* name, std::uint32_t length) = 0;
  virtual result_t Enumerate(IObjectStoreEnumerator** out) = 0;
  virtual result_t Clear() = 0;

 protected:
  ~IObjectStore() = default;
};

struct IObjectStoreFactory : yra::IObject {
  static constexpr yra::iid_t kIid = kIidObjectStoreFactory;
  virtual result_t Create(yra::IStorage* node, IObjectStore** out) = 0;

 protected:
  ~IObjectStoreFactory() = default;
};

// The class object, made through the locator's allocator (iid 0 or 0x6E70FD8A).
result_t CreateObjectStoreFactory(yra::IServiceLocator* locator, yra::iid_t iid, void** out) noexcept;

// Node names of the store: each UTF-16 unit encoded on its own (no pairing)
// on the way in; one unit per sequence, "?" for a byte that starts none, on
// the way out.
std::string WideToUtf8(const char16_t* name, std::uint32_t length);
inline std::string ObjectNameToNode(const char16_t* name, std::uint32_t length) { return WideToUtf8(name, length); }
yra::string16_t NodeNameToObject(const char* name, std::size_t length);

}  // namespace storage
