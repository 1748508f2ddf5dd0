#include <updater/persistent_storage.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include <platform/file.h>
#include <storage/xml_storage.h>
#include <yra/exception.h>
#include <yra/interface_query.h>
#include <yra/path.h>
#include <yra/to_string.h>

namespace updater {

namespace {
constexpr char kSource[] = "persistent_storage";
}

std::string MakePersistentStoragePath(std::string_view updateDir) {
  std::string path(updateDir);
  yra::filesystem::AppendPath(path, kPersistentStorageFileName);
  return path;
}

namespace {

// Names the file, and the update folder when that is what is wrong (the
// usual first mistakes: an update folder that was never made, or a file in
// its place).
std::string OpenFailureText(const std::string& utf8Path) {
  std::string text = "Can not open the update storage '" + utf8Path + "'";
  const auto slash = utf8Path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : utf8Path.substr(0, slash == 0 ? 1 : slash);
  platform::FileStatus status;
  if (platform::GetStatus(folder, &status) != 0)
    text += ": the update folder '" + folder + "' does not exist";
  else if (status.type != platform::FileType::kDirectory)
    text += ": the update folder '" + folder + "' is not a folder";
  return text;
}

// A handle of the inner storage (its root or any node under it) whose calls,
// and whose release of the inner handle, run under the one lock of the
// document: the update library's tasks run at once (a date query beside an
// update) and share the document through these handles, while the inner
// storage takes no lock and every handle of it reaches the root's state
// (even a release unregisters the handle there). Nodes it gives out are
// handles of the same kind, so no caller ever holds an inner handle. The
// lock is recursive: a value converter runs inside a call and may call in
// again. The inner handle counts among the module's live objects, so this
// one does not count again.
class LockedNode final : public yra::IStorage {
 public:
  using Lock = std::shared_ptr<std::recursive_mutex>;
  using Guard = std::lock_guard<std::recursive_mutex>;

  // Takes over the caller's reference to `inner`.
  static yra::ref_ptr<yra::IStorage> Make(Lock lock, yra::ref_ptr<yra::IStorage> inner) {
    return yra::ref_ptr<yra::IStorage>(new LockedNode(std::move(lock), std::move(inner)));
  }

  std::uint32_t AddRef() override {
    return static_cast<std::uint32_t>(refs_.fetch_add(1, std::memory_order_relaxed) + 1);
  }
  std::uint32_t Release() override {
    const std::int32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return static_cast<std::uint32_t>(left);
  }
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override {
    if (out == nullptr) return yra::kInvalidArgument;
    if (iid == yra::kIidObject || iid == yra::IStorage::kIid) {
      AddRef();
      *out = static_cast<yra::IStorage*>(this);
      return yra::kOk;
    }
    *out = nullptr;
    return yra::kInterfaceNotSupported;
  }

  yra::result_t CreateNode(const char* name, yra::IStorage** child) override {
    Guard guard(*lock_);
    return Wrapped(inner_->CreateNode(name, child), child);
  }
  yra::result_t RemoveNode(const char* name) override {
    Guard guard(*lock_);
    return inner_->RemoveNode(name);
  }
  yra::result_t GetNode(std::uint32_t index, yra::IStorage** child) override {
    Guard guard(*lock_);
    return Wrapped(inner_->GetNode(index, child), child);
  }
  yra::result_t GetNode(const char* name, yra::IStorage** child) override {
    Guard guard(*lock_);
    return Wrapped(inner_->GetNode(name, child), child);
  }
  yra::result_t GetName(char* buffer, std::uint32_t* size) override {
    Guard guard(*lock_);
    return inner_->GetName(buffer, size);
  }
  yra::result_t GetNodesCount(std::uint32_t* count) override {
    Guard guard(*lock_);
    return inner_->GetNodesCount(count);
  }
  yra::result_t GetNodeName(std::uint32_t index, char* buffer, std::uint32_t* size) override {
    Guard guard(*lock_);
    return inner_->GetNodeName(index, buffer, size);
  }
  yra::result_t GetValuesCount(std::uint32_t* count) override {
    Guard guard(*lock_);
    return inner_->GetValuesCount(count);
  }
  yra::result_t GetValueName(std::uint32_t index, char* buffer, std::uint32_t* size) override {
    Guard guard(*lock_);
    return inner_->GetValueName(index, buffer, size);
  }
  yra::result_t SetValue(const char* name, const yra::StorageValue* value,
                         yra::ValueTextConverter* converter) override {
    Guard guard(*lock_);
    return inner_->SetValue(name, value, converter);
  }
  yra::result_t GetValueAt(std::uint32_t index, yra::StorageValue* value,
                           yra::ValueTextConverter* converter) override {
    Guard guard(*lock_);
    return inner_->GetValueAt(index, value, converter);
  }
  yra::result_t GetValue(const char* name, yra::StorageValue* value, yra::ValueTextConverter* converter) override {
    Guard guard(*lock_);
    return inner_->GetValue(name, value, converter);
  }
  yra::result_t Flush() override {
    Guard guard(*lock_);
    return inner_->Flush();
  }

