// The XML storage over a TinyXML document, its factory and the parser service.
#include <storage/xml_storage.h>

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <tinyxml.h>

#include <platform/file.h>
#include <storage/xml_value_text.h>
#include <yra/allocate.h>
#include <yra/exception.h>
#include <yra/exception_catch.h>
#include <yra/object_root.h>
#include <yra/ref_ptr.h>
#include <yra/text.h>

namespace storage {

namespace {

// The source named by the failures this file raises.
constexpr char kSourceName[] = "xml_storage";

// Size of the stack buffer a converter is offered first. Longer text costs a second call with an
// allocated buffer, see ConvertedText.
constexpr std::uint32_t kConverterBuffer = 255;

// The kind of error by TinyXML's error number.
std::uint32_t ErrorKind(int id) {
  static const std::uint32_t kKinds[] = {0, 1, 1, 1, 3, 4, 5, 6, 7, 8, 1, 9, 2, 11, 1, 10, 1};
  // The table covers ids 0 to 16; an id outside it, such as -1 or 17, gets kind 1 instead of a
  // read beyond the array.
  if (id < 0 || static_cast<std::size_t>(id) >= sizeof(kKinds) / sizeof(kKinds[0])) return 1;
  return kKinds[id];
}

// Adds to what target already holds. A caller that wants only the new text has to clear the target
// first, as ParseInto does.
void AppendUtf8(yra::string16_t& target, std::string_view text) {
  const yra::string16_t wide = yra::text::Utf8ToWideLenient(text);
  target.append(wide);
}

// Children passed by one name lookup before the handle keeps an index of
// first children by name.
constexpr std::uint32_t kNameIndexThreshold = 64;

// An element's or attribute's name through the size protocol; a buffer of
// size 0 is answered without touching it.
yra::result_t CopyXmlName(const std::string& name, char* buffer, std::uint32_t* size) {
  if (buffer != nullptr && *size == 0) return yra::kOk;
  return yra::CopyNodeName(name.data(), static_cast<std::uint32_t>(name.size()), buffer, size);
}

// Text holding "]]>" is refused because that sequence would end the CDATA section early; it is
// written as ordinary escaped text. So `a<b` gives true, while `abc` and `a<b]]>` give false.
bool NeedsCdata(const std::string& text) {
  if (text.find("]]>") != std::string::npos) return false;
  return text.find_first_of("\"'&<>\r\n") != std::string::npos;
}

// One handle on one element. The root handle owns the document and holds what all handles share:
// the output target, the changed flag, the layout counter and the list of child handles. A child
// handle has a plain pointer to its element and a reference to the root, so the document lives as
// long as any handle on it.
class XmlStorage : public yra::IStorage, public yra::INodePosition, public IXmlStorageFlags {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;

  XmlStorage(yra::IAllocator* allocator, yra::IServiceLocator* locator) : allocator_(allocator), locator_(locator) {}
  XmlStorage(const XmlStorage&) = delete;
  XmlStorage& operator=(const XmlStorage&) = delete;
  // A child takes itself off the root's list here, while rootRef_ still keeps the root alive;
  // members are released only after this body. A root handle with unsaved changes writes them now,
  // and the result is dropped because a destructor has nobody to report it to.
  ~XmlStorage() {
    if (root_ != nullptr) root_->ForgetHandle(this);
    if (document_ && !readOnly_ && changed_ && HasTarget()) (void)FlushRoot();
  }

  // The casts matter: each interface is a separate base with its own address inside the object.
  // The generic object id goes through the IStorage base, so asking for it twice gives the same
  // pointer.
  void* FindInterface(yra::iid_t iid) noexcept {
    if (iid == yra::kIidObject || iid == yra::IStorage::kIid) return static_cast<yra::IStorage*>(this);
    if (iid == yra::INodePosition::kIid) return static_cast<yra::INodePosition*>(this);
    if (iid == IXmlStorageFlags::kIid) return static_cast<IXmlStorageFlags*>(this);
    return nullptr;
  }

  // --- set-up by the open operations (root handles) ---
  void AdoptDocument(std::unique_ptr<TiXmlDocument> document, TiXmlElement* root, bool readOnly) {
    document_ = std::move(document);
    element_ = root;
    readOnly_ = readOnly;
  }
  // The flag is set on the root, whichever handle made the change, because saving looks only at
  // the root's flag.
  void SetChanged() { Root()->changed_ = true; }
  // Only the pointer is kept. The caller's string has to outlive the root handle, whose destructor
  // may still write into it.
  void SetWideTarget(yra::string16_t* target) { wideTarget_ = target; }
  void SetIoTarget(yra::IIO* io) { ioTarget_ = yra::ref_ptr<yra::IIO>(io); }
  void SetPathTarget(const yra::string16_t& path) {
    pathTarget_ = path;
    hasPath_ = true;
  }
  // The open operations fail without writing anything.
  void Abandon() { changed_ = false; }

  // --- IStorage ---
  yra::result_t CreateNode(const char* name, yra::IStorage** child) override;
  yra::result_t RemoveNode(const char* name) override;
  yra::result_t GetNode(std::uint32_t index, yra::IStorage** child) override;
  yra::result_t GetNode(const char* name, yra::IStorage** child) override;
  yra::result_t GetName(char* buffer, std::uint32_t* size) override;
  yra::result_t GetNodesCount(std::uint32_t* count) override;
  yra::result_t GetNodeName(std::uint32_t index, char* buffer, std::uint32_t* size) override;
  yra::result_t GetValuesCount(std::uint32_t* count) override;
  yra::result_t GetValueName(std::uint32_t index, char* buffer, std::uint32_t* size) override;
  yra::result_t SetValue(const char* name, const yra::StorageValue* value,
                         yra::ValueTextConverter* converter) override;
  yra::result_t GetValueAt(std::uint32_t index, yra::StorageValue* value,
                           yra::ValueTextConverter* converter) override;
  yra::result_t GetValue(const char* name, yra::StorageValue* value, yra::ValueTextConverter* converter) override;
  // Flushing a handle on any element writes the whole document, since only the root knows the
  // target.
  yra::result_t Flush() override { return Root()->FlushRoot(); }

  // --- INodePosition ---
  yra::result_t GetPosition(std::uint32_t* row, std::uint32_t* column) override;
  yra::result_t GetValuePosition(const char* name, std::uint32_t* row, std::uint32_t* column) override;

