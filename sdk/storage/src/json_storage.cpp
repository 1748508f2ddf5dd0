// The JSON-like storage: node objects over the text tree, saving and loading.
#include <storage/json_storage.h>

#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <storage/char_io.h>
#include <storage/json_node.h>
#include <storage/json_text.h>
#include <storage/json_value_text.h>
#include <yra/exception_catch.h>
#include <yra/ref_ptr.h>

namespace storage {

namespace {

// Keeps a tree of JSON nodes in memory and offers it through IStorage handles, loading it from a
// stream and writing it back whole. The factory builds a JsonDocument and gives it to a root
// handle; child handles hold only a name and a reference to their parent, and find their place in
// the tree by asking upwards. What they find is cached under the document's layout number, so code
// that alters the tree must hold a LayoutChange while doing so. Edits stay in memory until Flush,
// or until the root handle is destroyed with auto-save on.
constexpr std::uint32_t kWritePiece = 0x10000000u;

// Owns the tree through root, hence no copying: two copies would destroy the same nodes. A null
// root is a valid state, the one Create starts from, and a null io marks a detached document that
// cannot be saved.
struct JsonDocument {
  yra::ref_ptr<yra::IIO> io;
  JsonNode* root = nullptr;
  JsonStorageOptions options;
  bool autoSave = false;
  bool changed = false;
  // Counts changes of the tree: what a handle remembers about the tree
  // holds only while this stays the same.
  std::uint64_t layout = 0;

  JsonDocument() = default;
  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;
  ~JsonDocument() { DestroyJsonNode(root); }

  yra::result_t Save() noexcept;
};

// Renders the whole tree to memory, then replaces the stream's contents. changed is cleared only
// after Flush succeeds, so a failed save leaves the document marked for another attempt.
yra::result_t JsonDocument::Save() noexcept {
  if (!io) return yra::kInvalidState;
  // Render first: a document that cannot be printed must not cost the file.
  yra::string8_t text;
  NarrowStringSink sink(&text);
  JsonWriteOptions write;
  write.braceIndent = static_cast<std::int32_t>(options.braceIndent);
  write.indentStep = static_cast<std::int32_t>(options.indentStep);
  // The flags hold two settings: anything above the low byte turns the arrow style on, while the
  // low byte is tested in SetValue.
  write.arrow = (options.flags >> 8) != 0 ? 1u : 0u;
  yra::result_t r = yra::kOk;
  if (root != nullptr) {
    r = root->Write(&sink, false, 0, &write);
  } else {
    // Load refuses a null root, so a document that never got a container is written as an empty
    // object. The node is temporary; root stays null, and the first entry added can still choose
    // between array and object.
    JsonObjectNode* empty = JsonObjectNode::Create(nullptr);
    if (empty == nullptr) return yra::kOutOfMemory;
    r = empty->Write(&sink, false, 0, &write);
    empty->Destroy();
  }
  if (yra::Failed(r)) return r;

  // Emptying the stream first keeps the tail of a longer old text from surviving. The seek is
  // needed because an earlier load or save may have left the position further on.
  if (yra::Failed(r = io->SetSize(0))) return r;
  if (yra::Failed(r = io->Seek(0, 0, nullptr))) return r;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::size_t left = text.size() - offset;
    // IIO::Write takes a 32-bit count, so long text goes out in pieces of at most 0x10000000 bytes
    // (256 MiB): 600 MiB is written as 256, 256 and 88.
    const std::uint32_t piece = left > kWritePiece ? kWritePiece : static_cast<std::uint32_t>(left);
    std::uint32_t done = 0;
    r = io->Write(text.data() + offset, piece, &done);
    if (yra::Failed(r)) return r;
    if (done != piece) return yra::kOutOfMemory;
    offset += piece;
  }
  r = io->Flush();
  if (yra::Succeeded(r)) changed = false;
  return r;
}

// Decides in EnsureTree whether a new container becomes an array: "0" and "00" do, "01" and "a" do
// not. The empty name gives false.
bool AllZeros(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name)
    if (*name != '0') return false;
  return true;
}

bool IsText(JsonNode* node) { return node != nullptr && node->AsString() != nullptr; }

