// The XML storage opened from outside text: walk every node and value the
// document offers, read them as several kinds, and print it back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <storage/object_factory.h>
#include <storage/xml_storage.h>
#include <yra/object_root.h>
#include <fuzz_support/heap_locator.h>
#include <yra/ref_ptr.h>

namespace {

using Locator = fuzz_support::HeapLocator;

// Return codes are ignored because a refused read or conversion is a valid outcome here. The
// counts start at zero, so a failed count call leaves nothing to loop over. The limits of 64 on
// depth, values and children keep the walk of a large document bounded.
void Walk(yra::IStorage* node, int depth) {
  if (depth > 64) return;
  std::uint32_t values = 0;
  node->GetValuesCount(&values);
  for (std::uint32_t i = 0; i < values && i < 64; ++i) {
    yra::StorageValue v;
    node->GetValueAt(i, &v, nullptr);
    yra::StorageValue n;
    // Emplacing a kind before the call asks for the value as that kind, so each value goes through
    // the integer, byte vector and double readings besides the untyped one.
    n.Emplace<yra::StorageValue::kInt64>();
    node->GetValueAt(i, &n, nullptr);
    yra::StorageValue bytes;
    bytes.Emplace<yra::StorageValue::kByteVector>();
    node->GetValueAt(i, &bytes, nullptr);
    yra::StorageValue d;
    d.Emplace<yra::StorageValue::kDouble>();
    node->GetValueAt(i, &d, nullptr);
    char name[64];
    // Set again for each value, since the call takes the size by pointer and may change it.
    std::uint32_t size = sizeof(name);
    node->GetValueName(i, name, &size);
  }
  yra::StorageValue text;
  node->GetValue("", &text, nullptr);
  std::uint32_t children = 0;
  node->GetNodesCount(&children);
  for (std::uint32_t i = 0; i < children && i < 64; ++i) {
    yra::ref_ptr<yra::IStorage> child;
    if (node->GetNode(i, child.put()) == 0) Walk(child.get(), depth + 1);
  }
}

// Depth of the deepest element; the storage must never hand out a document
// deeper than it promises to parse.
std::size_t MaxDepth(yra::IStorage* node, std::size_t depth) {
  // Stopping one level past the limit is enough for the caller to see the breach, and it bounds
  // the recursion. Unlike Walk, the loop below has no cap on children, so no deep branch is
  // missed.
  if (depth > storage::kMaxXmlDepth) return depth;
  std::size_t deepest = depth;
  std::uint32_t children = 0;
  node->GetNodesCount(&children);
  for (std::uint32_t i = 0; i < children; ++i) {
    yra::ref_ptr<yra::IStorage> child;
    if (node->GetNode(i, child.put()) != 0) continue;
    const std::size_t d = MaxDepth(child.get(), depth + 1);
    if (d > deepest) deepest = d;
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Declared before the factory, whose initialiser uses it; statics are destroyed in reverse
  // order, so the locator also outlives the factory.
  static Locator locator;
  static yra::ref_ptr<storage::IXmlStorageFactory> factory = [] {
    yra::ref_ptr<yra::IObjectFactory> f;
    yra::ref_ptr<storage::IXmlStorageFactory> x;
    if (storage::GetStorageObjectFactory(&locator, storage::kClsidXmlStorageFactory, f.put()) != 0) std::abort();
    if (f->CreateInstance(&locator, storage::IXmlStorageFactory::kIid, x.put_void()) != 0) std::abort();
    return x;
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);
  yra::ref_ptr<yra::IStorage> root;
  // Passed as a C string, so the parser sees the input only up to its first NUL.
  if (factory->OpenText(text.c_str(), root.put()) == 0) {
    if (MaxDepth(root.get(), 1) > storage::kMaxXmlDepth) std::abort();
    Walk(root.get(), 0);
  }
  // The same bytes as a wide text, printed back into it.
  yra::string16_t wide;
  // Low byte first: 3C 00 becomes 0x003C, '<'. An odd last byte is dropped, and testing i + 1
  // avoids wrapping below zero on empty input.
  for (std::size_t i = 0; i + 1 < size; i += 2)
    wide.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  yra::ref_ptr<yra::IStorage> editable;
  // The storage gets a pointer to wide, which is declared before editable and so is destroyed
  // after it.
  if (factory->OpenWideText(&wide, false, editable.put()) == 0) {
    Walk(editable.get(), 0);
    yra::ref_ptr<yra::IStorage> child;
    editable->CreateNode("fuzz", child.put());
    editable->Flush();
  }
  return 0;
}