  // --- IXmlStorageFlags ---
  yra::result_t GetFlags(std::uint32_t* flags) override {
    if (flags == nullptr) return yra::kInvalidArgument;
    *flags = flags_;
    return yra::kOk;
  }
  // Flags belong to this handle alone. A child handle copies them when it is made, so a later
  // change here does not reach children already handed out.
  yra::result_t SetFlags(std::uint32_t flags) override {
    flags_ = flags;
    return yra::kOk;
  }

 private:
  // A root handle has a null root_ and answers with itself; a child handle points straight at the
  // root, however deep its element is.
  XmlStorage* Root() noexcept { return root_ != nullptr ? root_ : this; }
  // Child handles of the document, so that the removal of an element can
  // detach every handle on it or below it before the element is freed.
  void ForgetHandle(XmlStorage* handle) noexcept;
  void DetachHandlesUnder(const TiXmlElement* removed) noexcept;
  bool HasTarget() const noexcept { return wideTarget_ != nullptr || ioTarget_ || hasPath_; }
  yra::result_t FlushRoot() noexcept;
  yra::result_t NewChild(TiXmlElement* element, bool readOnly, yra::IStorage** out) noexcept;
  yra::result_t ReadText(const char* text, yra::StorageValue* value, yra::ValueTextConverter* converter) noexcept;
  yra::result_t ConvertedText(const yra::StorageValue* value, yra::ValueTextConverter* converter,
                              std::string* text) noexcept;
  // Walks by index and lookups by name continue from what this handle found
  // last, so reading every child or value of an element costs as much as
  // the element is long, not its square (documents come from outside). What
  // a handle remembers holds while the document's layout stays the same.
  void LayoutChanged() noexcept { ++Root()->layout_; }
  TiXmlElement* ChildElementAt(std::uint32_t index) noexcept;
  TiXmlAttribute* AttributeAt(std::uint32_t index) noexcept;
  TiXmlElement* FirstChildNamed(const std::string& xmlName);

  // No layout the root can reach: what is stamped with it was never found.
  static constexpr std::uint64_t kNoLayout = ~std::uint64_t{0};
  // The last child or attribute found by index, valid for one layout.
  template <class Node>
  struct WalkCursor {
    Node* at = nullptr;
    std::uint32_t index = 0;
    std::uint64_t layout = kNoLayout;
  };
  // A count of children or attributes, valid for one layout.
  struct LayoutCount {
    std::uint32_t count = 0;
    std::uint64_t layout = kNoLayout;
  };
  template <class Node, class Next>
  static Node* WalkTo(WalkCursor<Node>& cursor, Node* first, std::uint32_t index, std::uint64_t layout,
                      Next next) noexcept;
  template <class Node, class Next>
  static std::uint32_t Count(LayoutCount& cached, Node* first, std::uint64_t layout, Next next) noexcept;

