// Updater construction, destruction and task factories.
#include <updater/updater.h>

#include <utility>

#include <storage/object_factory.h>
#include <storage/storage_serializer.h>
#include <platform/dynlib.h>
#include <updater/persistent_storage.h>
#include <yra/exception.h>
#include <yra/exception_catch.h>
#include <yra/interface_query.h>
#include <yra/path.h>
#include <yra/to_string.h>

namespace updater {

namespace {

constexpr char kSource[] = "updater";

// Creates `clsid` from `maker`'s module as `iid` and registers it as a
// service under the class id with the one-entry interface list.
void CreateAndRegister(ServiceMaker& maker, yra::clsid_t clsid, yra::iid_t iid) {
  yra::ref_ptr<yra::IObject> object;
  maker.CreateTyped(maker.ModuleEntry(), clsid, iid, object.put_void());
  // The interface list is passed as a begin and an end pointer, so iids + 1 closes a list of one
  // entry.
  const std::uint32_t iids[] = {iid};
  maker.Register(iids, iids + 1, clsid, object.get());
}

// Anchor for the module-name rule: the modules resolve in the folder of the
// binary that holds this code, as the makers that loaded them resolve them.
void PinAnchor() {}

}  // namespace

Updater::Updater(yra::IServiceLocator* locator, const zepsdk::PlatformInfo& platform, std::string updateDir,
                 UpdaterOwner* engine)
    : holder_(locator),
      os_(platform.GetOs()),
      arch_(platform.GetArch()),
      sysarch_(platform.GetSysArch()),
      updateDir_(std::move(updateDir)),
      gate_(locator),
      info_(locator),
      engine_(engine) {
  // A constructor that throws gets no call of ~Updater, so the catch block has to withdraw what
  // was registered up to then. Withdraw copes with a half-done start, as a service that was never
  // registered counts as removed.
  try {
    // The order matters from here on. The two storage steps take their objects from a factory
    // function in place of a module entry, so they can run before the loads.
    // RegisterLibraryServices uses the entry of both modules and must follow both loads.
    // LoadTargetFilter asks the locator for the provider that RegisterLibraryServices has just
    // registered, so it comes last.
    RegisterStorageServices();
    RegisterSerializerService();
    gate_.Load(update::kGateModuleName);
    info_.Load(update::kInfoModuleName);
    RegisterLibraryServices();
    LoadTargetFilter();
  } catch (...) {
    // Nothing registered may outlive a failed construction: the services
    // hold the locator, and the library's objects would outlive its module.
    Withdraw();
    throw;
  }
}

Updater::~Updater() { Withdraw(); }

// Turns a failure to get the tracer into null, so that the noexcept methods, which trace while
// they clean up, are not ended by an exception from here.
yra::ITracer* Updater::Tracer() noexcept {
  try {
    return holder_.GetCachedTracer();
  } catch (...) {
    return nullptr;
  }
}

void Updater::RegisterStorageServices() {
  yra::ref_ptr<yra::IObject> json;
  gate_.CreateTyped(&storage::GetStorageObjectFactory, update::kServiceJsonStorageFactory,
                    update::kIidJsonStorageFactory, json.put_void());
  const std::uint32_t jsonIids[] = {update::kIidJsonStorageFactory};
  gate_.Register(jsonIids, jsonIids + 1, update::kServiceJsonStorageFactory, json.get());

  // The storage is tied to the update folder: its path is derived from updateDir_, so two updaters
  // with different folders do not share this state.
  yra::ref_ptr<IPersistentStorage> persistent =
      PersistentStorage::Create(holder_.GetServiceLocator(), MakePersistentStoragePath(updateDir_));
  const std::uint32_t persistentIids[] = {update::kIidPersistentStorage};
  gate_.Register(persistentIids, persistentIids + 1, update::kServicePersistentStorage, persistent.get());
}

// Works in two steps: the class factory yields a serializer factory, and that one makes the
// serializer. Only the serializer is registered; the reference to the factory is dropped on
// return.
void Updater::RegisterSerializerService() {
  yra::ref_ptr<storage::IStorageSerializerFactory> factory;
  gate_.Create(&storage::GetStorageObjectFactory, storage::kClsidStorageSerializerFactory, factory.put());
  yra::ref_ptr<yra::IObject> serializer;
  const yra::result_t r = factory->Create(nullptr, true, serializer.put_void());
  // Create answers with a code and does not throw for it, so a failure is turned into an exception
  // here, before anything is registered under the serializer's id.
  if (yra::Failed(r)) throw yra::CheckResultFailedException(kSource, __LINE__, r);
  const std::uint32_t iids[] = {update::kIidStorageSerializerEx};
  gate_.Register(iids, iids + 1, update::kServiceStorageSerializer, serializer.get());
}

// Each entry made here has its counterpart in Withdraw: RemoveService for the four objects,
// RemoveFactory for the published class. An entry added here needs one there too, counted against
// the flag of the module it comes from, or that module could be freed while the registry still
// holds its object.
void Updater::RegisterLibraryServices() {
  CreateAndRegister(gate_, update::kClsidGateSettings, update::kIidGateSettings);
  CreateAndRegister(gate_, update::kClsidGateSources, update::kIidGateSources);
  CreateAndRegister(gate_, update::kClsidTargetFilter, update::kIidTargetFilterProvider);
  gate_.RegisterFactory(gate_.ModuleEntry(), update::kClsidGatePublished);
  CreateAndRegister(info_, update::kClsidUpdateMetadata, update::kIidUpdateMetadata);
}

void Updater::LoadTargetFilter() {
  auto provider = yra::GetInterfacePtr<update::ITargetFilterProvider>(holder_.GetServiceLocator());
  // The value is kept for the life of the updater, and BuildParameters sends it as "target" with
  // every task. A failure here throws out of the constructor, so no updater exists without having
  // asked for its filter.
  const yra::result_t r = provider->GetTargetFilter(&targetFilter_);
  if (yra::Failed(r)) throw yra::CheckResultFailedException(kSource, __LINE__, r);
  yra::TraceRecord record(Tracer(), yra::kTraceDebug);
  if (record) {
    yra::TraceStream s(record);
    s << "Loaded target filter value: '" << targetFilter_ << "'";
    s.Commit();
  }
}

// Returns true when nothing is left under the id, whether it was removed now or was not there, and
// false when the registry may still hold the object. Withdraw decides from this answer whether a
// module may be freed. For example, kNotFound gives a debug line and true, while another code
// gives an error line and false.
bool Updater::RemoveService(std::uint32_t id) noexcept {
  try {
    gate_.Unregister(id);
    return true;
  } catch (const yra::ResultCodeException& e) {
    // Withdrawing goes on whatever one removal answers: a service that is
    // already gone (never registered, or taken back after a date query) is
    // only worth a debug line.
    const bool absent = e.GetResult() == yra::kNotFound;
    yra::TraceRecord record(Tracer(), absent ? yra::kTraceDebug : yra::kTraceError);
    if (record) {
      yra::TraceStream s(record);
      s << (absent ? "Updater: service not registered: " : "Updater: cannot remove service: ")
        << yra::AsResultCode{static_cast<yra::result_t>(id)} << ": " << yra::AsResultCodeWithText{e.GetResult()};
      s.Commit();
    }
    return absent;
  } catch (...) {
    yra::TraceCurrentException(Tracer(), "Updater: cannot remove service: ");
    return false;
  }
}

// Returns true when the registry no longer hands out the factory, and false when it still does or
// when asking it threw. As in RemoveService, false means that the module has to stay loaded.
bool Updater::RemoveFactory(ServiceMaker& maker, std::uint32_t clsid) noexcept {
  maker.UnregisterFactory(maker.ModuleEntry(), clsid);
  // The maker does not say whether the registry let go; ask the registry.
  try {
    yra::ref_ptr<yra::IObjectFactoryRegistry> registry;
    if (yra::Failed(holder_.GetServiceLocator()->GetInterface(yra::IObjectFactoryRegistry::kIid, 0,
                                                              registry.put_void())) ||
        !registry)
      return true;  // no registry: nothing can be held in it
    yra::ref_ptr<yra::IObjectFactory> factory;
    if (yra::Failed(registry->GetFactory(clsid, factory.put())) || !factory) return true;
  } catch (...) {
    // The question stayed open, so it is answered as if the factory were still held: keeping a
    // module too long costs memory, while freeing it too early leaves calls into unmapped code.
    return false;
  }
  // Reached only when the registry still returned a factory for the class id after the removal.
  yra::TraceRecord record(Tracer(), yra::kTraceError);
  if (record) {
    yra::TraceStream s(record);
    s << "Updater: cannot remove factory: " << yra::AsResultCode{static_cast<yra::result_t>(clsid)};
    s.Commit();
  }
  return false;
}

void Updater::KeepModuleLoaded(const ServiceMaker& maker, const char* name) noexcept {
  // A maker whose module was never loaded, as after a failed Load in the constructor, has nothing
  // to keep.
  if (!maker.HasModule()) return;
  // One more hold on the module that is never given back: the registry may
  // still release objects whose code lives in it (at its own stop, at the
  // latest), so the maker's release must not be the last one.
  const platform::ModuleHandle pinned =
      platform::LoadModule(ServiceMaker::ModulePath(name), reinterpret_cast<const void*>(&PinAnchor));
  // Both outcomes are traced as errors, since the method is called only after a removal that did
  // not go through.
  yra::TraceRecord record(Tracer(), yra::kTraceError);
  if (record) {
    yra::TraceStream s(record);
    s << "Updater: " << (pinned != nullptr ? "module kept loaded: " : "cannot keep module loaded: ") << name
      << (pinned != nullptr ? ", objects of it may still be registered" : "");
    s.Commit();
  }
}

// Runs from the destructor and from the constructor's catch block, so it may assume nothing about
// which entries exist. The removals are joined with &=, which does not short-circuit: if the
// sources service cannot be removed, gateFree turns false and stays so, yet all later removals
// still run.
void Updater::Withdraw() noexcept {
  bool gateFree = true;
  bool infoFree = true;
  infoFree &= RemoveService(update::kClsidUpdateMetadata);
  gateFree &= RemoveService(update::kClsidTargetFilter);
  gateFree &= RemoveService(update::kClsidGateSources);
  gateFree &= RemoveService(update::kClsidGateSettings);
  // GetBasesDate takes back this service and its factory itself when it succeeds. A query that
  // threw earlier can leave them behind, and then they go here.
  gateFree &= RemoveService(update::kServiceReleaseDateFactory);
  gateFree &= RemoveFactory(gate_, update::kClsidReleaseDateFactory);
  // The answers for this service, the persistent storage and the serializer are dropped on
  // purpose: none of these objects was created through the entry of a loaded module, so they have
  // no say in whether one may be freed.
  RemoveService(update::kServiceJsonStorageFactory);
  RemoveService(update::kServicePersistentStorage);
  // The serializer holds the locator: left registered it would keep the
  // locator (and itself) alive after the updater is gone.
  RemoveService(update::kServiceStorageSerializer);
  gateFree &= RemoveFactory(gate_, update::kClsidGatePublished);
  // A module whose objects the registry may still hold is never freed.
  if (!gateFree) KeepModuleLoaded(gate_, update::kGateModuleName);
  if (!infoFree) KeepModuleLoaded(info_, update::kInfoModuleName);
}

// --- task factories ------------------------------------------------------------

void* Updater::CreateTaskFactory(yra::iid_t iid, const std::string& source, const std::string& backupFolder,
                                 bool addServers, const TaskPlace& place) {
  // The result is a raw pointer that carries one reference, which the caller must adopt as the
  // interface named by iid. Settings start from the defaults and are then narrowed to this
  // updater's folders and to the sources given.
  yra::ref_ptr<yra::IObject> factory;
  gate_.CreateTyped(gate_.ModuleEntry(), update::kClsidTaskFactory, iid, factory.put_void());
  if (!factory) throw yra::CheckResultFailedException(kSource, __LINE__, yra::kUnexpected);
  yra::ref_ptr<update::IUpdaterSettingsSink> sink = yra::ref_ptr<update::IUpdaterSettingsSink>::adopt(
      yra::QueryInterfaceCast<update::IUpdaterSettingsSink>(factory.get(), __LINE__));

  update::UpdaterSettings settings = MakeDefaultUpdaterSettings();
  // Removes the blank default entry, so that the list holds only what the arguments ask for.
  settings.sources.clear();
  // The given location goes in ahead of the servers. A source "/s" with addServers gives two
  // entries in that order, an empty source with addServers gives the servers alone, and an empty
  // source without it leaves the list empty.
  if (!source.empty()) {
    update::UpdateSource given;
    given.kind = update::kSourceLocation;
    given.location = qm_sdk::ToWideFromStdString(source);
    given.added = true;
    settings.sources.push_back(given);
  }
  if (addServers) {
    update::UpdateSource servers;
    servers.kind = update::kSourceServers;
    servers.added = true;
    settings.sources.push_back(servers);
  }
  // place.keepsBackup overrules the switch for tasks that need the folder in any case:
  // InstallFetched and RollbackFrom. Otherwise, with the switch off, the folder argument is
  // ignored.
  if (backupEnabled_ || place.keepsBackup) settings.backupFolder = qm_sdk::ToWideFromStdString(backupFolder);
  settings.mode = place.mode;
  // Without a folder of its own the task keeps the default, "%DataFolder%/temp/".
  if (!place.tempFolder.empty()) settings.tempFolder = qm_sdk::ToWideFromStdString(place.tempFolder);
  std::string base = updateDir_;
  yra::filesystem::AppendPath(base, "core");
  std::string data = updateDir_;
  yra::filesystem::AppendPath(data, "data");
  settings.baseFolder = qm_sdk::ToWideFromStdString(base);
  settings.dataFolder = qm_sdk::ToWideFromStdString(data);
  settings.indexFile = u"index/u1313g.xml";
  settings.configFile = u"updates/upd/updcfg.xml";

  const yra::result_t r = sink->SetSettings(&settings);
  if (yra::Failed(r)) throw yra::CheckResultFailedException(kSource, __LINE__, r);
  // Gives the reference away only after the last step that can throw; up to here the ref_ptr
  // releases the factory on failure.
  return factory.detach();
}

// The cast from void* holds only because the interface id asked for is that of the type cast to.
// The two must change together, here and in the other factory methods, as the compiler cannot
// check the pair.
yra::ref_ptr<update::IReleaseDateTaskFactory> Updater::CreateDateFactory(const std::string& source,
                                                                         const std::string& backupFolder) {
  return yra::ref_ptr<update::IReleaseDateTaskFactory>::adopt(static_cast<update::IReleaseDateTaskFactory*>(
      CreateTaskFactory(update::kIidReleaseDateFactory, source, backupFolder, true)));
}

yra::ref_ptr<update::IRollbackTaskFactory> Updater::CreateRollbackFactory(const std::string& source,
                                                                          const std::string& backupFolder) {
  return yra::ref_ptr<update::IRollbackTaskFactory>::adopt(static_cast<update::IRollbackTaskFactory*>(
      CreateTaskFactory(update::kIidRollbackFactory, source, backupFolder, true)));
}

yra::ref_ptr<update::IBasesUpdateTaskFactory> Updater::CreateUpdateFactory(const std::string& source,
                                                                           const std::string& backupFolder,
                                                                           bool servers) {
  return yra::ref_ptr<update::IBasesUpdateTaskFactory>::adopt(static_cast<update::IBasesUpdateTaskFactory*>(
      CreateTaskFactory(update::kIidBasesUpdateFactory, source, backupFolder, servers)));
}

// No TaskPlace is passed on, so a self-update uses the default mode and temp folder even when
// Fetch starts it, and gets a backup folder only if the backup switch is on.
yra::ref_ptr<update::ISelfUpdateTaskFactory> Updater::CreateSelfUpdateFactory(const std::string& source,
                                                                              const std::string& backupFolder,
                                                                              bool servers) {
  return yra::ref_ptr<update::ISelfUpdateTaskFactory>::adopt(static_cast<update::ISelfUpdateTaskFactory*>(
      CreateTaskFactory(update::kIidSelfUpdateFactory, source, backupFolder, servers)));
}

// Yields one string of the form "arch=..:sysarch=..:os=..:componentid=..:app=..:target=..", built
// as UTF-8 and widened at the end. Tasks differ only in the component list; the other values are
// fixed once the constructor has finished.
yra::string16_t Updater::BuildParameters(const char16_t* componentList) const {
  std::string stream;
  AppendUpdateParameter(stream, yra::string16_t(u"arch"), arch_);
  AppendUpdateParameter(stream, yra::string16_t(u"sysarch"), sysarch_);
  AppendUpdateParameter(stream, yra::string16_t(u"os"), os_);
  AppendUpdateParameter(stream, yra::string16_t(u"componentid"), yra::string16_t(componentList));
  AppendUpdateParameter(stream, yra::string16_t(u"app"), yra::string16_t(kApplicationName));
  AppendUpdateParameter(stream, yra::string16_t(u"target"), targetFilter_);
  return qm_sdk::ToWideFromStdString(stream);
}

}  // namespace updater
