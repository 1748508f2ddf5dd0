// The JSON-like storage opened on outside text: walk every node and value by
// number and by name while members are removed, replaced and added through
// other handles on the same members, then save. Every walk must agree with
// the counts the handles report.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fuzz_support/heap_locator.h>
#include <storage/json_storage.h>
#include <storage/object_factory.h>
#include <yra/file_io.h>
#include <yra/object_root.h>
#include <yra/ref_ptr.h>

namespace {

class MemoryIO final : public yra::IIO {
 public:
  explicit MemoryIO(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    if (iid != 0 && iid != yra::IIO::kIid) return yra::kInterfaceNotSupported;
    *out = static_cast<yra::IIO*>(this);
    return 0;
  }
  yra::result_t Read(void* buffer, std::uint32_t count, std::uint32_t* done) override {
    std::size_t n = bytes_.size() - pos_;
    if (n > count) n = count;
    std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    *done = static_cast<std::uint32_t>(n);
    return 0;
  }
  yra::result_t Write(const void* data, std::uint32_t count, std::uint32_t* done) override {
    bytes_.replace(pos_, count, static_cast<const char*>(data), count);
    pos_ += count;
    *done = count;
    return 0;
  }
  yra::result_t Seek(std::int32_t, std::int64_t offset, std::int64_t*) override {
    pos_ = static_cast<std::size_t>(offset);
    return 0;
  }
  yra::result_t Tell(std::int64_t* at) override {
    *at = static_cast<std::int64_t>(pos_);
    return 0;
  }
  yra::result_t GetSize(std::int64_t* size) override {
    *size = static_cast<std::int64_t>(bytes_.size());
    return 0;
  }
  yra::result_t SetSize(std::int64_t size) override {
    bytes_.resize(static_cast<std::size_t>(size));
    return 0;
  }
  yra::result_t Flush() override { return 0; }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

using Locator = fuzz_support::HeapLocator;

// The script: one byte a step, taken round from the front of the input.
struct Script {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint8_t Next() { return size == 0 ? 0 : data[at++ % size]; }
};

// The name of the index-th value or child; every index below the count has one.
std::string NameAt(yra::IStorage* node, std::uint32_t index, bool values) {
  std::uint32_t size = 0;
  yra::result_t r = values ? node->GetValueName(index, nullptr, &size) : node->GetNodeName(index, nullptr, &size);
  if (r != 0) std::abort();
  std::vector<char> name(size + 1);
  size = static_cast<std::uint32_t>(name.size());
  r = values ? node->GetValueName(index, name.data(), &size) : node->GetNodeName(index, name.data(), &size);
  if (r != 0) std::abort();
  return std::string(name.data(), size < name.size() ? size : name.size() - 1);
}

void Walk(yra::IStorage* node, yra::IStorage* twin, Script& script, int depth, int* budget) {
  if (depth > 8 || *budget <= 0) return;
  std::uint32_t values = 0;
  if (node->GetValuesCount(&values) != 0) return;
  for (std::uint32_t i = 0; i < values && --*budget > 0; ++i) {
    yra::StorageValue v;
    node->GetValueAt(i, &v, nullptr);
    const std::string name = NameAt(node, i, true);
    yra::StorageValue byName;
    node->GetValue(name.c_str(), &byName, nullptr);
    switch (script.Next() % 8) {
      case 0: {  // removed through the twin: the count drops by one
        yra::StorageValue empty;
        std::uint32_t before = 0, after = 0;
        node->GetValuesCount(&before);
        if (twin->SetValue(name.c_str(), &empty, nullptr) == 0) {
          node->GetValuesCount(&after);
          if (after > before || before - after > 1) std::abort();
          if (i > 0) --i;
          values = after;
        }
        break;
      }
      case 1: {
        yra::StorageValue n;
        n.Set<yra::StorageValue::kUInt32>(script.Next());
        // A name holding a zero byte reaches the storage shorter, as a new member.
        twin->SetValue(name.c_str(), &n, nullptr);
        node->GetValuesCount(&values);
        break;
      }
      case 2: {
        yra::StorageValue n;
        n.Set<yra::StorageValue::kUInt32>(7);
        twin->SetValue(("n" + std::to_string(script.Next())).c_str(), &n, nullptr);
        node->GetValuesCount(&values);
        break;
      }
      default:
        break;
    }
  }
  std::uint32_t size = 0;
  if (node->GetValueName(values, nullptr, &size) == 0) std::abort();
  std::uint32_t children = 0;
  if (node->GetNodesCount(&children) != 0) return;
  for (std::uint32_t i = 0; i < children && --*budget > 0; ++i) {
    yra::ref_ptr<yra::IStorage> child, childTwin;
    if (node->GetNode(i, child.put()) != 0) std::abort();
    const std::string name = NameAt(node, i, false);
    if (node->GetNode(name.c_str(), childTwin.put()) != 0) continue;  // a text member of that name comes first
    Walk(child.get(), childTwin.get(), script, depth + 1, budget);
    switch (script.Next() % 6) {
      case 0:
        if (twin->RemoveNode(name.c_str()) == 0) {
          node->GetNodesCount(&children);
          if (i > 0) --i;
        }
        break;
      case 1: {
        yra::ref_ptr<yra::IStorage> made;
        twin->CreateNode(("c" + std::to_string(script.Next())).c_str(), made.put());
        node->GetNodesCount(&children);
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Locator locator;
  static yra::ref_ptr<storage::IJsonStorageFactoryEx> factory = [] {
    yra::ref_ptr<yra::IObjectFactory> f;
    yra::ref_ptr<storage::IJsonStorageFactoryEx> x;
    if (storage::GetStorageObjectFactory(&locator, storage::kClsidJsonStorageFactory, f.put()) != 0) std::abort();
    if (f->CreateInstance(&locator, storage::IJsonStorageFactoryEx::kIid, x.put_void()) != 0) std::abort();
    return x;
  }();
  // The first 16 bytes steer the changes; the rest is the document.
  const std::size_t head = size < 16 ? size : 16;
  Script script{data, head};
  MemoryIO io(std::string(reinterpret_cast<const char*>(data) + head, size - head));
  yra::ref_ptr<yra::IStorage> root;
  if (factory->Load(&io, false, nullptr, false, root.put()) != 0) return 0;
  int budget = 20000;
  Walk(root.get(), root.get(), script, 0, &budget);
  root->Flush();
  return 0;
}