  yra::ref_ptr<yra::IAllocator> allocator_;
  yra::ref_ptr<yra::IServiceLocator> locator_;
  // Set in the root handle only. Child handles leave it null, which also keeps their destructor
  // from writing.
  std::unique_ptr<TiXmlDocument> document_;
  // Null once the element was removed: the handle then reads as missing.
  TiXmlElement* element_ = nullptr;
  // Plain pointers, not references: a listed handle may be released at any time and then removes
  // itself through ForgetHandle.
  std::vector<XmlStorage*> handles_;  // root handle only
  std::size_t handleIndex_ = 0;       // this child handle's place in handles_
  // Keeps the root, and with it the document that owns element_, alive while this child handle
  // exists.
  yra::ref_ptr<yra::IStorage> rootRef_;
  XmlStorage* root_ = nullptr;
  // Stays true until a document is adopted, so a handle whose opening failed is never writable.
  bool readOnly_ = true;
  yra::string16_t* wideTarget_ = nullptr;
  yra::ref_ptr<yra::IIO> ioTarget_;
  yra::string16_t pathTarget_;
  // Tells whether a path was set at all, which an empty pathTarget_ could not show.
  bool hasPath_ = false;
  std::uint32_t flags_ = 0;
  // Meaningful on the root handle; cleared after a complete write and by Abandon.
  bool changed_ = false;
  // Root handle: counts additions and removals of elements and attributes.
  std::uint64_t layout_ = 0;
  // These memories are per handle and hold pointers into the document. They are used only while
  // their stamp equals the root's layout_, so a change made through another handle invalidates
  // them too.
  WalkCursor<TiXmlElement> childAt_;
  WalkCursor<TiXmlAttribute> attributeAt_;
  LayoutCount nodesCount_;
  LayoutCount valuesCount_;
  // Maps a name to the first child carrying it. The keys are copies, but the values point into the
  // document, so the map must not be used once nameIndexLayout_ differs from the root's layout.
  std::unordered_map<std::string, TiXmlElement*> firstByName_;
  std::uint64_t nameIndexLayout_ = kNoLayout;
};

// Starts from the remembered node when its layout is current and the wanted index is not before
// it, otherwise from the first node. After index 5 was found, asking for 6 takes one step, while
// asking for 2 walks from the start again.
template <class Node, class Next>
Node* XmlStorage::WalkTo(WalkCursor<Node>& cursor, Node* first, std::uint32_t index, std::uint64_t layout,
                         Next next) noexcept {
  Node* n = first;
  std::uint32_t i = 0;
  if (cursor.at != nullptr && cursor.layout == layout && index >= cursor.index) {
    n = cursor.at;
    i = cursor.index;
  }
  for (; n != nullptr && i < index; n = next(n)) ++i;
  // The cursor moves only when a node was found. Asking past the end returns null and leaves the
  // earlier position usable.
  if (n != nullptr) cursor = {n, i, layout};
  return n;
}

// Counts the list once per layout and then answers from the cache, so a loop that asks for the
// count on each pass does not walk the list each time.
template <class Node, class Next>
std::uint32_t XmlStorage::Count(LayoutCount& cached, Node* first, std::uint64_t layout, Next next) noexcept {
  if (cached.layout != layout) {
    std::uint32_t n = 0;
    for (Node* e = first; e != nullptr; e = next(e)) ++n;
    cached = {n, layout};
  }
  return cached.count;
}

// element_ must not be null here; the public methods test that before calling. Text and comment
// nodes are stepped over, so the index counts elements only.
TiXmlElement* XmlStorage::ChildElementAt(std::uint32_t index) noexcept {
  return WalkTo(childAt_, element_->FirstChildElement(), index, Root()->layout_,
                [](TiXmlElement* e) { return e->NextSiblingElement(); });
}

TiXmlAttribute* XmlStorage::AttributeAt(std::uint32_t index) noexcept {
  return WalkTo(attributeAt_, element_->FirstAttribute(), index, Root()->layout_,
                [](TiXmlAttribute* a) { return a->Next(); });
}

// Uses the name index when it fits the current layout and otherwise searches the children in
// order. Null means no child has the name. Building the index may throw, so callers run this
// inside a try block.
TiXmlElement* XmlStorage::FirstChildNamed(const std::string& xmlName) {
  const std::uint64_t layout = Root()->layout_;
  if (nameIndexLayout_ == layout) {
    const auto it = firstByName_.find(xmlName);
    return it == firstByName_.end() ? nullptr : it->second;
  }
  std::uint32_t passed = 0;
  TiXmlElement* e = element_->FirstChildElement();
  for (; e != nullptr && e->ValueStr() != xmlName; e = e->NextSiblingElement()) ++passed;
  // A search that passed 64 children or more builds the index for later lookups. A match on the
  // 64th child passes 63 and builds nothing; a match on the 65th does, and so does a miss among 64
  // children.
  if (passed >= kNameIndexThreshold) {
    firstByName_.clear();
    // The stamp is cleared before filling and set again only after the last child. If an insertion
    // throws halfway, the partial map is not taken for a complete one.
    nameIndexLayout_ = kNoLayout;
    // emplace keeps an entry that is already there, so with duplicate names the first child in
    // document order wins, just as in the search above.
    for (TiXmlElement* c = element_->FirstChildElement(); c != nullptr; c = c->NextSiblingElement())
      firstByName_.emplace(c->ValueStr(), c);
    nameIndexLayout_ = layout;
  }
  return e;
}

using XmlStorageObject = yra::Object<XmlStorage, yra::SimpleObjectFactory>;

// Makes a child handle for an element of this document and enters it in the root's list. *out is
// written only on success and receives the reference the new handle was created with.
yra::result_t XmlStorage::NewChild(TiXmlElement* element, bool readOnly, yra::IStorage** out) noexcept {
  XmlStorageObject* child = nullptr;
  const yra::result_t r = yra::SimpleObjectFactory::Create<XmlStorage>(locator_.get(), &child, allocator_.get(),
                                                                       locator_.get());
  if (yra::Failed(r)) return r;
  XmlStorage* root = Root();
  try {
    // The list's size before the insertion is the place the child is about to take.
    child->handleIndex_ = root->handles_.size();
    root->handles_.push_back(child);
  } catch (...) {
    // root_ is still null at this point, so the child's destructor does not try to leave a list it
    // never entered, and without a document it writes nothing.
    child->Release();
    return yra::kOutOfMemory;
  }
  child->root_ = root;
  // The link goes to the root rather than to this handle, so the caller may release a parent
  // handle and keep using the child.
  child->rootRef_ = yra::ref_ptr<yra::IStorage>(static_cast<yra::IStorage*>(root));
  child->element_ = element;
  child->readOnly_ = readOnly;
  child->flags_ = flags_;
  *out = static_cast<yra::IStorage*>(child);
  return yra::kOk;
}

void XmlStorage::ForgetHandle(XmlStorage* handle) noexcept {
  // Each handle knows its place, so releasing many handles stays linear.
  const std::size_t i = handle->handleIndex_;
  // A handle that is not at its recorded place is ignored, so no other entry is dropped by
  // mistake.
  if (i >= handles_.size() || handles_[i] != handle) return;
  handles_[i] = handles_.back();
  // The last entry fills the gap and must learn its new place, or its own removal would miss. With
  // A, B, C listed, forgetting A gives C, B, and C's index goes from 2 to 0.
  handles_[i]->handleIndex_ = i;
  handles_.pop_back();
}

// Climbs from each handle's element towards the document and clears the handle if it meets the
// removed element. This has to run before the element is freed, because the climb reads parent
// pointers inside the doomed subtree. Cleared handles stay listed until they are released.
void XmlStorage::DetachHandlesUnder(const TiXmlElement* removed) noexcept {
  for (XmlStorage* handle : handles_) {
    for (const TiXmlNode* n = handle->element_; n != nullptr; n = n->Parent()) {
      if (n == removed) {
        handle->element_ = nullptr;
        break;
      }
    }
  }
}

// Adds a new last child each time, even when a child of that name exists. Lookups by name still
// find the earlier one, so the new element is then reached through the returned handle or by
// index.
yra::result_t XmlStorage::CreateNode(const char* name, yra::IStorage** child) {
  if (element_ == nullptr) return yra::kPlatformPathNotFound;
  try {
    if (child == nullptr) return yra::kInvalidArgument;
    if (readOnly_) return yra::kUnspecifiedError;
    if (name == nullptr || *name == '\0') return yra::kUnknownException;
    std::string xmlName;
    yra::result_t r = ToXmlName(name, &xmlName);
    if (yra::Failed(r)) return r;
    yra::IStorage* made = nullptr;
    auto* element = new TiXmlElement(xmlName);
    // The parent element owns the new one from here on and frees it with the document.
    element_->LinkEndChild(element);
    // Without this, a cached count or name index of the parent would miss the new child.
    LayoutChanged();
    SetChanged();
    r = NewChild(element, false, &made);
    if (yra::Failed(r)) return r;
    *child = made;
    return yra::kOk;
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

// Removes the first child with the name, together with all below it. Further children of the same
// name stay, and one of them becomes the first match for the next lookup.
yra::result_t XmlStorage::RemoveNode(const char* name) {
  if (element_ == nullptr) return yra::kPlatformPathNotFound;
  try {
    if (readOnly_) return yra::kUnspecifiedError;
    if (name == nullptr || *name == '\0') return yra::kUnknownException;
    std::string xmlName;
    const yra::result_t r = ToXmlName(name, &xmlName);
    if (yra::Failed(r)) return r;
    TiXmlElement* found = FirstChildNamed(xmlName);
    if (found == nullptr) return yra::kPlatformPathNotFound;
    // The order matters. Handles are detached while the subtree can still be climbed, and the
    // layout moves on before the element is freed, so no cursor or index entry that points into it
    // is used again.
    Root()->DetachHandlesUnder(found);
    LayoutChanged();
    element_->RemoveChild(found);
    SetChanged();
    return yra::kOk;
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

// Needs no try block, since both the walk and NewChild are noexcept. The child handle takes over
// this handle's read-only state.
yra::result_t XmlStorage::GetNode(std::uint32_t index, yra::IStorage** child) {
  if (element_ == nullptr) return yra::kPlatformPathNotFound;
  if (child == nullptr) return yra::kInvalidArgument;
  TiXmlElement* found = ChildElementAt(index);
  if (found == nullptr) return yra::kPlatformPathNotFound;
  return NewChild(found, readOnly_, child);
}

yra::result_t XmlStorage::GetNode(const char* name, yra::IStorage** child) {
  if (element_ == nullptr) return yra::kPlatformPathNotFound;
  try {
    if (child == nullptr) return yra::kInvalidArgument;
    // An empty name is an error for nodes, while SetValue and GetValue take it to mean the
    // element's own text.
    if (name == nullptr || *name == '\0') return yra::kUnknownException;
    std::string xmlName;
    const yra::result_t r = ToXmlName(name, &xmlName);
    if (yra::Failed(r)) return r;
    TiXmlElement* found = FirstChildNamed(xmlName);
    if (found == nullptr) return yra::kPlatformPathNotFound;
    return NewChild(found, readOnly_, child);
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

// Gives the name as it stands in the document, which can differ from the one passed to CreateNode:
// a node created as "5" is called "item_5" here.
yra::result_t XmlStorage::GetName(char* buffer, std::uint32_t* size) {
  if (element_ == nullptr) return yra::kPlatformPathNotFound;
  if (size == nullptr) return yra::kInvalidArgument;
  return CopyXmlName(element_->ValueStr(), buffer, size);
}

// Counts child elements only, so the valid indexes for GetNode and GetNodeName run from 0 to the
// count minus one.
yra::result_t XmlStorage::GetNodesCount(std::uint32_t* count) {
  if (element_ == nullptr) return yra::kPlatformPathNotFound;
  if (count == nullptr) return yra::kInvalidArgument;
  *count = Count(nodesCount_, element_->FirstChildElement(), Root()->layout_,
                 [](TiXmlElement* e) { return e->NextSiblingElement(); });
  return yra::kOk;
}

// Shares its cursor with GetNode by index, so a loop that reads the name and then opens the node
// at the same index walks there once.
yra::result_t XmlStorage::GetNodeName(std::uint32_t index, char* buffer, std::uint32_t* size) {
  if (element_ == nullptr) return yra::kPlatformPathNotFound;
  if (size == nullptr) return yra::kInvalidArgument;
  TiXmlElement* found = ChildElementAt(index);
  if (found == nullptr) return yra::kPlatformPathNotFound;
  return CopyXmlName(found->ValueStr(), buffer, size);
}

yra::result_t XmlStorage::GetValuesCount(std::uint32_t* count) {
  if (element_ == nullptr) return yra::kPlatformPathNotFound;
  if (count == nullptr) return yra::kInvalidArgument;
  *count = Count(valuesCount_, element_->FirstAttribute(), Root()->layout_,
                  [](TiXmlAttribute* a) { return a->Next(); });
  return yra::kOk;
}

yra::result_t XmlStorage::GetValueName(std::uint32_t index, char* buffer, std::uint32_t* size) {
  if (element_ == nullptr) return yra::kPlatformPathNotFound;
  if (size == nullptr) return yra::kInvalidArgument;
  TiXmlAttribute* found = AttributeAt(index);
  // A missing value is reported as file not found and a missing node as path not found, so callers
  // can tell the two apart.
  if (found == nullptr) return yra::kPlatformFileNotFound;
  return CopyXmlName(found->NameTStr(), buffer, size);
}

// Tries the converter with a stack buffer first and repeats the call with an allocated one only if
// the text did not fit. *text is assigned only after the converter succeeded.
yra::result_t XmlStorage::ConvertedText(const yra::StorageValue* value, yra::ValueTextConverter* converter,
                                        std::string* text) noexcept {
  char small[kConverterBuffer];
  std::uint32_t size = kConverterBuffer;
  // size goes in as the room available. After kBufferTooSmall it is taken as the room needed and
  // sizes the allocation below.
  yra::result_t r = converter->ToText(value, small, &size);
  if (r == yra::kBufferTooSmall) {
    char* large = nullptr;
    try {
      large = static_cast<char*>(yra::Allocate(allocator_.get(), size));
    } catch (...) {
      return yra::kUnspecifiedError;
    }
    // Kept apart because the second call gets size by address and may change it, while the length
    // scan below must stop at the true end of the buffer.
    const std::uint32_t capacity = size;
    r = converter->ToText(value, large, &size);
    if (r == yra::kOk) {
      try {
        // The length is searched only within the buffer, so a converter that fills it to the last
        // byte without a terminator does not lead to a read beyond it.
        text->assign(large, strnlen(large, capacity));
      } catch (...) {
        r = yra::kOutOfMemory;
      }
    }
    // Reached after success and failure alike; *text has its own copy by now.
    yra::Deallocate(allocator_.get(), large);
    // Lack of memory keeps its own code. The converter's other failures all become
    // kUnspecifiedError, so callers do not see its private codes.
    return r == yra::kOk ? yra::kOk : (r == yra::kOutOfMemory ? r : yra::kUnspecifiedError);
  }
  if (r != yra::kOk) return yra::kUnspecifiedError;
  try {
    text->assign(small, strnlen(small, kConverterBuffer));
  } catch (...) {
    return yra::kOutOfMemory;
  }
  return yra::kOk;
}

yra::result_t XmlStorage::SetValue(const char* name, const yra::StorageValue* value,
                                   yra::ValueTextConverter* converter) {
  if (element_ == nullptr) return yra::kPlatformPathNotFound;
  try {
    if (name == nullptr || value == nullptr) return yra::kInvalidArgument;
    std::string xmlName;
    // An empty name skips the conversion, which would turn it into "item_". From here on an empty
    // xmlName stands for the element's text.
    if (*name != '\0') {
      const yra::result_t r = ToXmlName(name, &xmlName);
      if (yra::Failed(r)) return r;
    }
    if (value->tag() == yra::StorageValue::kEmpty) {
      if (!xmlName.empty()) {
        // The layout moves on before the attribute is freed, so cursors of any handle that
        // remember it are not used again.
        LayoutChanged();
        element_->RemoveAttribute(xmlName.c_str());
      }
      SetChanged();
      return yra::kOk;
    }
    std::string text;
    // The text is made before the element is touched, so a value that cannot be converted leaves
    // the old one in place. Without a converter the built-in text form is used.
    const yra::result_t made = converter != nullptr ? ConvertedText(value, converter, &text)
                                                    : XmlValueToText(*value, &text);
    if (yra::Failed(made)) return made;
    if (!xmlName.empty()) {
      // Only a new attribute is counted and changes the layout. Overwriting keeps the same
      // attribute object, so remembered positions stay valid.
      if (element_->Attribute(xmlName.c_str()) == nullptr) {
        // What is written must read back: the parser refuses more.
        std::uint32_t count = 0;
        for (TiXmlAttribute* a = element_->FirstAttribute(); a != nullptr; a = a->Next()) ++count;
        // An element may hold exactly kMaxXmlAttributes; the next new name is refused.
        // FindTooDeepElement draws the same line when the document is opened again.
        if (count >= kMaxXmlAttributes) return yra::kOutOfSpace;
        LayoutChanged();
      }
      element_->SetAttribute(xmlName, text);
    } else {
      // The new text exists before the old one goes, so no failure loses it.
      auto* node = new TiXmlText(text);
      if ((flags_ & kXmlFlagCdata) != 0 && NeedsCdata(text)) node->SetCDATA(true);
      // Replaces the first text child, if there is one. The loop has to stop right after the
      // removal, because n is freed and its sibling pointer must not be read. Text nodes are in
      // neither the element nor the attribute walks, so the layout stays the same.
      for (TiXmlNode* n = element_->FirstChild(); n != nullptr; n = n->NextSibling()) {
        if (n->ToText() != nullptr) {
          element_->RemoveChild(n);
          break;
        }
      }
      element_->LinkEndChild(node);
    }
    SetChanged();
    return yra::kOk;
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

// Shared end of both value reads. A given converter gets the raw text and decides about the value
// alone; otherwise the tag already in *value chooses the type to read.
yra::result_t XmlStorage::ReadText(const char* text, yra::StorageValue* value,
                                   yra::ValueTextConverter* converter) noexcept {
  if (value == nullptr) return yra::kInvalidArgument;
  const std::size_t length = std::strlen(text);
  if (converter != nullptr) return converter->FromText(text, static_cast<std::uint32_t>(length), value);
  try {
    // An empty value names no type, so it is made a wide string first and the text can be stored
    // in it.
    if (value->tag() == yra::StorageValue::kEmpty) value->Emplace<yra::StorageValue::kWideString>();
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
  return XmlTextToValue(std::string_view(text, length), value);
}

// The index is looked up before ReadText tests value, so a missing attribute is reported even when
// value is null.
yra::result_t XmlStorage::GetValueAt(std::uint32_t index, yra::StorageValue* value,
                                     yra::ValueTextConverter* converter) {
  if (element_ == nullptr) return yra::kPlatformPathNotFound;
  TiXmlAttribute* found = AttributeAt(index);
  if (found == nullptr) return yra::kPlatformFileNotFound;
  return ReadText(found->Value(), value, converter);
}

yra::result_t XmlStorage::GetValue(const char* name, yra::StorageValue* value, yra::ValueTextConverter* converter) {
  if (element_ == nullptr) return yra::kPlatformPathNotFound;
  try {
    if (name == nullptr) return yra::kInvalidArgument;
    if (*name == '\0') {
      TiXmlNode* first = element_->FirstChild();
      const char* text = "";
      // Text is read only if it is the first child node. An element that is empty or starts with
      // another element gives empty text instead of an error.
      if (first != nullptr && first->ToText() != nullptr) text = first->Value();
      return ReadText(text, value, converter);
    }
    std::string xmlName;
    const yra::result_t r = ToXmlName(name, &xmlName);
    if (yra::Failed(r)) return r;
    const char* text = element_->Attribute(xmlName.c_str());
    if (text == nullptr) return yra::kPlatformFileNotFound;
    // text points into the document, so it is converted before anything can change the element.
    return ReadText(text, value, converter);
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

// Rows and columns come from parsing and start at 1. An element added afterwards was never at a
// place in the text and reports 0 for both.
yra::result_t XmlStorage::GetPosition(std::uint32_t* row, std::uint32_t* column) {
  if (element_ == nullptr) return yra::kPlatformPathNotFound;
  if (row == nullptr || column == nullptr) return yra::kInvalidArgument;
  *row = static_cast<std::uint32_t>(element_->Row());
  *column = static_cast<std::uint32_t>(element_->Column());
  return yra::kOk;
}

yra::result_t XmlStorage::GetValuePosition(const char* name, std::uint32_t* row, std::uint32_t* column) {
  if (element_ == nullptr) return yra::kPlatformPathNotFound;
  if (name == nullptr || row == nullptr || column == nullptr) return yra::kInvalidArgument;
  for (TiXmlAttribute* a = element_->FirstAttribute(); a != nullptr; a = a->Next()) {
    // Compares with the name as the document spells it, without the conversion the value methods
    // apply.
    if (a->NameTStr() == name) {
      *row = static_cast<std::uint32_t>(a->Row());
      *column = static_cast<std::uint32_t>(a->Column());
      return yra::kOk;
    }
  }
  return yra::kNotFound;
}

// Runs on the root handle. The document is printed in memory first and then goes to one target:
// the wide string if set, else the path, else the stream.
yra::result_t XmlStorage::FlushRoot() noexcept {
  try {
    // Tested before the target, so flushing a read-only document succeeds without writing even if
    // it has no target, as after OpenText.
    if (readOnly_) return yra::kOk;
    if (!HasTarget()) return yra::kUnspecifiedError;
    TiXmlPrinter printer;
    printer.SetIndent("    ");
    printer.SetLineBreak("\r\n");
    document_->Accept(&printer);
    const std::string& printed = printer.Str();
    // Stops before any target is touched, so an empty print cannot replace existing contents.
    if (printed.empty()) return yra::kUnexpected;

    if (wideTarget_ != nullptr) {
      yra::string16_t wide;
      // The conversion fills a local string, so if it throws, the caller's text is still the old
      // one.
      XmlUtf8ToUtf16(printed, &wide);
      *wideTarget_ = std::move(wide);
    } else if (hasPath_) {
      std::string path;
      yra::result_t r = yra::text::Utf16RangeToUtf8(pathTarget_.data(), pathTarget_.data() + pathTarget_.size(), path);
      if (yra::Failed(r)) return r;
      // A half-written settings file would stop the next start: replace the
      // file as a whole or not at all.
      const platform::Error e = platform::WriteFileAtomically(path, printed.data(), printed.size());
      // The platform layer reports an errno-style number. It is mapped to a Win32 error and then
      // to a result code, the form the other failures have.
      if (e != 0) return yra::ResultFromWin32Error(platform::Win32ErrorFromFileErrno(e));
    } else {
      // Back to the start and down to length zero before writing; otherwise a shorter document
      // would leave the tail of the longer one behind it.
      yra::result_t r = ioTarget_->Seek(0, 0, nullptr);
      if (yra::Failed(r)) return r;
      if (yra::Failed(r = ioTarget_->SetSize(0))) return r;
      std::uint32_t done = 0;
      if (printed.size() > 0xFFFFFFFFu) return yra::kUnknownException;
      r = ioTarget_->Write(printed.data(), static_cast<std::uint32_t>(printed.size()), &done);
      if (yra::Failed(r)) return r;
      // A write that reports success but took fewer bytes counts as a failure, since the stream
      // then holds only part of the document.
      if (done != printed.size()) return yra::kUnknownException;
      if (yra::Failed(r = ioTarget_->Flush())) return r;
    }
    // Reached only after the target took everything. An early return leaves the flag set, so the
    // root handle's destructor tries once more.
    changed_ = false;
    return yra::kOk;
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

// --- opening ------------------------------------------------------------------------

struct OpenContext {
  // Borrowed for the length of an open call; the handle made from them keeps both in its own
  // ref_ptr members.
  yra::IAllocator* allocator;
  yra::IServiceLocator* locator;
};

// The new handle has no document and no target yet. ParseInto or NewDocument must follow before it
// is given to a caller.
yra::result_t NewRoot(const OpenContext& context, XmlStorageObject** out) {
  return yra::SimpleObjectFactory::Create<XmlStorage>(context.locator, out, context.allocator, context.locator);
}

// The document model parses and frees elements recursively, so a hostile
// nesting depth would exhaust the stack. Elements are counted the way the
// parser opens them (comments, CDATA and quoted attribute values skipped as it
// skips them, never more); the offset of the first element too deep is
// returned, or npos. An element with more attributes than the parser should
// check against each other is found the same way (*tooManyAttributes set).
std::size_t FindTooDeepElement(std::string_view text, bool* tooManyAttributes) {
  *tooManyAttributes = false;
  std::size_t depth = 0;
  std::size_t i = 0;
  const std::size_t n = text.size();
  // compare clips the piece it takes at the end of the text, so a shorter remainder simply does
  // not match.
  auto startsWith = [&](std::size_t at, std::string_view what) { return text.compare(at, what.size(), what) == 0; };
  while (i < n) {
    if (text[i] != '<') {
      ++i;
      continue;
    }
    std::size_t end = std::string_view::npos;
    if (startsWith(i, "<!--")) {
      // The search starts behind the opening, so the dashes of `<!-->` are not taken for its end.
      end = text.find("-->", i + 4);
      // Without an end the rest of the text belongs to the comment and opens no more elements, so
      // the scan finishes without a finding.
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    if (startsWith(i, "<![CDATA[")) {
      end = text.find("]]>", i + 9);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    if (i + 1 < n && (text[i + 1] == '?' || text[i + 1] == '!' || text[i + 1] == '/')) {
      // depth is unsigned, so a stray closing tag at level 0 must not lower it: it would wrap to a
      // huge value and the next element would look too deep.
      if (text[i + 1] == '/' && depth > 0) --depth;
      end = text.find('>', i + 1);
      if (end == std::string_view::npos) break;
      i = end + 1;
      continue;
    }
    // An element exactly kMaxXmlDepth levels down still passes; the one inside it is reported by
    // the offset of its '<'.
    if (++depth > kMaxXmlDepth) return i;
    std::size_t k = i + 1;
    std::size_t attributes = 0;
    while (k < n) {
      const char c = text[k];
      if (c == '>') break;
      if (c == '/' && k + 1 < n && text[k + 1] == '>') {
        // A self-closing element contains nothing, so its level is given back at once: `<a/><b/>`
        // reaches depth 1 twice, not 2. k then stands on the '>', as it does after an ordinary
        // tag.
        --depth;
        ++k;
        break;
      }
      if (c == '=') {
        // Attributes are counted by their equals signs outside quoted values, so no names have to
        // be read.
        if (++attributes > kMaxXmlAttributes) {
          *tooManyAttributes = true;
          return i;
        }
        ++k;
        while (k < n && (text[k] == ' ' || text[k] == '\t' || text[k] == '\r' || text[k] == '\n')) ++k;
        if (k < n && (text[k] == '"' || text[k] == '\'')) {
          // Jumps behind the closing quote, so that in `a="x>y/>"` neither '>' ends the tag. An
          // unclosed quote takes k to the end of the text, which ends the scan.
          end = text.find(text[k], k + 1);
          k = end == std::string_view::npos ? n : end + 1;
        }
        continue;
      }
      ++k;
    }
    i = k + 1;
  }
  return std::string_view::npos;
}

// Turns a byte offset into a row and column that both start at 1. For "ab", a line feed and "<x",
// offset 3 gives row 2 and column 1. Columns count bytes, so a two-byte character moves them by
// two.
void PositionOf(std::string_view text, std::size_t offset, std::uint32_t* row, std::uint32_t* column) {
  std::uint32_t r = 1;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++r;
      lineStart = i + 1;
    }
  }
  *row = r;
  *column = static_cast<std::uint32_t>(offset - lineStart + 1);
}

constexpr std::size_t kParsePadding = 8;

// Parses zero-terminated UTF-8 into a root handle's document.
yra::result_t ParseInto(XmlStorage* storage, const char* text, bool readOnly, yra::XmlParseError* error) {
  // The view ends at the first zero byte, so the depth scan and the parser see the same text, and
  // whatever follows an embedded zero is ignored.
  const std::string_view bytes(text);
  bool tooManyAttributes = false;
  const std::size_t tooDeep = FindTooDeepElement(bytes, &tooManyAttributes);
  if (tooDeep != std::string_view::npos) {
    if (error != nullptr) {
      error->text.clear();
      AppendUtf8(error->text, tooManyAttributes ? "Too many attributes" : "Elements nested too deeply");
      PositionOf(bytes, tooDeep, &error->row, &error->column);
      error->kind = tooManyAttributes ? yra::kXmlErrorAttributes : yra::kXmlErrorElement;
    }
    return yra::kMediaError;
  }
  // The parser skips a UTF-8 sequence by the length its lead byte announces,
  // without looking for the terminator inside it: a truncated sequence at the
  // end would make it read past the text. Trailing zeros keep every such skip
  // inside the buffer, where the next read sees the end.
  std::string padded;
  padded.reserve(bytes.size() + kParsePadding);
  padded.append(bytes);
  padded.append(kParsePadding, '\0');
  auto document = std::make_unique<TiXmlDocument>();
  document->Parse(padded.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
  // TinyXML records a parse error in the document instead of throwing. On this path the document
  // is freed on return and the handle stays without one.
  if (document->Error()) {
    if (error != nullptr) {
      error->text.clear();
      AppendUtf8(error->text, document->ErrorDesc() ? document->ErrorDesc() : "");
      error->row = static_cast<std::uint32_t>(document->ErrorRow());
      error->column = static_cast<std::uint32_t>(document->ErrorCol());
      error->kind = ErrorKind(document->ErrorId());
    }
    return yra::kMediaError;
  }
  TiXmlElement* root = document->FirstChildElement();
  // Text holding only a declaration or comments parses without an error but has no element a
  // handle could stand for. *error is not filled in for this case.
  if (root == nullptr) return yra::kMediaError;
  // Moving the unique_ptr does not move the document itself, so the root pointer taken before
  // stays valid.
  storage->AdoptDocument(std::move(document), root, readOnly);
  return yra::kOk;
}

// A new document is writable and counts as changed from the start, so it is written to its target
// on release even if no value was ever set.
void NewDocument(XmlStorage* storage, const std::string& rootName) {
  auto document = std::make_unique<TiXmlDocument>();
  auto* root = new TiXmlElement(rootName);
  document->LinkEndChild(root);
  storage->AdoptDocument(std::move(document), root, false);
  storage->SetChanged();
}

}  // namespace

// Reads the whole stream with one Read and leaves the bytes zero-terminated, so bytes->size() - 1
// is the length of the text. An empty stream gives a single zero byte.
yra::result_t ReadXmlDocument(yra::IIO* io, std::vector<char>* bytes, yra::XmlParseError* error) {
  std::int64_t size = 0;
  yra::result_t r = io->GetSize(&size);
  if (yra::Failed(r)) return r;
  // The largest size accepted is 0xFFFFFFFE, so both the 32-bit count for Read and the size plus
  // its terminator fit in 32 bits.
  if (size < 0 || size >= 0xFFFFFFFFll) return yra::kOutOfMemory;
  bytes->assign(static_cast<std::size_t>(size) + 1, '\0');
  std::uint32_t done = 0;
  // An empty stream is not read at all and counts as success; the callers decide whether empty
  // input is allowed.
  r = size == 0 ? yra::kOk : io->Read(bytes->data(), static_cast<std::uint32_t>(size), &done);
  if (yra::Failed(r)) {
    if (error != nullptr) {
      AppendUtf8(error->text, "Can't read from IO object. Error code: ");
      error->text.append(yra::ResultCodeText(r));
    }
    // A failed read is thrown, while the other failures here are returned. Callers therefore need
    // a try block, as OpenStream and OpenFile have.
    throw yra::ResultCodeException(kSourceName, __LINE__, "Can't read XML document from IO object", r);
  }
  // Fewer bytes than the stream announced is a failure, because a cut-off document must not be
  // parsed as if it were whole.
  if (done < static_cast<std::uint64_t>(size)) return yra::kUnknownException;
  (*bytes)[static_cast<std::size_t>(size)] = '\0';
  bytes->resize(static_cast<std::size_t>(size) + 1);
  return yra::kOk;
}

namespace {

// Open from bytes (zero-terminated, `length` without the zero).
yra::result_t OpenBytes(const OpenContext& context, const char* text, std::size_t length, bool readOnly,
                        bool emptyFails, yra::XmlParseError* error, XmlStorageObject** out) {
  *out = nullptr;
  // Empty input has three outcomes: kUnknownException if emptyFails is set, else kUnspecifiedError
  // for read-only, else a new document whose root element is named "root".
  if (length == 0) {
    if (emptyFails) return yra::kUnknownException;
    if (readOnly) return yra::kUnspecifiedError;
  }
  XmlStorageObject* storage = nullptr;
  yra::result_t r = NewRoot(context, &storage);
  if (yra::Failed(r)) return r;
  try {
    if (length == 0) {
      NewDocument(storage, "root");
    } else {
      r = ParseInto(storage, text, readOnly, error);
    }
  } catch (...) {
    // Caught here rather than further out, because storage is a plain pointer and has to be
    // released below on this path too.
    r = yra::ResultFromCurrentException();
  }
  if (yra::Failed(r)) {
    // The changed flag is cleared first, so that releasing the handle does not write a document
    // the caller never got.
    storage->Abandon();
    storage->Release();
    return r;
  }
  *out = storage;
  return yra::kOk;
}

// Common path of OpenIO, Parse and ParseWithError, which differ in whether empty input fails and
// whether error details are wanted. *out is null on each failure after the argument check.
yra::result_t OpenStream(const OpenContext& context, yra::IIO* io, bool readOnly, bool emptyFails,
                         yra::XmlParseError* error, yra::IStorage** out) {
  if (io == nullptr || out == nullptr) return yra::kInvalidArgument;
  *out = nullptr;
  try {
    std::vector<char> bytes;
    yra::result_t r = ReadXmlDocument(io, &bytes, error);
    if (yra::Failed(r)) return r;
    XmlStorageObject* storage = nullptr;
    r = OpenBytes(context, bytes.data(), bytes.size() - 1, readOnly, emptyFails, error, &storage);
    if (yra::Failed(r)) return r;
    // The target is set only once the document is open, so a failed open cannot write to the
    // stream. A read-only handle gets it too, but FlushRoot returns before using it.
    storage->SetIoTarget(io);
    *out = static_cast<yra::IStorage*>(storage);
    return yra::kOk;
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

}  // namespace

// Throws on a character it does not accept and otherwise returns the name, with "item_" in front
// unless it starts with an ASCII letter. "Size" stays as it is, "5" becomes "item_5", "_x" becomes
// "item__x" and "a b" throws. The names "5" and "item_5" therefore mean the same element or
// attribute. name must not be null.
std::string XmlNameOf(const char* name) {
  for (const char* p = name; *p != '\0'; ++p) {
    // Read as unsigned, since a plain char may be negative for bytes from 0x80 on and would then
    // fail the last test, which lets non-ASCII UTF-8 through.
    const unsigned char c = static_cast<unsigned char>(*p);
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':' || c == '_' || c >= 0x80;
    if (!ok) throw yra::ResultCodeException(kSourceName, __LINE__, "Invalid character in xml tag name", yra::kInvalidArgument);
  }
  const unsigned char first = static_cast<unsigned char>(name[0]);
  const bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
  return letter ? std::string(name) : "item_" + std::string(name);
}

// The form the storage methods use: it turns the exception into a result code, and *out keeps its
// old content when the name is refused.
yra::result_t ToXmlName(const char* name, std::string* out) {
  try {
    *out = XmlNameOf(name);
    return yra::kOk;
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

// --- factory -------------------------------------------------------------------------

void* XmlStorageFactory::FindInterface(yra::iid_t iid) noexcept {
  if (iid == yra::kIidObject || iid == IXmlStorageFactory::kIid) return static_cast<IXmlStorageFactory*>(this);
  return nullptr;
}

// Opens read-only and without a target, so the text is never written back. Empty text fails,
// because a read-only document cannot be started from nothing.
yra::result_t XmlStorageFactory::OpenText(const char* text, yra::IStorage** out) {
  if (text == nullptr || out == nullptr) return yra::kInvalidArgument;
  *out = nullptr;
  XmlStorageObject* storage = nullptr;
  const yra::result_t r =
      OpenBytes({services_.allocator, services_.locator}, text, std::strlen(text), true, false, nullptr, &storage);
  if (yra::Failed(r)) return r;
  *out = static_cast<yra::IStorage*>(storage);
  return yra::kOk;
}

yra::result_t XmlStorageFactory::OpenFile(const yra::string16_t* path, bool readOnly, yra::IStorage** out) {
  if (path == nullptr || out == nullptr) return yra::kInvalidArgument;
  *out = nullptr;
  try {
    platform::OpenOptions options;
    options.access = platform::Access::kRead;
    options.disposition = platform::Disposition::kOpenExisting;
    options.share = platform::Share::kRead;
    yra::ref_ptr<yra::IIO> file;
    yra::result_t r = yra::OpenFileIO(*path, options, file.put());
    // One zero byte is an empty document in the form ReadXmlDocument returns, so a missing file
    // goes the same way as an empty one: a writable open starts a new document, a read-only open
    // fails.
    std::vector<char> bytes(1, '\0');
    if (r != yra::kPlatformFileNotFound) {
      if (yra::Failed(r)) return r;
      r = ReadXmlDocument(file.get(), &bytes, nullptr);
      if (yra::Failed(r)) return r;
      // The file is let go before the document is parsed, so the handle does not keep it open and
      // a later flush can replace it by its path.
      file.reset();
    }
    XmlStorageObject* storage = nullptr;
    r = OpenBytes({services_.allocator, services_.locator}, bytes.data(), bytes.size() - 1, readOnly, false, nullptr,
                  &storage);
    if (yra::Failed(r)) return r;
    storage->SetPathTarget(*path);
    *out = static_cast<yra::IStorage*>(storage);
    return yra::kOk;
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

// Empty input is allowed here for a writable open, unlike in XmlParser::Parse, which refuses it.
yra::result_t XmlStorageFactory::OpenIO(yra::IIO* io, bool readOnly, yra::IStorage** out) {
  return OpenStream({services_.allocator, services_.locator}, io, readOnly, false, nullptr, out);
}

// The string is both source and target: it is parsed now and overwritten by a flush or by the
// release of a changed root handle. It has to stay alive until then, even if only child handles
// are left.
yra::result_t XmlStorageFactory::OpenWideText(yra::string16_t* text, bool readOnly, yra::IStorage** out) {
  if (text == nullptr || out == nullptr) return yra::kInvalidArgument;
  *out = nullptr;
  try {
    std::string utf8;
    Utf16ToXmlUtf8(text->data(), text->data() + text->size(), &utf8);
    XmlStorageObject* storage = nullptr;
    const yra::result_t r =
        OpenBytes({services_.allocator, services_.locator}, utf8.c_str(), utf8.size(), readOnly, false, nullptr, &storage);
    if (yra::Failed(r)) return r;
    storage->SetWideTarget(text);
    *out = static_cast<yra::IStorage*>(storage);
    return yra::kOk;
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

// --- parser --------------------------------------------------------------------------

void* XmlParser::FindInterface(yra::iid_t iid) noexcept {
  if (iid == yra::kIidObject || iid == yra::IXmlParser::kIid) return static_cast<yra::IXmlParser*>(this);
  return nullptr;
}

// Starts a document with the given root name and reads nothing from io. Without io the document
// has no target, so an explicit Flush fails and a release writes nothing.
yra::result_t XmlParser::CreateDocument(yra::IIO* io, const yra::string8_t* rootName, yra::IStorage** out) {
  if (rootName == nullptr || out == nullptr) return yra::kInvalidArgument;
  *out = nullptr;
  try {
    // A root element without a name would print as a document nobody can read.
    if (rootName->empty()) return yra::kInvalidArgument;
    std::string xmlName;
    yra::result_t r = ToXmlName(rootName->c_str(), &xmlName);
    if (yra::Failed(r)) return r;
    XmlStorageObject* storage = nullptr;
    r = NewRoot({services_.allocator, services_.locator}, &storage);
    if (yra::Failed(r)) return r;
    try {
      NewDocument(storage, xmlName);
    } catch (...) {
      // The handle is a plain pointer, so it has to be released before the exception goes on to
      // the outer catch, which turns it into a result code.
      storage->Abandon();
      storage->Release();
      throw;
    }
    // What the stream held before is replaced by the first flush, or on release, since a new
    // document already counts as changed.
    if (io != nullptr) storage->SetIoTarget(io);
    *out = static_cast<yra::IStorage*>(storage);
    return yra::kOk;
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

// Empty input fails with kUnknownException whether or not the open is read-only; CreateDocument is
// the way to start from nothing.
yra::result_t XmlParser::Parse(yra::IIO* io, bool readOnly, yra::IStorage** out) {
  return OpenStream({services_.allocator, services_.locator}, io, readOnly, true, nullptr, out);
}

// Works like Parse but fills *error with the text, position and kind of a parse failure. Failures
// that are not about the content, such as a short read, may leave it as it was, so the result code
// decides.
yra::result_t XmlParser::ParseWithError(yra::IIO* io, bool readOnly, yra::IStorage** out,
                                        yra::XmlParseError* error) {
  return OpenStream({services_.allocator, services_.locator}, io, readOnly, true, error, out);
}

}  // namespace storage
