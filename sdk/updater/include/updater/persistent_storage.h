// PersistentStorage: the settings tree the update library keeps its state in
// between runs, stored as "persistent_storage.xml" in the update folder.
//
// Contract
// - Interface 0x0EECD30A (IPersistentStorage): the IStorage operations, in
//   their order, each passed unchanged to the inner XML storage opened on the
//   file, with the inner storage's result returned unchanged.
//   QueryInterface answers 0 and 0x0EECD30A with the object itself (one
//   reference added); any other id gives 0x80000001 and a null pointer.
// - Nodes (CreateNode, GetNode by index or by name, on the object or on any
//   node it gave out) are handles of the object's own around the inner
//   storage's nodes: they forward every call the same way (nodes they give
//   out are handles of the same kind), and answer QueryInterface for 0 and
//   IStorage (0xFCBEDE64) only. A node keeps the document and its lock
//   alive after the object is gone. A node handle that cannot be made
//   answers 0x80000041 with a null pointer.
// - Create(locator, path): asks the locator for the XML storage factory
//   (0x570372FA; GetInterfaceException when it has none) and opens the file
//   read-write (a missing file gives a new document); a failure code throws
//   CheckResultFailedException with that code and leaves no object. The new
//   object has one reference (the creator's).
// - The object counts among the module's live objects from construction to
//   destruction; at zero references it releases the inner storage and the
//   locator. When the file reaches the disk is the XML storage's affair
//   (its Flush, or the last release of a changed document).
// - Threading: the update library's tasks share the object and its nodes
//   from threads that run at once (a date query beside an update). One
//   recursive lock, shared by the object and every node of it, is held over
//   each forwarded call, Flush included (no two threads write the file
//   through it at once), and over each release of an inner node; a value
//   converter may call in again on its own thread. A sequence of calls is not one step: a
//   caller that looks for a value or node and then adds it may meet another
//   that did the same. Reference counts are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include <updater/update_library.h>
#include <yra/object_root.h>
#include <yra/ref_ptr.h>
#include <yra/storage.h>

namespace updater {

inline constexpr char kPersistentStorageFileName[] = "persistent_storage.xml";

struct IPersistentStorage : yra::IStorage {
  static constexpr yra::iid_t kIid = update::kIidPersistentStorage;

 protected:
  ~IPersistentStorage() = default;
};

// The update folder joined with "persistent_storage.xml".
std::string MakePersistentStoragePath(std::string_view updateDir);

class PersistentStorage final : public IPersistentStorage, private yra::detail::ObjectModuleAutoLock {
 public:
  static yra::ref_ptr<IPersistentStorage> Create(yra::IServiceLocator* locator, const std::string& utf8Path);

  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  yra::result_t QueryInterface(yra::iid_t iid, void** out) override;

  yra::result_t CreateNode(const char* name, yra::IStorage** child) override;
  yra::result_t RemoveNode(const char* name) override;
  yra::result_t GetNode(std::uint32_t index, yra::IStorage** child) override;
  yra::result_t GetNode(const char* name, yra::IStorage** child) override;
  yra::result_t GetName(char* buffer, std::uint32_t* size) override;
  yra::result_t GetNodesCount(std::uint32_t* count) override;
  yra::result_t GetNodeName(std::uint32_t index, char* buffer, std::uint32_t* size) override;
  yra::result_t GetValuesCount(std::uint32_t* count) override;
  yra::result_t GetValueName(std::uint32_t index, char* buffer, std::uint32_t* size) override;
  yra::result_t SetValue(const char* name, const yra::StorageValue* value, yra::ValueTextConverter* converter) override;
  yra::result_t GetValueAt(std::uint32_t index, yra::StorageValue* value, yra::ValueTextConverter* converter) override;
  yra::result_t GetValue(const char* name, yra::StorageValue* value, yra::ValueTextConverter* converter) override;
  yra::result_t Flush() override;

 private:
  PersistentStorage(yra::IServiceLocator* locator, const std::string& utf8Path);
  ~PersistentStorage() = default;

  yra::ref_ptr<yra::IServiceLocator> locator_;
  std::atomic<std::int32_t> refs_{0};
  // The inner storage's root, behind the lock its nodes share.
  yra::ref_ptr<yra::IStorage> inner_;
};

}  // namespace updater