// Gives arrays and objects their common base, which has the entry list and the cursor walk. Null
// and text nodes give null.
JsonContainerNode* AsContainer(JsonNode* node) noexcept {
  if (node == nullptr) return nullptr;
  if (JsonArrayNode* array = node->AsArray()) return array;
  return node->AsObject();
}

// Containers with at least this many entries get an index of their entries
// by name in the handle that looks names up in them.
constexpr std::uint32_t kIndexThreshold = 64;

// A change of the tree: a new layout before it and after it, so nothing a
// handle remembered before, or while the change was under way, is used again.
class LayoutChange {
 public:
  // If the layout was 5, the change runs under 6 and leaves 7. A slot that Tree() caches at 6,
  // before AddChild or RemoveChild has run, is therefore dropped at the next Refresh. The
  // destructor makes the second step on early returns too.
  explicit LayoutChange(JsonDocument* document) noexcept : document_(document) { ++document_->layout; }
  ~LayoutChange() { ++document_->layout; }
  LayoutChange(const LayoutChange&) = delete;
  LayoutChange& operator=(const LayoutChange&) = delete;

 private:
  JsonDocument* document_;
};

class JsonStorageNode : public yra::IStorage {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;

  // document_ is read from owned_, which works because owned_ is declared first and so is
  // initialized first. Keep the two members in that order.
  explicit JsonStorageNode(std::unique_ptr<JsonDocument> document)
      : owned_(std::move(document)), document_(owned_.get()) {}
  // The parent is kept twice: parent_ gives access to the private ChildSlot, while parentRef_
  // keeps the parent, and through it the root and the document, alive as long as this handle
  // exists.
  JsonStorageNode(JsonStorageNode* parent, std::string name)
      : parent_(parent), parentRef_(parent), document_(parent->document_), name_(std::move(name)) {}
  JsonStorageNode(const JsonStorageNode&) = delete;
  JsonStorageNode& operator=(const JsonStorageNode&) = delete;
  ~JsonStorageNode() {
    // Only the root handle has owned_, and child handles hold their parents, so this runs once the
    // last handle is gone. A destructor cannot report a failed save, so the result is dropped.
    if (owned_ && owned_->autoSave && owned_->changed) (void)owned_->Save();
  }

  void* FindInterface(yra::iid_t iid) noexcept {
    if (iid == yra::kIidObject || iid == yra::IStorage::kIid) return static_cast<yra::IStorage*>(this);
    return nullptr;
  }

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
  // Saves even when nothing changed. For a document loaded detached this returns kInvalidState.
  yra::result_t Flush() override { return document_->Save(); }

 private:
  // The slot that holds this node in the tree; null when the member is gone.
  // Handles are looked up by name, so one on a removed member reads as
  // missing; what the lookups found is kept while the layout stays the same,
  // so walks over long outside documents cost their length, not its square.
  JsonNode** Slot() noexcept;
  // The slot of this node's member `name` (GetChild of its container).
  JsonNode** ChildSlot(const std::string& name) noexcept;
  // Forgets what was found under an older layout.
  void Refresh() noexcept;
  // GetChildAt of this node's container, going on from the last step.
  yra::result_t ChildAt(JsonNode* tree, std::uint32_t index, bool containers, yra::string8_t* keyText, JsonKey* key,
                        JsonNode*** slot) noexcept;
  // This node's container, or null when it has none yet (or holds a text).
  JsonNode* Tree() noexcept {
    JsonNode** slot = Slot();
    if (slot == nullptr || *slot == nullptr || IsText(*slot)) return nullptr;
    return *slot;
  }
  // This node's container, made when missing (kind chosen by `name`).
  yra::result_t EnsureTree(const char* name, JsonNode** out) noexcept;
  // Child nodes (`containers` true) or values of this node: their number,
  // the name of the n-th.
  yra::result_t CountOf(bool containers, std::uint32_t* count);
  yra::result_t NameAt(std::uint32_t index, bool containers, char* buffer, std::uint32_t* size);
  yra::result_t NewChild(std::string name, yra::IStorage** out) noexcept;
  yra::result_t ReadText(JsonNode* node, yra::StorageValue* value, yra::ValueTextConverter* converter) noexcept;
  yra::result_t MakeText(const yra::StorageValue* value, yra::ValueTextConverter* converter,
                         JsonStringNode** out) noexcept;

