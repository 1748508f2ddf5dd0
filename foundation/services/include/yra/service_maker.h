// ServiceMaker: binds one module (loads it by name, finds its
// "yraGetObjectFactory"), registers its class factories with the locator's
// factory registry, creates its objects by class id, registers objects as
// services and unloads the module again. Without a module it serves to
// register and unregister service objects made elsewhere.
//
// Contract
// - Making a maker takes two references on the locator and asks it for the
//   service registry (GetInterfaceException 0x8E3F07A2 when it has none).
// - Load(name): the file name is the name exactly as given followed by
//   ".dll" (ModulePath); the platform's module-name rule turns it into the
//   file it loads. The module held before is freed first; a failed load
//   leaves no module held. Failures are CheckResultFailedException with the
//   mapped platform error: source "service_maker", line 100, message "Can
//   not load <file> module from <folder> (<reason>)", naming the file this
//   platform loads (".so"), the one folder it was looked for in (the
//   library search path is never consulted) and the loader's reason; a
//   missing entry line 107, no message.
// - RegisterFactory, Create (and typed creates), Register, Unregister throw
//   CheckResultFailedException with the failing call's code and the texts
//   below (lines 50/53, 180, 124, 37); a message that ends in "clsid = " is
//   followed by the id in lower-case hexadecimal without leading zeros. A
//   missing factory registry throws GetInterfaceException 0x0FF1D94D.
// - UnregisterFactory never throws: it acts only when the lookup still
//   answers 0 for the class id and ignores the registry's answer.
// - UnregisterEach withdraws a list of service ids one after the other and
//   carries on past an id that is not registered (0x8000004C); the first
//   other refusal is thrown (line 37) after every id was tried.
// - The destructor frees the module before it releases the registry and the
//   locators.
// - Threading: a maker belongs to one owner thread; it has no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <yra/object.h>
#include <yra/service_registry.h>

class ServiceMaker {
 public:
  using FactoryLookup = yraGetObjectFactoryFn;

  static constexpr std::uint32_t kPackedIOFactoryClassId = 0xF8A6F064u;
  static constexpr std::uint32_t kPackedIOFactoryIid = 0x5FD84AFFu;

  explicit ServiceMaker(yra::IServiceLocator* locator);
  ServiceMaker(const ServiceMaker&) = delete;
  ServiceMaker& operator=(const ServiceMaker&) = delete;
  ~ServiceMaker();

  // The module file name: `name` followed by ".dll".
  static std::string ModulePath(std::string_view name);

  void Load(std::string_view name);
  // The loaded module's "yraGetObjectFactory" (null before Load).
  FactoryLookup ModuleEntry() const noexcept { return entry_; }
  bool HasModule() const noexcept { return cell_ != nullptr && cell_->handle != nullptr; }

  void RegisterFactory(FactoryLookup lookup, std::uint32_t class_id);
  void UnregisterFactory(FactoryLookup lookup, std::uint32_t class_id) noexcept;
  // Creates the object of `class_id` answering interface id 0 (yra::IObject).
  void Create(FactoryLookup lookup, std::uint32_t class_id, void** out);
  // Creates the object of `class_id` answering `iid`.
  void CreateTyped(FactoryLookup lookup, std::uint32_t class_id, std::uint32_t iid, void** out);
  template <class T>
  void Create(FactoryLookup lookup, std::uint32_t class_id, T** out) {
    CreateTyped(lookup, class_id, T::kIid, reinterpret_cast<void**>(out));
  }
  // The packed-I/O factory (class 0xF8A6F064, interface 0x5FD84AFF).
  void CreatePackedIOFactory(FactoryLookup lookup, void** out);

  void Register(const std::uint32_t* iids_begin, const std::uint32_t* iids_end,
                std::uint32_t service_id, yra::IObject* object);
  void Unregister(std::uint32_t service_id);
  void UnregisterEach(const std::uint32_t* ids_begin, const std::uint32_t* ids_end);

 private:
  struct ModuleCell {
    void* handle = nullptr;
  };

  void FreeModule() noexcept;
  void GetFactoryEntry();

  yra::IServiceLocator* locator_;
  yra::IServiceLocator* factory_locator_;
  yra::IServiceRegistry* registry_ = nullptr;
  std::unique_ptr<ModuleCell> cell_;
  FactoryLookup entry_ = nullptr;
};
