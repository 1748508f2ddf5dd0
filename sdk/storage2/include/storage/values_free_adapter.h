// The values-free storage adapter: an IStorage laid over another one (the
// inner node) that keeps every value as a child node of the inner node
// holding the data as its unnamed value. Only "unique_id" stays a value of
// the inner node itself.
//
// Contract
// - A child of the inner node is a value child when it has no child nodes
//   and no named values (at most its unnamed value) and the inner node has
//   no "empty" marker; every other child is a node child. This holds over
//   any back end (XML, registry, JSON storages).
// - Names that do not begin with an ASCII letter are kept under the inner
//   name "item" and presented as the four-digit position among the item
//   children of their kind ("0000", "0001", ...).
// - Nodes the adapter creates carry the marker "empty" = 1 (signed 32-bit)
//   until something is added through the adapter, unless flags bit 0 is set
//   (then a node lookup by name also searches the values).
// - Setting a value that exists replaces its data in place. An empty name
//   names no value: it always makes a new "item" child; a null name goes to
//   the inner node's CreateNode as it is (the inner node decides).
// - With 32 or more inner children, node and value lists are cached (and
//   both dropped after any change the adapter makes to the inner node's
//   children or marker, so they always mirror the children as they are).
//   A change made through any adapter of the same family (the adapter made
//   by the class object and every child handed out from it or its children)
//   also retires the lists of the others, since it may change what one of
//   their children is. Changes made to the inner nodes by other means are
//   not seen.
// - Codes: a missing node 0x80010103; a missing value and a value index
//   past the end 0x80010102; a node index past the end 0x80010102 (0x80010103
//   with the cache); INodePosition absent below 0x80000043; inner failures
//   pass through. Names copied out are cut to the buffer (truncating copy).
// - No lock: an adapter is used by one thread at a time. No exception leaves
//   a call.
#pragma once

#include <cstdint>

#include <yra/object.h>
#include <yra/storage.h>

namespace storage {

inline constexpr yra::clsid_t kClsidValuesFreeAdapter = 0x51EFB850u;
inline constexpr yra::iid_t kIidValuesFreeAdapterFactory = 0xCFD465F9u;
inline constexpr std::uint32_t kValuesFreeNoEmptyMarker = 1;

struct IValuesFreeAdapterFactory : yra::IObject {
  static constexpr yra::iid_t kIid = kIidValuesFreeAdapterFactory;
  // `inner` and `out` must not be null (0x80000046).
  virtual yra::result_t Create(yra::IStorage* inner, yra::IStorage** out) = 0;

 protected:
  ~IValuesFreeAdapterFactory() = default;
};

// The class object, made through the locator's allocator (iid 0 or 0xCFD465F9).
yra::result_t CreateValuesFreeAdapterFactory(yra::IServiceLocator* locator, yra::iid_t iid, void** out) noexcept;

}  // namespace storage
