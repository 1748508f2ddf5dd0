/*
 * Loads a module, resolves its factory entry, and uses entries of that kind to create objects and
 * register factories; it also registers and withdraws services. Load opens the module and stores
 * the entry, while the creating and registering methods take the lookup as an argument instead of
 * reading entry_. Failed result codes leave as CheckResultFailedException, except in
 * UnregisterFactory, which swallows them. Two counted locator references are held, locator_ and
 * factory_locator_, and they start out as the same object.
 */
#include <yra/service_maker.h>

#include <exception>

#include <platform/dynlib.h>
#include <platform/errors.h>

#include <yra/exception.h>
#include <yra/interface_query.h>
#include <yra/ref_ptr.h>

namespace {

constexpr char kSource[] = "service_maker";

// An address inside the binary that holds this code: bare module names
// resolve in that binary's folder.
void Anchor() {}

// Digits are stored lowest first and then read backwards, with no leading zeros: 0x1a0 is stored
// as 0, a, 1 and comes out as "1a0". The do loop makes 0 yield "0", and eight characters hold the
// longest 32-bit value.
std::string HexId(std::uint32_t id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char text[8];
  int n = 0;
  do {
    text[n++] = kDigits[id & 0xF];
    id >>= 4;
  } while (id != 0);
  std::string out;
  while (n > 0) out.push_back(text[--n]);
  return out;
}

[[noreturn]] void Fail(int line, const std::string& message, yra::result_t code) {
  throw yra::CheckResultFailedException(kSource, line, std::string_view(message), code);
}

[[noreturn]] void Fail(int line, yra::result_t code) {
  throw yra::CheckResultFailedException(kSource, line, code);
}

// Call this straight after the platform call that failed, before any cleanup that could replace
// the last error.
yra::result_t LastPlatformResult() {
  return yra::ResultFromWin32Error(platform::GetLastError());
}

}  // namespace

ServiceMaker::ServiceMaker(yra::IServiceLocator* locator)
    : locator_(locator), factory_locator_(locator) {
  // One reference belongs to locator_ and one to factory_locator_; the destructor releases them
  // separately.
  if (locator_ != nullptr) {
    locator_->AddRef();
    locator_->AddRef();
  }
  try {
    registry_ = yra::GetInterface<yra::IServiceRegistry>(locator_);
  } catch (...) {
    // A constructor that throws gets no destructor call, so both references are given back here.
    if (locator_ != nullptr) {
      locator_->Release();
      locator_->Release();
    }
    throw;
  }
}

ServiceMaker::~ServiceMaker() {
  FreeModule();
  if (registry_ != nullptr) registry_->Release();
  if (factory_locator_ != nullptr) factory_locator_->Release();
  if (locator_ != nullptr) locator_->Release();
}

std::string ServiceMaker::ModulePath(std::string_view name) {
  std::string path(name);
  path += ".dll";
  return path;
}

// entry_ points into the module and is therefore cleared together with the handle. With nothing
// loaded the call has no effect.
void ServiceMaker::FreeModule() noexcept {
  if (cell_ != nullptr && cell_->handle != nullptr) platform::FreeModule(cell_->handle);
  cell_.reset();
  entry_ = nullptr;
}

void ServiceMaker::Load(std::string_view name) {
  // Puts factory_locator_ back to the maker's own locator if the two have come apart, taking the
  // new reference before the old one is dropped.
  if (factory_locator_ != locator_) {
    if (locator_ != nullptr) locator_->AddRef();
    if (factory_locator_ != nullptr) factory_locator_->Release();
    factory_locator_ = locator_;
  }
  std::string path = ModulePath(name);
  // The previous module goes before the new one is opened, so a failed load leaves none, and an
  // entry taken from the old module must no longer be called.
  FreeModule();
  cell_ = std::make_unique<ModuleCell>();
  void* handle = platform::LoadModule(path, reinterpret_cast<const void*>(&Anchor));
  if (handle == nullptr) {
    yra::result_t code = LastPlatformResult();
    cell_.reset();
    // The module is looked for in one folder only (never through the
    // library search path): the message names that folder and the file.
    const platform::ModuleLoadFailure failure =
        platform::DescribeModuleLoadFailure(path, reinterpret_cast<const void*>(&Anchor));
    Fail(100, "Can not load " + failure.file + " module from " + failure.folder + " (" + failure.reason + ")", code);
  }
  cell_->handle = handle;
  GetFactoryEntry();
}

// Needs a cell_ with a loaded handle, as Load prepares it. A module without the symbol is unloaded
// again before the exception leaves.
void ServiceMaker::GetFactoryEntry() {
  void* symbol = platform::FindSymbol(cell_->handle, "yraGetObjectFactory");
  if (symbol == nullptr) {
    yra::result_t code = LastPlatformResult();
    FreeModule();
    Fail(107, code);
  }
  entry_ = reinterpret_cast<FactoryLookup>(symbol);
}

