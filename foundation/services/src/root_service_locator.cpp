/*
 * Loads the yra services library at run time, asks its exported entry for the root class factory
 * and keeps the service locator which that factory creates. LoadFrom drops the result of an
 * earlier load first and sets module_ and locator_ together at the end, so a failed load leaves
 * the object empty. Release goes the other way: the locator is let go before the module that
 * supplied it.
 */
#include <yra/root_service_locator.h>

#include <platform/dynlib.h>
#include <platform/errors.h>

#include <yra/exception.h>
#include <yra/ref_ptr.h>
#include <yra/services_module.h>

namespace {

constexpr char kSource[] = "root_service_locator";
constexpr char kEntry[] = "yraGetObjectFactory";

void Anchor() {}

}  // namespace

RootServiceLocator::~RootServiceLocator() { Release(); }

// The suffix is added without looking at the name: "abc" gives "abc.dll", and "abc.dll" would give
// "abc.dll.dll".
std::string RootServiceLocator::LibraryPath(std::string_view name) {
  std::string path(name);
  path += ".dll";
  return path;
}

void RootServiceLocator::Load() { LoadFrom(yra::kServicesLibraryName); }

void RootServiceLocator::LoadFrom(std::string_view library_name) {
  Release();
  std::string path = LibraryPath(library_name);
  void* module = platform::LoadModule(path, reinterpret_cast<const void*>(&Anchor));
  if (module == nullptr) {
    // The error is read first because the calls that build the message may replace the thread's
    // last error.
    yra::result_t code = yra::ResultFromWin32Error(platform::GetLastError());
    const platform::ModuleLoadFailure failure =
        platform::DescribeModuleLoadFailure(path, reinterpret_cast<const void*>(&Anchor));
    throw yra::CheckResultFailedException(
        kSource, 129,
        std::string_view("Can not load yra services library: '" + failure.folder + "/" + failure.file + " (" +
                         failure.reason + ")"),
        code);
  }
  auto entry = reinterpret_cast<yraGetObjectFactoryFn>(platform::FindSymbol(module, kEntry));
  if (entry == nullptr) {
    yra::result_t code = yra::ResultFromWin32Error(platform::GetLastError());
    platform::FreeModule(module);
    throw yra::CheckResultFailedException(
        kSource, 132,
        std::string_view(std::string("Can not load yra services library: can not find symbol: '") +
                         kEntry),
        code);
  }
  yra::ref_ptr<yra::IObjectFactory> factory;
  yra::result_t rc = entry(nullptr, yra::kRootServiceLocatorClassId, factory.put());
  // An entry that says yes without a factory has given nothing to go on.
  if (yra::Succeeded(rc) && !factory) rc = yra::kUnexpected;
  if (yra::Failed(rc)) {
    platform::FreeModule(module);
    throw yra::CheckResultFailedException(kSource, 136, rc);
  }
  yra::IServiceLocator* locator = nullptr;
  rc = factory->CreateInstance(nullptr, yra::kIidServiceLocator, reinterpret_cast<void**>(&locator));
  // The factory came from the module, so its reference has to go before FreeModule below can
  // unload the code behind it.
  factory.reset();
  if (yra::Failed(rc) || locator == nullptr) {
    platform::FreeModule(module);
    throw yra::CheckResultFailedException(kSource, 137, yra::Failed(rc) ? rc : yra::kUnexpected);
  }
  module_ = module;
  locator_ = locator;
}

// Each pointer is cleared after use, so the destructor does nothing more after an explicit
// Release.
void RootServiceLocator::Release() noexcept {
  if (locator_ != nullptr) {
    locator_->Release();
    locator_ = nullptr;
  }
  if (module_ != nullptr) {
    platform::FreeModule(module_);
    module_ = nullptr;
  }
}