 private:
  LockedNode(Lock lock, yra::ref_ptr<yra::IStorage> inner) noexcept
      : lock_(std::move(lock)), inner_(std::move(inner)) {}
  ~LockedNode() {
    Guard guard(*lock_);
    inner_.reset();
  }

  // The inner storage's node in `*child` becomes a handle of this kind; the
  // inner result stands. Called under the lock.
  yra::result_t Wrapped(yra::result_t r, yra::IStorage** child) noexcept {
    if (yra::Failed(r) || child == nullptr || *child == nullptr) return r;
    yra::ref_ptr<yra::IStorage> inner = yra::ref_ptr<yra::IStorage>::adopt(*child);
    *child = nullptr;
    auto* node = new (std::nothrow) LockedNode(lock_, std::move(inner));
    if (node == nullptr) return yra::kOutOfMemory;  // `inner` goes here, under the lock
    node->AddRef();
    *child = node;
    return r;
  }

  Lock lock_;
  std::atomic<std::int32_t> refs_{0};
  yra::ref_ptr<yra::IStorage> inner_;
};

}  // namespace

PersistentStorage::PersistentStorage(yra::IServiceLocator* locator, const std::string& utf8Path)
    : locator_(locator) {
  // A process killed while it saved the file left its temporary copy; the
  // file itself is whole (it is replaced by rename).
  platform::RemoveStaleTemporaries(utf8Path);
  auto factory = yra::GetInterfacePtr<storage::IXmlStorageFactory>(locator);
  const yra::string16_t path = qm_sdk::ToWideFromStdString(utf8Path);
  yra::ref_ptr<yra::IStorage> opened;
  yra::result_t r = factory->OpenFile(&path, false, opened.put());
  // A factory that answers yes without a storage is at fault: every call
  // forwarded later would go through a null pointer.
  if (yra::Succeeded(r) && !opened) r = yra::kUnexpected;
  if (yra::Failed(r)) throw yra::CheckResultFailedException(kSource, __LINE__, OpenFailureText(utf8Path), r);
  inner_ = LockedNode::Make(std::make_shared<std::recursive_mutex>(), std::move(opened));
}

yra::ref_ptr<IPersistentStorage> PersistentStorage::Create(yra::IServiceLocator* locator, const std::string& utf8Path) {
  return yra::ref_ptr<IPersistentStorage>(new PersistentStorage(locator, utf8Path));
}

std::uint32_t PersistentStorage::AddRef() {
  return static_cast<std::uint32_t>(refs_.fetch_add(1, std::memory_order_relaxed) + 1);
}

std::uint32_t PersistentStorage::Release() {
  const std::int32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return static_cast<std::uint32_t>(left);
}

yra::result_t PersistentStorage::QueryInterface(yra::iid_t iid, void** out) {
  if (out == nullptr) return yra::kInvalidArgument;
  if (iid == yra::kIidObject || iid == IPersistentStorage::kIid) {
    AddRef();
    *out = static_cast<IPersistentStorage*>(this);
    return yra::kOk;
  }
  *out = nullptr;
  return yra::kInterfaceNotSupported;
}

yra::result_t PersistentStorage::CreateNode(const char* name, yra::IStorage** child) {
  return inner_->CreateNode(name, child);
}
yra::result_t PersistentStorage::RemoveNode(const char* name) { return inner_->RemoveNode(name); }
yra::result_t PersistentStorage::GetNode(std::uint32_t index, yra::IStorage** child) {
  return inner_->GetNode(index, child);
}
yra::result_t PersistentStorage::GetNode(const char* name, yra::IStorage** child) {
  return inner_->GetNode(name, child);
}
yra::result_t PersistentStorage::GetName(char* buffer, std::uint32_t* size) { return inner_->GetName(buffer, size); }
yra::result_t PersistentStorage::GetNodesCount(std::uint32_t* count) { return inner_->GetNodesCount(count); }
yra::result_t PersistentStorage::GetNodeName(std::uint32_t index, char* buffer, std::uint32_t* size) {
  return inner_->GetNodeName(index, buffer, size);
}
yra::result_t PersistentStorage::GetValuesCount(std::uint32_t* count) { return inner_->GetValuesCount(count); }
yra::result_t PersistentStorage::GetValueName(std::uint32_t index, char* buffer, std::uint32_t* size) {
  return inner_->GetValueName(index, buffer, size);
}
yra::result_t PersistentStorage::SetValue(const char* name, const yra::StorageValue* value,
                                          yra::ValueTextConverter* converter) {
  return inner_->SetValue(name, value, converter);
}
yra::result_t PersistentStorage::GetValueAt(std::uint32_t index, yra::StorageValue* value,
                                            yra::ValueTextConverter* converter) {
  return inner_->GetValueAt(index, value, converter);
}
yra::result_t PersistentStorage::GetValue(const char* name, yra::StorageValue* value,
                                          yra::ValueTextConverter* converter) {
  return inner_->GetValue(name, value, converter);
}
yra::result_t PersistentStorage::Flush() { return inner_->Flush(); }

}  // namespace updater
