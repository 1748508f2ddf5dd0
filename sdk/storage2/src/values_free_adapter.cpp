// The values-free storage adapter.
#include <storage/values_free_adapter.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <yra/exception_catch.h>
#include <yra/interface_query.h>
#include <yra/object_root.h>

#include "queried_object.h"

namespace storage {

using yra::IStorage;
using yra::result_t;
using yra::StorageValue;

namespace {

// Compared with the inner node's total child count, nodes and values together. At 32 or more the
// lists are kept between calls, and below that each call scans again. A node with 40 children of
// which 2 are nodes still uses the cache for its list of 2.
constexpr std::uint32_t kCacheThreshold = 32;

// Decides how a name is read throughout the adapter: a leading ASCII letter means a real inner
// name, anything else is read as a number among the "item" children. Null and the empty string
// both give false, so callers for whom null is special test for it themselves.
bool BeginsWithLetter(const char* name) {
  if (name == nullptr) return false;
  const char c = name[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
// A prefix test: "item" and "item7" both pass. A name shorter than four characters is compared as
// it is, so "ite" or an empty name gives false and does not throw.
bool IsItemName(const std::string& name) { return name.compare(0, 4, "item") == 0; }

// Pads to at least four digits: 7 gives "0007", while 12345 stays "12345". The buffer has room for
// the ten digits of the largest 32-bit number.
std::string FourDigits(std::uint32_t n) {
  char text[16];
  std::snprintf(text, sizeof(text), "%04u", n);
  return text;
}

// Leading zeros do not matter, so "0012" gives 12. Null, an empty name and a name without leading
// digits all give 0, which selects the first item.
int NumberOf(const char* name) { return name ? std::atoi(name) : 0; }

// The name of a node through the size protocol.
result_t NameOf(IStorage* node, std::string* out) {
  std::uint32_t size = 0;
  result_t r = node->GetName(nullptr, &size);
  if (yra::Failed(r)) return r;
  // The first call reports the size and the second fills the buffer. The extra zeroed byte keeps
  // the buffer non-empty and terminated even when the reported size is 0.
  std::vector<char> buffer(size + 1, 0);
  std::uint32_t capacity = size;
  r = node->GetName(buffer.data(), &capacity);
  if (yra::Failed(r)) return r;
  // The second call may report a length other than the first. Taking the smaller of the two keeps
  // the copy inside the bytes that were allocated.
  out->assign(buffer.data(), std::min(capacity, size));
  return yra::kOk;
}

// The meaning of `size` depends on the call. With a null buffer it returns the space needed,
// terminator included; with a buffer it takes the capacity and returns the length copied, without
// the terminator. For "0003" the query gives 5; a buffer of 3 then receives "00" and a size of 2,
// and the call still succeeds.
result_t TruncatingCopy(const std::string& name, char* buffer, std::uint32_t* size) {
  if (size == nullptr) return yra::kInvalidArgument;
  if (buffer == nullptr) {
    *size = static_cast<std::uint32_t>(name.size() + 1);
    return yra::kOk;
  }
  // A capacity of 0 has no room even for the terminator, and `*size - 1` below would wrap round to
  // a huge number.
  if (*size == 0) return yra::kBufferTooSmall;
  const std::uint32_t n = std::min<std::uint32_t>(static_cast<std::uint32_t>(name.size()), *size - 1);
  std::memcpy(buffer, name.data(), n);
  buffer[n] = 0;
  *size = n;
  return yra::kOk;
}

// One child as the adapter shows it. `child` carries a reference that the list holding the entry
// gives back in Clear, so an entry in a list must never have a null child.
struct Entry {
  std::string name;  // presented name
  IStorage* child = nullptr;
};

// Owns one reference on each child in `entries`; copying is deleted because two lists would
// release the same references. `entries` keeps the inner node's order for access by index, while
// `sorted` holds positions into it ordered by name for Find.
class EntryList {
 public:
  EntryList() = default;
  EntryList(const EntryList&) = delete;
  EntryList& operator=(const EntryList&) = delete;
  ~EntryList() { Clear(); }
  void Clear() {
    for (Entry& e : entries) e.child->Release();
    entries.clear();
    sorted.clear();
  }
  // Must run after the last entry is added and before Find, which does a binary search over
  // `sorted`. For names "b", "c", "a" it yields 2, 0, 1 and leaves `entries` as it was, so indexes
  // seen by callers do not move.
  void Sort() {
    sorted.resize(entries.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) sorted[i] = i;
    std::sort(sorted.begin(), sorted.end(),
              [this](std::size_t a, std::size_t b) { return entries[a].name < entries[b].name; });
  }
  // Returns null when the name is absent. The pointer refers into `entries`, so it is good only
  // until the list is cleared or filled again.
  const Entry* Find(const std::string& name) const {
    auto it = std::lower_bound(sorted.begin(), sorted.end(), name,
                               [this](std::size_t i, const std::string& n) { return entries[i].name < n; });
    if (it != sorted.end() && entries[*it].name == name) return &entries[*it];
    return nullptr;
  }
  std::vector<Entry> entries;
  std::vector<std::size_t> sorted;
};

enum class Kind { kNode, kValue };

// The count of changes made through the adapters of one family: an adapter
// made by the class object and every child handed out from it or from its
// children. A cached list is good only while the count is what it was when
// the list was built.
using Changes = std::atomic<std::uint64_t>;

// Presents an inner storage in which each value is kept as a child node holding one unnamed value.
// Reads go through ListOf or FindValueChild, which sort the inner children into nodes and values
// with Classify. Writes first take away the "empty" marker, then change the inner children, then
// call Changed so that lists built earlier are not used again. "unique_id" is the exception: it
// stays a real value of the inner node and is listed before the others.
class AdapterImpl : public IStorage, public yra::IStorageFlags, public yra::INodePosition {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  using Object = yra::Object<AdapterImpl, yra::SimpleObjectFactory>;

  AdapterImpl(yra::IServiceLocator* locator, IStorage* inner, std::string name, std::uint32_t flags,
              std::shared_ptr<Changes> changes)
      : services_(locator), inner_(inner), name_(std::move(name)), changes_(std::move(changes)), flags_(flags) {
    // The adapter holds its own reference, so a caller that got `inner` from a list or from
    // GetNode can release its own once the adapter is made.
    inner_->AddRef();
  }
  ~AdapterImpl() {
    DropCaches();
    inner_->Release();
  }
  AdapterImpl(const AdapterImpl&) = delete;
  AdapterImpl& operator=(const AdapterImpl&) = delete;

  void* FindInterface(yra::iid_t iid) noexcept {
    // Each interface is a separate base with its own address inside the object, so the cast to the
    // exact base has to come before the conversion to `void*`.
    if (iid == 0 || iid == yra::kIidStorage) return static_cast<IStorage*>(this);
    if (iid == yra::kIidStorageFlags) return static_cast<yra::IStorageFlags*>(this);
    if (iid == yra::kIidNodePosition) {
      // Positions are offered only when the inner node can supply them. The query is just a test,
      // so its reference is released at once and the adapter's own interface is returned.
      void* position = nullptr;
      if (yra::Failed(inner_->QueryInterface(yra::kIidNodePosition, &position)) || position == nullptr) return nullptr;
      static_cast<yra::INodePosition*>(position)->Release();
      return static_cast<yra::INodePosition*>(this);
    }
    return nullptr;
  }

  // An adapter over `inner`; `changes` is the count of its family (null for
  // the first adapter of a new family).
  static result_t Make(yra::IServiceLocator* locator, IStorage* inner, std::string name, std::uint32_t flags,
                       std::shared_ptr<Changes> changes, IStorage** out) {
    // A new family starts its count at 0. Children receive the parent's pointer instead, so a
    // change made through one of them is noticed by the parent too.
    if (!changes) changes = std::make_shared<Changes>(0);
    Object* adapter =
        yra::SimpleObjectFactory::New<AdapterImpl>(locator, inner, std::move(name), flags, std::move(changes));
    *out = static_cast<IStorage*>(adapter);
    return yra::kOk;
  }
  // A child of this adapter, in its family.
  result_t MakeChild(IStorage* inner, std::string name, IStorage** out) {
    return Make(services_.locator, inner, std::move(name), flags_, changes_, out);
  }

  // --- IStorage ----------------------------------------------------------

  result_t CreateNode(const char* name, IStorage** child) override {
    if (child == nullptr) return yra::kInvalidArgument;
    // Strings and lists may throw when memory runs out. The exception is turned into a result code
    // here so that it does not cross the interface.
    try {
      // Has to come first: while this node carries the marker, Classify treats every child as a
      // node, so its value children would not be listed as values.
      result_t r = RemoveMarker();
      if (yra::Failed(r)) return r;
      // A numeric name such as "0007" is not stored; the inner child is called "item" and its
      // number follows from its place among the items. Null is passed on unchanged.
      const char* innerName = (name != nullptr && !BeginsWithLetter(name)) ? "item" : name;
      IStorage* created = nullptr;
      r = inner_->CreateNode(innerName, &created);
      if (yra::Failed(r)) return r;
      // A fresh child has no nodes and no values, which Classify would take for a value. The named
      // value "empty" makes it count as a node until it gets children of its own. A failure to
      // write it does not fail the call.
      if (!(flags_ & kValuesFreeNoEmptyMarker)) {
        StorageValue one;
        one.Set<StorageValue::kInt32>(1);
        (void)created->SetValue("empty", &one, nullptr);
      }
      // Without the marker the new child is a value child, so both lists
      // change; they are dropped once the child is complete.
      Changed();
      r = MakeChild(created, name ? name : "", child);
      // The new adapter took its own reference in its constructor, so the one returned by the
      // inner CreateNode is given back whether or not MakeChild succeeded.
      created->Release();
      return r;
    } catch (...) {
      return yra::ResultFromCurrentException();
    }
  }

  result_t RemoveNode(const char* name) override {
    try {
      // The removed child may be a value child: both lists are dropped,
      // after the removal, which is when they stop mirroring the node.
      if (BeginsWithLetter(name)) {
        const result_t removed = inner_->RemoveNode(name);
        Changed();
        return removed;
      }
      const int n = NumberOf(name);
      EntryList holder;
      result_t r = Scan(Kind::kNode, &holder, true);
      if (yra::Failed(r)) return r;
      int seen = 0;
      for (const Entry& e : holder.entries) {
        if (!IsItemName(e.name)) continue;
        if (seen++ == n) {
          const result_t removed = inner_->RemoveNode(e.name.c_str());
          Changed();
          return removed;
        }
      }
      return yra::kPlatformPathNotFound;
    } catch (...) {
      return yra::ResultFromCurrentException();
    }
  }

  result_t GetNode(std::uint32_t index, IStorage** child) override {
    if (child == nullptr) return yra::kInvalidArgument;
    try {
      EntryList temp;
      const EntryList* list = nullptr;
      bool cached = false;
      result_t r = ListOf(Kind::kNode, &temp, &list, &cached);
      if (yra::Failed(r)) return r;
      // Past the end, the result code depends on the path: path-not-found from a cached list,
      // file-not-found from a fresh scan. Code that walks the children until it fails has to
      // accept both.
      if (index >= list->entries.size()) return cached ? yra::kPlatformPathNotFound : yra::kPlatformFileNotFound;
      const Entry& e = list->entries[index];
      // The new adapter adds a reference to the inner child, so it stays alive when `temp`
      // releases its entries on return.
      return MakeChild(e.child, e.name, child);
    } catch (...) {
      return yra::ResultFromCurrentException();
    }
  }

  result_t GetNode(const char* name, IStorage** child) override {
    if (child == nullptr) return yra::kInvalidArgument;
    try {
      std::uint32_t count = 0;
      result_t r = inner_->GetNodesCount(&count);
      if (yra::Failed(r)) return r;
      if (count >= kCacheThreshold) {
        if (!Built(nodeCache_) && yra::Failed(r = BuildCache(Kind::kNode))) return r;
        const std::string key = name ? name : "";
        const Entry* hit = nodeCache_.list.Find(key);
        // Without the marker, a node that was created but not yet filled is classified as a value,
        // so it would be missed if only the node list were searched.
        if (hit == nullptr && (flags_ & kValuesFreeNoEmptyMarker)) {
          if (!Built(valueCache_) && yra::Failed(r = BuildCache(Kind::kValue))) return r;
          hit = valueCache_.list.Find(key);
        }
        if (hit == nullptr) return yra::kPlatformPathNotFound;
        // The empty name makes the child's GetName ask the inner node instead of returning a
        // stored name.
        return MakeChild(hit->child, std::string(), child);
      }
      if (BeginsWithLetter(name)) {
        IStorage* found = nullptr;
        r = inner_->GetNode(name, &found);
        if (yra::Failed(r)) return r;
        r = MakeChild(found, std::string(), child);
        found->Release();
        return r;
      }
      const int n = NumberOf(name);
      EntryList holder;
      r = Scan(Kind::kNode, &holder, true);
      if (yra::Failed(r)) return r;
      int seen = 0;
      // Counts only items that are nodes. With inner children "item" (value), "item" (node),
      // "item" (node), the name "0001" skips the value and gives the third child, the same one
      // that the scanned list presents as "0001".
      for (const Entry& e : holder.entries) {
        if (!IsItemName(e.name)) continue;
        if (seen++ == n) return MakeChild(e.child, FourDigits(static_cast<std::uint32_t>(n)), child);
      }
      return yra::kPlatformPathNotFound;
    } catch (...) {
      return yra::ResultFromCurrentException();
    }
  }

  result_t GetName(char* buffer, std::uint32_t* size) override {
    try {
      if (!name_.empty()) return TruncatingCopy(name_, buffer, size);
      return inner_->GetName(buffer, size);
    } catch (...) {
      return yra::ResultFromCurrentException();
    }
  }

  result_t GetNodesCount(std::uint32_t* count) override {
    if (count == nullptr) return yra::kInvalidArgument;
    try {
      EntryList temp;
      const EntryList* list = nullptr;
      bool cached = false;
      const result_t r = ListOf(Kind::kNode, &temp, &list, &cached);
      if (yra::Failed(r)) return r;
      *count = static_cast<std::uint32_t>(list->entries.size());
      return yra::kOk;
    } catch (...) {
      return yra::ResultFromCurrentException();
    }
  }

  result_t GetNodeName(std::uint32_t index, char* buffer, std::uint32_t* size) override {
    try {
      EntryList temp;
      const EntryList* list = nullptr;
      bool cached = false;
      const result_t r = ListOf(Kind::kNode, &temp, &list, &cached);
      if (yra::Failed(r)) return r;
      if (index >= list->entries.size()) return cached ? yra::kPlatformPathNotFound : yra::kPlatformFileNotFound;
      return TruncatingCopy(list->entries[index].name, buffer, size);
    } catch (...) {
      return yra::ResultFromCurrentException();
    }
  }

  result_t GetValuesCount(std::uint32_t* count) override {
    if (count == nullptr) return yra::kInvalidArgument;
    try {
      bool uid = false;
      result_t r = HasUniqueId(&uid);
      if (yra::Failed(r)) return r;
      EntryList temp;
      const EntryList* list = nullptr;
      bool cached = false;
      r = ListOf(Kind::kValue, &temp, &list, &cached);
      if (yra::Failed(r)) return r;
      *count = static_cast<std::uint32_t>(list->entries.size()) + (uid ? 1 : 0);
      return yra::kOk;
    } catch (...) {
      return yra::ResultFromCurrentException();
    }
  }

  result_t GetValueName(std::uint32_t index, char* buffer, std::uint32_t* size) override {
    try {
      // `entry` may point into `temp`, so `temp` has to live until the name has been copied out.
      EntryList temp;
      const Entry* entry = nullptr;
      const result_t r = ValueEntryAt(index, &temp, &entry);
      if (yra::Failed(r)) return r;
      if (entry == nullptr) return inner_->GetValueName(0, buffer, size);
      return TruncatingCopy(entry->name, buffer, size);
    } catch (...) {
      return yra::ResultFromCurrentException();
    }
  }

  result_t SetValue(const char* name, const StorageValue* value, yra::ValueTextConverter* converter) override {
    try {
      result_t r = RemoveMarker();
      if (yra::Failed(r)) return r;
      // Stored directly on the inner node, so no child is created and the lists stay as they are.
      if (name != nullptr && std::strcmp(name, "unique_id") == 0) return inner_->SetValue(name, value, converter);
      // A value that exists is replaced in its own child; a new one gets a
      // new child (inner storages may keep several children of one name).
      // An empty name names no value, so it always makes a new "item" child;
      // a null name is the inner node's to take or refuse as a node name.
      IStorage* child = nullptr;
      r = (name != nullptr && name[0] != 0) ? FindValueChild(name, &child) : yra::kPlatformFileNotFound;
      bool created = false;
      if (yra::Failed(r)) {
        const char* innerName = (name != nullptr && !BeginsWithLetter(name)) ? "item" : name;
        r = inner_->CreateNode(innerName, &child);
        if (yra::Failed(r)) return r;
        created = true;
      }
      // The child's name is the value's name, and the data goes under the empty name. That keeps
      // the child free of named values, which Classify requires of a value. Replacing the data
      // alters no list, since lists hold child pointers and not contents.
      r = child->SetValue("", value, converter);
      child->Release();
      // The lists mirror the children as they are now, the new one included.
      if (created) Changed();
      return r;
    } catch (...) {
      return yra::ResultFromCurrentException();
    }
  }

  result_t GetValueAt(std::uint32_t index, StorageValue* value, yra::ValueTextConverter* converter) override {
    try {
      EntryList temp;
      const Entry* entry = nullptr;
      const result_t r = ValueEntryAt(index, &temp, &entry);
      if (yra::Failed(r)) return r;
      if (entry == nullptr) return inner_->GetValue("unique_id", value, converter);
      return entry->child->GetValue("", value, converter);
    } catch (...) {
      return yra::ResultFromCurrentException();
    }
  }

  result_t GetValue(const char* name, StorageValue* value, yra::ValueTextConverter* converter) override {
    try {
      // These names are answered by the inner node itself. "empty" is not among them, so asking
      // for it looks for a child of that name and does not reveal the marker.
      if (name == nullptr || std::strcmp(name, "unique_id") == 0 || name[0] == 0) {
        return inner_->GetValue(name, value, converter);
      }
      IStorage* child = nullptr;
      result_t r = FindValueChild(name, &child);
      if (yra::Failed(r)) return r;
      r = child->GetValue("", value, converter);
      child->Release();
      return r;
    } catch (...) {
      return yra::ResultFromCurrentException();
    }
  }

  result_t Flush() override { return inner_->Flush(); }

  // --- IStorageFlags -------------------------------------------------------

  result_t GetFlags(std::uint32_t* flags) override {
    if (flags == nullptr) return yra::kInvalidArgument;
    *flags = flags_;
    return yra::kOk;
  }
  result_t SetFlags(std::uint32_t flags) override {
    // Affects this adapter and children made from it later; children already handed out keep the
    // flags they were made with. The lists do not depend on the flags, so the caches can stay.
    flags_ = flags;
    return yra::kOk;
  }

  // --- INodePosition -------------------------------------------------------

  result_t GetPosition(std::uint32_t* row, std::uint32_t* column) override {
    yra::INodePosition* position = PositionOf(inner_);
    if (position == nullptr) return yra::kNotImplemented;
    const result_t r = position->GetPosition(row, column);
    position->Release();
    return r;
  }
  result_t GetValuePosition(const char* name, std::uint32_t* row, std::uint32_t* column) override {
    try {
      if (name != nullptr && std::strcmp(name, "unique_id") == 0) {
        yra::INodePosition* position = PositionOf(inner_);
        if (position == nullptr) return yra::kNotImplemented;
        const result_t r = position->GetValuePosition(name, row, column);
        position->Release();
        return r;
      }
      IStorage* child = nullptr;
      result_t r = FindValueChild(name, &child);
      if (yra::Failed(r)) return r;
      // The inner node must support positions as well as the child, in line with FindInterface.
      // The value's position is that of the child node that holds it.
      yra::INodePosition* innerPosition = PositionOf(inner_);
      yra::INodePosition* position = innerPosition ? PositionOf(child) : nullptr;
      if (innerPosition) innerPosition->Release();
      if (position == nullptr) {
        child->Release();
        return yra::kNotImplemented;
      }
      r = position->GetPosition(row, column);
      position->Release();
      child->Release();
      return r;
    } catch (...) {
      return yra::ResultFromCurrentException();
    }
  }

 private:
  // Usable only while `built` is set and `seen` equals the family's count; Built checks both.
  struct Cache {
    EntryList list;
    bool built = false;
    std::uint64_t seen = 0;  // the family's count of changes when built
  };

  // Returns a reference that the caller must release, or null when the node has no positions.
  static yra::INodePosition* PositionOf(IStorage* node) {
    void* out = nullptr;
    if (yra::Failed(node->QueryInterface(yra::kIidNodePosition, &out))) return nullptr;
    return static_cast<yra::INodePosition*>(out);
  }

  void DropCaches() {
    for (Cache* cache : {&nodeCache_, &valueCache_}) {
      cache->list.Clear();
      cache->built = false;
    }
  }
  // After a change of the inner node's children or marker: both lists here
  // go (the change may move a child from one list to the other), and those
  // of every other adapter of the family stop counting as built, since the
  // changed node may be one of their children and be classified anew.
  void Changed() {
    // If a parent's list was built at count 4 and a child then gains a node, the count becomes 5
    // and the parent rebuilds at its next cached lookup. Only this adapter's lists are released at
    // once; the others keep their child references until they rebuild or are destroyed.
    changes_->fetch_add(1, std::memory_order_relaxed);
    DropCaches();
  }
  bool Built(const Cache& cache) const {
    // The count is only compared for equality, so relaxed order is enough for it, but it puts no
    // order on access to the lists. Changes made directly to the inner storage do not move the
    // count.
    return cache.built && cache.seen == changes_->load(std::memory_order_relaxed);
  }

  // Without the marker the children are classified anew, so the lists go.
  result_t RemoveMarker() {
    StorageValue probe;
    // Any failure to read the marker is taken as its absence, so a node without one costs a single
    // read and keeps its caches.
    if (yra::Failed(inner_->GetValue("empty", &probe, nullptr))) return yra::kOk;
    StorageValue none;
    const result_t r = inner_->SetValue("empty", &none, nullptr);
    Changed();
    return r;
  }

  result_t HasUniqueId(bool* uid) {
    std::uint32_t values = 0;
    result_t r = inner_->GetValuesCount(&values);
    if (yra::Failed(r)) return r;
    *uid = false;
    // A node without values is spared the lookup by name. Any failure of that lookup counts as
    // having no "unique_id".
    if (values > 0) {
      StorageValue probe;
      *uid = yra::Succeeded(inner_->GetValue("unique_id", &probe, nullptr));
    }
    return yra::kOk;
  }

  // A value child has no child nodes and no named values (at most its unnamed
  // value), and the inner node carries no "empty" marker.
  result_t Classify(IStorage* child, bool parentMarked, Kind* kind) {
    std::uint32_t values = 0;
    std::uint32_t nodes = 0;
    result_t r = child->GetValuesCount(&values);
    if (yra::Failed(r)) return r;
    r = child->GetNodesCount(&nodes);
    if (yra::Failed(r)) return r;
    bool named = false;
    for (std::uint32_t i = 0; i < values && !named; ++i) {
      std::uint32_t size = 0;
      r = child->GetValueName(i, nullptr, &size);
      if (yra::Failed(r)) return r;
      // The size includes the terminator, so an empty name reports 1 and anything larger is a real
      // name. A child with no nodes and one value of size 1 is a value, provided the parent is not
      // marked.
      named = size > 1;
    }
    *kind = (nodes == 0 && !named && !parentMarked) ? Kind::kValue : Kind::kNode;
    return yra::kOk;
  }

  // Every child of the wanted kind in the inner node's order, under its
  // presented name (or, with `innerNames`, its own name).
  result_t Scan(Kind wanted, EntryList* out, bool innerNames) {
    out->Clear();
    std::uint32_t count = 0;
    result_t r = inner_->GetNodesCount(&count);
    if (yra::Failed(r)) return r;
    StorageValue probe;
    // Read once for the whole scan, since the marker belongs to the parent and decides the same
    // way for each child: when present, a scan for values finds nothing.
    const bool marked = yra::Succeeded(inner_->GetValue("empty", &probe, nullptr));
    std::uint32_t items = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
      IStorage* child = nullptr;
      r = inner_->GetNode(k, &child);
      if (yra::Failed(r)) return r;
      Kind kind = Kind::kNode;
      r = Classify(child, marked, &kind);
      std::string name;
      if (yra::Succeeded(r) && kind == wanted) r = NameOf(child, &name);
      // A child that is not kept must be released here; a kept one passes its reference to the
      // list. On failure the entries gathered so far stay in `out`, which releases them when
      // cleared or destroyed.
      if (yra::Failed(r) || kind != wanted) {
        child->Release();
        if (yra::Failed(r)) return r;
        continue;
      }
      // Only children of the wanted kind get this far, so each kind is numbered from 0. Inner
      // children "item" (value), "item" (node), "item" (value) give the values "0000" and "0001"
      // and the node "0000".
      if (!innerNames && IsItemName(name)) name = FourDigits(items++);
      out->entries.push_back(Entry{std::move(name), child});
    }
    return yra::kOk;
  }

  result_t BuildCache(Kind kind) {
    Cache& cache = kind == Kind::kNode ? nodeCache_ : valueCache_;
    const result_t r = Scan(kind, &cache.list, false);
    if (yra::Failed(r)) {
      cache.list.Clear();
      return r;
    }
    cache.list.Sort();
    cache.built = true;
    // Ties the list to the present count. Until this is set, Built stays false for a list that was
    // out of date.
    cache.seen = changes_->load(std::memory_order_relaxed);
    return yra::kOk;
  }

  // The list of one kind: the cache with 32 or more inner children, else a
  // list made now in `temp`.
  result_t ListOf(Kind kind, EntryList* temp, const EntryList** list, bool* cached) {
    std::uint32_t count = 0;
    result_t r = inner_->GetNodesCount(&count);
    if (yra::Failed(r)) return r;
    Cache& cache = kind == Kind::kNode ? nodeCache_ : valueCache_;
    if (count >= kCacheThreshold) {
      if (!Built(cache) && yra::Failed(r = BuildCache(kind))) return r;
      *list = &cache.list;
      *cached = true;
      return yra::kOk;
    }
    r = Scan(kind, temp, false);
    if (yra::Failed(r)) return r;
    *list = temp;
    *cached = false;
    return yra::kOk;
  }

  // The value at `index` of those presented, which begin with the inner
  // node's "unique_id" when it has one: a null `entry` stands for that one.
  result_t ValueEntryAt(std::uint32_t index, EntryList* temp, const Entry** entry) {
    *entry = nullptr;
    bool uid = false;
    result_t r = HasUniqueId(&uid);
    if (yra::Failed(r)) return r;
    if (uid) {
      if (index == 0) return yra::kOk;
      // Shifts past "unique_id" to the value children: with it present, index 3 means entry 2 of
      // the list; without it, entry 3.
      --index;
    }
    const EntryList* list = nullptr;
    bool cached = false;
    r = ListOf(Kind::kValue, temp, &list, &cached);
    if (yra::Failed(r)) return r;
    if (index >= list->entries.size()) return yra::kPlatformFileNotFound;
    *entry = &list->entries[index];
    return yra::kOk;
  }

  result_t FindValueChild(const char* name, IStorage** child) {
    std::uint32_t count = 0;
    result_t r = inner_->GetNodesCount(&count);
    if (yra::Failed(r)) return r;
    if (count >= kCacheThreshold && !Built(valueCache_) && yra::Failed(r = BuildCache(Kind::kValue))) return r;
    if (Built(valueCache_)) {
      const Entry* hit = valueCache_.list.Find(name ? name : "");
      if (hit == nullptr) return yra::kPlatformFileNotFound;
      // The caller releases the child it receives. The inner GetNode calls below return a
      // reference of their own, but here the list keeps its one, so another has to be added.
      hit->child->AddRef();
      *child = hit->child;
      return yra::kOk;
    }
    if (BeginsWithLetter(name)) {
      r = inner_->GetNode(name, child);
      // A value that is not there is a missing value, not a missing node.
      return r == yra::kPlatformPathNotFound ? yra::kPlatformFileNotFound : r;
    }
    const int n = NumberOf(name);
    int seen = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
      char text[80];
      std::uint32_t size = sizeof(text);
      r = inner_->GetNodeName(k, text, &size);
      if (yra::Failed(r)) return r;
      // The reported size is capped at 79, so the string never reads beyond `text` whatever length
      // comes back.
      if (std::string(text, std::min<std::uint32_t>(size, sizeof(text) - 1)) != "item") continue;
      if (seen++ == n) return inner_->GetNode(k, child);
    }
    return yra::kPlatformFileNotFound;
  }

  yra::LocatorServices services_;
  IStorage* inner_;
  // When empty, GetName passes the question on to the inner node.
  std::string name_;
  // Shared by the whole family, so the count lives as long as any adapter that uses it.
  std::shared_ptr<Changes> changes_;
  Cache nodeCache_;
  Cache valueCache_;
  std::uint32_t flags_;
};

class AdapterFactoryImpl : public IValuesFreeAdapterFactory {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;

  explicit AdapterFactoryImpl(yra::IServiceLocator* locator) : services_(locator) {}

  result_t Create(IStorage* inner, IStorage** out) override {
    if (inner == nullptr || out == nullptr) return yra::kInvalidArgument;
    try {
      // Flags of 0 mean new nodes get the "empty" marker. The null count starts a new family, so
      // two adapters created here over the same inner node do not notice each other's changes.
      return AdapterImpl::Make(services_.locator, inner, std::string(), 0, nullptr, out);
    } catch (...) {
      return yra::ResultFromCurrentException();
    }
  }
  void* FindInterface(yra::iid_t iid) noexcept {
    if (iid == 0 || iid == kIidValuesFreeAdapterFactory) return static_cast<IValuesFreeAdapterFactory*>(this);
    return nullptr;
  }

 private:
  yra::LocatorServices services_;
};

}  // namespace

// Declared noexcept, so an exception that escaped from the call below would end the process
// instead of reaching the caller.
result_t CreateValuesFreeAdapterFactory(yra::IServiceLocator* locator, yra::iid_t iid, void** out) noexcept {
  return CreateQueried<AdapterFactoryImpl, yra::LocatorObjectFactory>(locator, iid, out, locator);
}

}  // namespace storage
