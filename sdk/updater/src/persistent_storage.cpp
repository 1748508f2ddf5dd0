#include <updater/persistent_storage.h>

#include <new>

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

}  // namespace

PersistentStorage::PersistentStorage(yra::IServiceLocator* locator, const std::string& utf8Path)
    : locator_(locator) {
  // A process killed while it saved the file left its temporary copy; the
  // file itself is whole (it is replaced by rename).
  platform::RemoveStaleTemporaries(utf8Path);
  auto factory = yra::GetInterfacePtr<storage::IXmlStorageFactory>(locator);
  const yra::string16_t path = qm_sdk::ToWideFromStdString(utf8Path);
  yra::result_t r = factory->OpenFile(&path, false, inner_.put());
  // A factory that answers yes without a storage is at fault: every call
  // forwarded later would go through a null pointer.
  if (yra::Succeeded(r) && !inner_) r = yra::kUnexpected;
  if (yra::Failed(r)) throw yra::CheckResultFailedException(kSource, __LINE__, OpenFailureText(utf8Path), r);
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