// A null lookup becomes kInvalidArgument and a success without a factory becomes kUnexpected, so
// the registry is not handed a null factory.
void ServiceMaker::RegisterFactory(FactoryLookup lookup, std::uint32_t class_id) {
  yra::ref_ptr<yra::IObjectFactory> factory;
  yra::result_t rc =
      lookup != nullptr ? lookup(locator_, class_id, factory.put()) : yra::kInvalidArgument;
  if (yra::Succeeded(rc) && !factory) rc = yra::kUnexpected;
  if (yra::Failed(rc))
    Fail(50, "ServiceMaker::RegisterFactory Can't get object factory, clsid = " + HexId(class_id),
         rc);
  auto registry = yra::GetInterfacePtr<yra::IObjectFactoryRegistry>(locator_);
  rc = registry->RegisterFactory(class_id, factory.get());
  if (yra::Failed(rc))
    Fail(53, "ServiceMaker::RegisterFactory Register failed, clsid = " + HexId(class_id), rc);
}

// The lookup serves only as a question whether the module knows the class: the factory it returns
// is not used, and an answer other than kOk leaves the registry untouched.
void ServiceMaker::UnregisterFactory(FactoryLookup lookup, std::uint32_t class_id) noexcept {
  try {
    if (lookup == nullptr) return;
    yra::ref_ptr<yra::IObjectFactory> factory;
    if (lookup(locator_, class_id, factory.put()) != yra::kOk) return;
    auto registry = yra::GetInterfacePtr<yra::IObjectFactoryRegistry>(locator_);
    registry->UnregisterFactory(class_id);
  } catch (...) {
    // Withdrawing is best effort: the registry's answer does not matter here.
  }
}

// rc starts as kInvalidArgument, so a null lookup or a null out fails without a call into the
// module. Lookup and creation failures share one message; the code tells them apart.
void ServiceMaker::CreateTyped(FactoryLookup lookup, std::uint32_t class_id, std::uint32_t iid,
                               void** out) {
  yra::ref_ptr<yra::IObjectFactory> factory;
  yra::result_t rc = yra::kInvalidArgument;
  if (lookup != nullptr && out != nullptr) {
    rc = lookup(factory_locator_, class_id, factory.put());
    // A lookup that says yes without a factory is a failure of the module.
    if (yra::Succeeded(rc) && !factory) rc = yra::kUnexpected;
    if (yra::Succeeded(rc)) rc = factory->CreateInstance(factory_locator_, iid, out);
  }
  if (yra::Failed(rc))
    Fail(180, "ServiceMaker::Create: CreateInstanceDirect failed, clsid = " + HexId(class_id), rc);
}

void ServiceMaker::Create(FactoryLookup lookup, std::uint32_t class_id, void** out) {
  CreateTyped(lookup, class_id, yra::kIidObject, out);
}

void ServiceMaker::CreatePackedIOFactory(FactoryLookup lookup, void** out) {
  CreateTyped(lookup, kPackedIOFactoryClassId, kPackedIOFactoryIid, out);
}

void ServiceMaker::Register(const std::uint32_t* iids_begin, const std::uint32_t* iids_end,
                            std::uint32_t service_id, yra::IObject* object) {
  // The number shown after "clsid" in the failure message is the service id.
  yra::result_t rc = registry_->RegisterService(service_id, iids_begin, iids_end, object);
  if (yra::Failed(rc))
    Fail(124, "ServiceMaker::Register: RegisterService failed, clsid = " + HexId(service_id), rc);
}

// A kNotFound is not excused here, unlike in UnregisterEach.
void ServiceMaker::Unregister(std::uint32_t service_id) {
  yra::result_t rc = registry_->UnregisterService(service_id);
  if (yra::Failed(rc)) Fail(37, rc);
}

// Goes on to the end of the range after a failure and then throws the first one. If four ids
// answer kOk, kNotFound, failure A and failure B, all four are tried and A is thrown.
void ServiceMaker::UnregisterEach(const std::uint32_t* ids_begin, const std::uint32_t* ids_end) {
  yra::result_t first_failure = yra::kOk;
  for (const std::uint32_t* id = ids_begin; id != ids_end; ++id) {
    yra::result_t rc = registry_->UnregisterService(*id);
    if (yra::Failed(rc) && rc != yra::kNotFound && yra::Succeeded(first_failure))
      first_failure = rc;
  }
  if (yra::Failed(first_failure)) Fail(37, first_failure);
}