  std::unique_ptr<JsonDocument> owned_;
  JsonStorageNode* parent_ = nullptr;
  yra::ref_ptr<yra::IStorage> parentRef_;
  JsonDocument* document_;
  std::string name_;
  // Differs from the document's starting layout of 0, so the first Refresh does its reset.
  std::uint64_t seenLayout_ = ~std::uint64_t{0};
  JsonNode** slot_ = nullptr;
  // Needed beside slot_, because null is also a valid finding: the member was looked up and is
  // missing.
  bool slotKnown_ = false;
  JsonWalkCursor cursors_[2];  // values, child nodes
  std::uint32_t counts_[2] = {0, 0};
  bool countKnown_[2] = {false, false};
  // Both indexes point at the value fields inside the container's entries, so they hold only for
  // the layout they were built under.
  std::unordered_map<std::string, JsonNode**> objectIndex_;
  std::vector<JsonNode**> arrayIndex_;
  bool indexBuilt_ = false;
};

using JsonStorageObject = yra::Object<JsonStorageNode, yra::SimpleObjectFactory>;

// Has to run before any cached field is read. Equal layouts mean the tree has not changed since
// the fields were filled; otherwise all of them are dropped together and found again on demand.
void JsonStorageNode::Refresh() noexcept {
  if (seenLayout_ == document_->layout) return;
  seenLayout_ = document_->layout;
  slot_ = nullptr;
  slotKnown_ = false;
  cursors_[0] = cursors_[1] = JsonWalkCursor();
  countKnown_[0] = countKnown_[1] = false;
  objectIndex_.clear();
  arrayIndex_.clear();
  indexBuilt_ = false;
}

JsonNode** JsonStorageNode::Slot() noexcept {
  // The root has no name to look up; its slot is the root pointer itself. That slot is never null,
  // though it may hold null.
  if (parent_ == nullptr) return &document_->root;
  Refresh();
  if (!slotKnown_) {
    // This climbs the chain: the parent's ChildSlot calls its Tree, which calls its Slot, up to
    // the root. After a change each handle on the path looks its name up once more, then uses the
    // kept pointer.
    slot_ = parent_->ChildSlot(name_);
    slotKnown_ = true;
  }
  return slot_;
}

JsonNode** JsonStorageNode::ChildSlot(const std::string& name) noexcept {
  JsonNode* container = Tree();
  if (container == nullptr) return nullptr;
  // Tree() on the root handle returns without refreshing, so its caches have to be brought up to
  // date here. ChildAt and CountOf call Refresh for the same reason.
  Refresh();
  JsonContainerNode* entries = AsContainer(container);
  // Below the threshold the container's own lookup is used. From 64 entries on, the first lookup
  // walks the entries once and later ones go to the index.
  if (entries != nullptr && entries->Count() >= kIndexThreshold) {
    const bool array = container->AsArray() != nullptr;
    try {
      if (!indexBuilt_) {
        for (JsonEntry* e = entries->FirstEntry(); e != nullptr; e = e->next) {
          if (array)
            arrayIndex_.push_back(&e->value);
          else
            objectIndex_.emplace(std::string(e->key.view()), &e->value);  // the first of equal keys
        }
        indexBuilt_ = true;
      }
      if (array) {
        // Decimal digits, the empty name standing for position 0, as the
        // array's own lookup reads them.
        std::uint64_t position = 0;
        for (char c : name) {
          if (c < '0' || c > '9') return nullptr;
          // Stops growing at 2^40, so a very long run of digits cannot overflow. Any value that
          // large is already beyond a 32-bit entry count and ends as missing. Leading zeros do not
          // matter: "007" is position 7.
          if (position < (1ull << 40)) position = position * 10 + static_cast<unsigned>(c - '0');
        }
        return position < arrayIndex_.size() ? arrayIndex_[static_cast<std::size_t>(position)] : nullptr;
      }
      const auto found = objectIndex_.find(name);
      return found == objectIndex_.end() ? nullptr : found->second;
    } catch (...) {
      // Running out of memory may leave an index half filled, and a missing name would then look
      // absent. Drop it and fall through to the container's own lookup, which gives the answer
      // without an index.
      objectIndex_.clear();
      arrayIndex_.clear();
      indexBuilt_ = false;
    }
  }
  JsonNode** slot = nullptr;
  const yra::result_t r = container->GetChild(JsonKey(std::string_view(name)), &slot);
  if (yra::Failed(r)) return nullptr;
  return slot;
}

yra::result_t JsonStorageNode::ChildAt(JsonNode* tree, std::uint32_t index, bool containers, yra::string8_t* keyText,
                                       JsonKey* key, JsonNode*** slot) noexcept {
  Refresh();
  JsonContainerNode* entries = AsContainer(tree);
  if (entries == nullptr) return tree->GetChildAt(index, containers, keyText, key, slot);
  // Values and child nodes have separate cursors, so a caller that alternates between the two
  // walks does not disturb either.
  return entries->GetChildAtFrom(&cursors_[containers ? 1 : 0], index, containers, keyText, key, slot);
}

// Finds or makes the container that will receive an entry called name. An empty slot is filled
// according to that first name: on a new document "0" makes the root an array and "a" makes it an
// object. A null slot means this handle's own member was removed.
yra::result_t JsonStorageNode::EnsureTree(const char* name, JsonNode** out) noexcept {
  JsonNode** slot = Slot();
  if (slot == nullptr) return yra::kNotFound;
  if (*slot == nullptr) {
    // An empty name gives no hint whether to make an array or an object, so it is refused while no
    // container exists yet.
    if (*name == '\0') return yra::kInvalidArgument;
    JsonNode* node = nullptr;
    if (AllZeros(name)) {
      node = JsonArrayNode::Create(nullptr);
    } else {
      node = JsonObjectNode::Create(nullptr);
    }
    if (node == nullptr) return yra::kOutOfMemory;
    *slot = node;
  }
  if (IsText(*slot)) return yra::kInvalidType;
  *out = *slot;
  return yra::kOk;
}

// The name is taken by value so that a copy that throws does so in the caller's try block and not
// inside this noexcept function. The handle is bound to the name only; nothing here checks that
// the member exists.
yra::result_t JsonStorageNode::NewChild(std::string name, yra::IStorage** out) noexcept {
  JsonStorageObject* child = nullptr;
  const yra::result_t r = yra::SimpleObjectFactory::Create<JsonStorageNode>(nullptr, &child, this, std::move(name));
  if (yra::Failed(r)) return r;
  *out = child;
  return yra::kOk;
}

// Opens the child node if the name is already there and adds it otherwise. A new entry's slot
// stays null until something is stored in the child, and only then does EnsureTree pick array or
// object for it.
yra::result_t JsonStorageNode::CreateNode(const char* name, yra::IStorage** child) {
  if (name == nullptr || child == nullptr) return yra::kInvalidArgument;
  try {
    // Set before the edit, because EnsureTree can already add a container and a later step still
    // fail.
    document_->changed = true;
    const LayoutChange change(document_);
    JsonNode* tree = nullptr;
    yra::result_t r = EnsureTree(name, &tree);
    if (yra::Failed(r)) return r;
    JsonNode** slot = nullptr;
    r = tree->GetChild(JsonKey(std::string_view(name)), &slot);
    // The slot, not the result of GetChild, tells whether the name exists. A text under that name
    // is a value, which cannot be opened as a node.
    if (slot == nullptr) {
      r = tree->AddChild(JsonKey(std::string_view(name)), &slot);
      if (yra::Failed(r)) return r;
    } else if (IsText(*slot)) {
      return yra::kInvalidType;
    }
    return NewChild(name, child);
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

// Hands the name to the container without checking whether it is a child node or a value. Open
// handles on the removed member turn up nothing afterwards; if the name is created again, they
// resolve to the new member.
yra::result_t JsonStorageNode::RemoveNode(const char* name) {
  if (name == nullptr) return yra::kInvalidArgument;
  document_->changed = true;
  const LayoutChange change(document_);
  JsonNode* tree = Tree();
  if (tree == nullptr) return yra::kNotFound;
  return tree->RemoveChild(JsonKey(std::string_view(name)));
}

yra::result_t JsonStorageNode::GetNode(std::uint32_t index, yra::IStorage** child) {
  if (child == nullptr) return yra::kInvalidArgument;
  *child = nullptr;
  try {
    JsonNode* tree = Tree();
    if (tree == nullptr) return yra::kNotFound;
    yra::string8_t keyText;
    JsonKey key;
    JsonNode** slot = nullptr;
    const yra::result_t r = ChildAt(tree, index, true, &keyText, &key, &slot);
    if (yra::Failed(r)) return r;
    // The key is copied because the handle must keep its own name. From here on it follows that
    // name and not the index, so removing an earlier sibling does not shift it.
    return NewChild(std::string(key.view()), child);
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

yra::result_t JsonStorageNode::GetNode(const char* name, yra::IStorage** child) {
  if (name == nullptr || child == nullptr) return yra::kInvalidArgument;
  *child = nullptr;
  try {
    JsonNode* tree = Tree();
    if (tree == nullptr) return yra::kNotFound;
    JsonNode** slot = nullptr;
    const yra::result_t r = tree->GetChild(JsonKey(std::string_view(name)), &slot);
    if (yra::Failed(r)) return r;
    // A member that is null in the text is not a text node, so it opens as a child: for
    // {"a":null}, GetNode("a") succeeds and the child reports zero entries.
    if (slot == nullptr || IsText(*slot)) return yra::kNotFound;
    return NewChild(name, child);
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

yra::result_t JsonStorageNode::GetName(char* buffer, std::uint32_t* size) {
  return yra::CopyNodeName(name_.data(), static_cast<std::uint32_t>(name_.size()), buffer, size);
}

// A node without a container counts as empty, not as an error. The number is cached per kind, and
// only after GetCount succeeded, so a failed count is tried again next time.
yra::result_t JsonStorageNode::CountOf(bool containers, std::uint32_t* count) {
  if (count == nullptr) return yra::kInvalidArgument;
  JsonNode* tree = Tree();
  if (tree == nullptr) {
    *count = 0;
    return yra::kOk;
  }
  Refresh();
  const std::size_t kind = containers ? 1 : 0;
  if (!countKnown_[kind]) {
    const yra::result_t r = tree->GetCount(&counts_[kind], containers);
    if (yra::Failed(r)) return r;
    countKnown_[kind] = true;
  }
  *count = counts_[kind];
  return yra::kOk;
}

// The index counts entries of one kind only, child nodes or values, in the same way as ChildAt. A
// node without a container has no n-th entry, so unlike CountOf this gives kNotFound.
yra::result_t JsonStorageNode::NameAt(std::uint32_t index, bool containers, char* buffer,
                                      std::uint32_t* size) {
  JsonNode* tree = Tree();
  if (tree == nullptr) return yra::kNotFound;
  yra::string8_t keyText;
  JsonKey key;
  JsonNode** slot = nullptr;
  const yra::result_t r = ChildAt(tree, index, containers, &keyText, &key, &slot);
  if (yra::Failed(r)) return r;
  return yra::CopyNodeName(key.begin, static_cast<std::uint32_t>(key.size()), buffer, size);
}

yra::result_t JsonStorageNode::GetNodesCount(std::uint32_t* count) { return CountOf(true, count); }

yra::result_t JsonStorageNode::GetNodeName(std::uint32_t index, char* buffer, std::uint32_t* size) {
  return NameAt(index, true, buffer, size);
}

yra::result_t JsonStorageNode::GetValuesCount(std::uint32_t* count) { return CountOf(false, count); }

yra::result_t JsonStorageNode::GetValueName(std::uint32_t index, char* buffer, std::uint32_t* size) {
  return NameAt(index, false, buffer, size);
}

// Builds a text node that is not yet in the tree; the caller owns it. Text from a converter is
// marked as quoted, since its content is unknown here, while JsonValueToText decides for the
// built-in kinds.
yra::result_t JsonStorageNode::MakeText(const yra::StorageValue* value, yra::ValueTextConverter* converter,
                                        JsonStringNode** out) noexcept {
  try {
    if (converter != nullptr) {
      std::vector<char> buffer(256);
      std::uint32_t size = static_cast<std::uint32_t>(buffer.size());
      yra::result_t r = converter->ToText(value, buffer.data(), &size);
      if (r == yra::kBufferTooSmall) {
        // On kBufferTooSmall, size is taken as the length needed and one byte is added for a NUL:
        // a report of 300 gives a buffer of 301. There is one retry; a second failure is returned.
        buffer.assign(static_cast<std::size_t>(size) + 1, '\0');
        size = static_cast<std::uint32_t>(buffer.size());
        r = converter->ToText(value, buffer.data(), &size);
      }
      if (yra::Failed(r)) return r;
      // The text ends at the first NUL, or at the end of the buffer if the converter wrote none,
      // so the read stays inside the buffer.
      const std::size_t length = strnlen(buffer.data(), buffer.size());
      *out = JsonStringNode::Create(nullptr, std::string_view(buffer.data(), length), true);
      return *out != nullptr ? yra::kOk : yra::kOutOfMemory;
    }
    yra::string8_t text;
    bool quoted = false;
    const yra::result_t r = JsonValueToText(*value, &text, &quoted);
    if (yra::Failed(r)) return r;
    *out = JsonStringNode::Create(nullptr, text.view(), quoted);
    return *out != nullptr ? yra::kOk : yra::kOutOfMemory;
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

yra::result_t JsonStorageNode::SetValue(const char* name, const yra::StorageValue* value,
                                        yra::ValueTextConverter* converter) {
  if (name == nullptr || value == nullptr) return yra::kInvalidArgument;
  document_->changed = true;
  const LayoutChange change(document_);
  // With a nonzero low byte in the flags, a value called unique_id is left out of the tree and the
  // call still reports success.
  if ((document_->options.flags & 0xFF) != 0 && std::strcmp(name, "unique_id") == 0) return yra::kOk;
  const JsonKey key{std::string_view(name)};
  if (value->tag() == yra::StorageValue::kEmpty) {
    // An empty value removes the value of that name; child nodes stay.
    JsonNode* tree = Tree();
    if (tree == nullptr) return yra::kOk;
    JsonNode** slot = nullptr;
    (void)tree->GetChild(key, &slot);
    // Checked first because RemoveChild would not ask about the kind: a container under this name
    // must survive.
    if (slot != nullptr && IsText(*slot)) return tree->RemoveChild(key);
    return yra::kOk;
  }
  JsonStringNode* text = nullptr;
  // Converted before the tree is touched, so a value that has no text form leaves no new container
  // or entry behind. Until it is put in the slot, text belongs to this method and must be
  // destroyed on failure.
  yra::result_t r = MakeText(value, converter, &text);
  if (yra::Failed(r)) return r;
  JsonNode* tree = nullptr;
  r = EnsureTree(name, &tree);
  if (yra::Failed(r)) {
    text->Destroy();
    return r;
  }
  JsonNode** slot = nullptr;
  (void)tree->GetChild(key, &slot);
  if (slot == nullptr) {
    r = tree->AddChild(key, &slot);
    if (yra::Failed(r)) {
      text->Destroy();
      return r;
    }
  }
  // An existing entry keeps its place and only its content is replaced. That content may be a
  // container: setting a non-empty value "a" over child node "a" drops the whole subtree.
  DestroyJsonNode(*slot);
  *slot = text;
  return yra::kOk;
}

// Callers must have checked IsText, as AsString is used without a test. A converter receives the
// raw text without the quoted flag; otherwise JsonTextToValue uses that flag, and the kind already
// set in value, to choose the result.
yra::result_t JsonStorageNode::ReadText(JsonNode* node, yra::StorageValue* value,
                                        yra::ValueTextConverter* converter) noexcept {
  if (value == nullptr) return yra::kInvalidArgument;
  JsonStringNode* text = node->AsString();
  if (converter != nullptr)
    return converter->FromText(text->Text().data(), static_cast<std::uint32_t>(text->Text().size()), value);
  return JsonTextToValue(text->Text().view(), text->Quoted(), value);
}

yra::result_t JsonStorageNode::GetValueAt(std::uint32_t index, yra::StorageValue* value,
                                          yra::ValueTextConverter* converter) {
  JsonNode* tree = Tree();
  if (tree == nullptr) return yra::kNotFound;
  yra::string8_t keyText;
  JsonKey key;
  JsonNode** slot = nullptr;
  const yra::result_t r = ChildAt(tree, index, false, &keyText, &key, &slot);
  // A failed step and an entry that holds no text are reported alike, so a caller walking by index
  // can stop at kNotFound.
  if (yra::Failed(r) || slot == nullptr || !IsText(*slot)) return yra::kNotFound;
  return ReadText(*slot, value, converter);
}

yra::result_t JsonStorageNode::GetValue(const char* name, yra::StorageValue* value,
                                        yra::ValueTextConverter* converter) {
  if (name == nullptr) return yra::kInvalidArgument;
  JsonNode* tree = Tree();
  if (tree == nullptr) return yra::kNotFound;
  JsonNode** slot = nullptr;
  (void)tree->GetChild(JsonKey(std::string_view(name)), &slot);
  // A null member and a child node are both no value, so {"a":null} gives kNotFound for "a".
  if (slot == nullptr || !IsText(*slot)) return yra::kNotFound;
  return ReadText(*slot, value, converter);
}

yra::result_t QueryIo(yra::IObject* io, yra::ref_ptr<yra::IIO>* out) {
  return io->QueryInterface(yra::IIO::kIid, out->put_void());
}

// Moves the document into the root handle, which from then on decides its lifetime and its
// auto-save.
yra::result_t NewRoot(std::unique_ptr<JsonDocument> document, yra::IStorage** out) {
  JsonStorageObject* root = nullptr;
  const yra::result_t r = yra::SimpleObjectFactory::Create<JsonStorageNode>(nullptr, &root, std::move(document));
  if (yra::Failed(r)) return r;
  *out = root;
  return yra::kOk;
}

}  // namespace

// The cast comes before the conversion to void*, because each interface may sit at its own address
// inside the object. The base id always gives the IJsonStorageFactory pointer, so callers can
// compare identities.
void* JsonStorageFactory::FindInterface(yra::iid_t iid) noexcept {
  if (iid == yra::kIidObject || iid == IJsonStorageFactory::kIid) return static_cast<IJsonStorageFactory*>(this);
  if (iid == IJsonStorageFactoryEx::kIid) return static_cast<IJsonStorageFactoryEx*>(this);
  return nullptr;
}

yra::result_t JsonStorageFactory::Create(yra::IObject* io, const JsonStorageOptions* options, yra::IStorage** out) {
  return Create(io, options, false, out);
}

yra::result_t JsonStorageFactory::Load(yra::IObject* io, bool detached, const JsonStorageOptions* options,
                                       yra::IStorage** out) {
  return Load(io, detached, options, false, out);
}

// Only asks io for its stream interface; the stream's contents stay as they are until the first
// save. The tree starts with a null root.
yra::result_t JsonStorageFactory::Create(yra::IObject* io, const JsonStorageOptions* options, bool autoSave,
                                         yra::IStorage** out) {
  if (out == nullptr || io == nullptr) return yra::kInvalidArgument;
  *out = nullptr;
  try {
    auto document = std::make_unique<JsonDocument>();
    const yra::result_t r = QueryIo(io, &document->io);
    if (yra::Failed(r)) return r;
    if (options != nullptr) document->options = *options;
    document->autoSave = autoSave;
    // Marked as changed from the start, so with auto-save the stream receives an empty object even
    // if nothing is ever set.
    document->changed = true;
    return NewRoot(std::move(document), out);
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

yra::result_t JsonStorageFactory::Load(yra::IObject* io, bool detached, const JsonStorageOptions* options,
                                       bool autoSave, yra::IStorage** out) {
  if (out == nullptr || io == nullptr) return yra::kInvalidArgument;
  *out = nullptr;
  try {
    yra::ref_ptr<yra::IIO> stream;
    yra::result_t r = QueryIo(io, &stream);
    if (yra::Failed(r)) return r;
    auto document = std::make_unique<JsonDocument>();
    if (options != nullptr) document->options = *options;
    // A detached document does not keep the stream, which then serves only for the parse below.
    // Auto-save is left off with it, as there would be nowhere to write.
    if (!detached) {
      document->io = stream;
      document->autoSave = autoSave;
    }
    BufferedIoCharSource source(stream.get());
    // On failure the part of the tree already built hangs from root, and the document's destructor
    // frees it.
    r = JsonParseValue(&source, nullptr, &document->root);
    if (yra::Failed(r)) return r;
    // The top must be an object or an array; null, "x" and 5 parse but cannot act as a storage
    // node. changed stays false, so a document that is only read is not written back by auto-save.
    if (document->root == nullptr || IsText(document->root)) return yra::kUnexpected;
    return NewRoot(std::move(document), out);
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

}  // namespace storage
