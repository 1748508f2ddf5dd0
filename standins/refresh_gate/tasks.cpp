#include "tasks.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <utility>

#include <yra/exception_catch.h>
#include <yra/interface_query.h>
#include <yra/service_registry.h>
#include <yra/storage.h>
#include <yra/trace_stream.h>
#include <platform/file.h>

#include "bases.h"
#include "gate_objects.h"
#include "module_factory.h"
#include "servers.h"

#include <standin/providers.h>

namespace refresh {
namespace {

constexpr char kModule[] = "refresh_gate";
constexpr char kStateNode[] = "refresh";

std::string FlagsText(const update::TaskFlags& flags) {
  std::string text;
  for (std::size_t i = 0; i < sizeof flags.values; ++i) {
    if (i) text += ',';
    text += std::to_string(flags.values[i]);
  }
  return text;
}

std::string StatusesText(const std::vector<std::int32_t>& statuses) {
  std::string text;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(statuses[i]);
  }
  return text;
}

yra::result_t CreateGateObject(yra::IServiceLocator* locator, yra::clsid_t clsid, yra::iid_t iid, void** out) {
  switch (clsid) {
    case update::kClsidGateSettings: return CreateAndQuery<GateSettings>(locator, clsid, iid, out);
    case update::kClsidGateSources: return CreateAndQuery<GateSources>(locator, clsid, iid, out);
    case update::kClsidTargetFilter: return CreateAndQuery<TargetFilterProvider>(locator, clsid, iid, out);
    case update::kClsidGatePublished: return CreateAndQuery<PublishedObject>(locator, clsid, iid, out);
    case update::kClsidTaskFactory:
    case update::kClsidReleaseDateFactory: return CreateAndQuery<TaskFactory>(locator, clsid, iid, out);
    default: return yra::kNotImplemented;
  }
}

bool OffersClass(yra::clsid_t clsid) {
  switch (clsid) {
    case update::kClsidGateSettings:
    case update::kClsidGateSources:
    case update::kClsidTargetFilter:
    case update::kClsidGatePublished:
    case update::kClsidTaskFactory:
    case update::kClsidReleaseDateFactory: return true;
    default: return false;
  }
}

// The library's node in the persistent storage the updater offers, when it
// offers one.
yra::result_t StateNode(yra::IServiceLocator* locator, yra::ref_ptr<yra::IStorage>* storage,
                        yra::ref_ptr<yra::IStorage>* node) {
  if (locator == nullptr) return yra::kNotFound;
  yra::result_t r = locator->GetInterface(update::kIidPersistentStorage, 0, storage->put_void());
  if (yra::Failed(r)) return r;
  // One node for the library's state: CreateNode always adds another, so
  // the file would grow with every update run.
  r = (*storage)->GetNode(kStateNode, node->put());
  if (yra::Failed(r)) r = (*storage)->CreateNode(kStateNode, node->put());
  return r;
}

// Keeps the outcome of a bases update where the next run (and the tests) can
// read it.
yra::result_t KeepInPersistentStorage(yra::IServiceLocator* locator, const TaskOutcome& outcome) {
  yra::ref_ptr<yra::IStorage> storage, node;
  yra::result_t r = StateNode(locator, &storage, &node);
  if (yra::Failed(r)) return r;
  yra::StorageValue value;
  value.Set<yra::StorageValue::kInt32>(outcome.result);
  r = node->SetValue("last_result", &value, nullptr);
  if (yra::Succeeded(r) && outcome.haveDate) {
    value.Set<yra::StorageValue::kUInt64>(outcome.releaseDate);
    r = node->SetValue("release_date", &value, nullptr);
  }
  if (yra::Succeeded(r)) r = storage->Flush();
  return r;
}

// Remembers where the bases and their backup are, so that the library, when
// it is next loaded, can finish a run that was killed there before anything
// reads the bases. Written only when it changed.
void RememberFolders(yra::IServiceLocator* locator, const CopiedSettings& settings) {
  yra::ref_ptr<yra::IStorage> storage, node;
  if (yra::Failed(StateNode(locator, &storage, &node))) return;
  const std::pair<const char*, const std::string*> values[] = {
      {"bases_core", &settings.baseFolder}, {"bases_data", &settings.dataFolder}, {"backup", &settings.backupFolder}};
  bool changed = false;
  for (const auto& [name, text] : values) {
    yra::StorageValue value;
    value.Emplace<yra::StorageValue::kString>();
    if (yra::Succeeded(node->GetValue(name, &value, nullptr)))
      if (const yra::string8_t* held = value.Get<yra::StorageValue::kString>())
        if (std::string_view(held->data(), held->size()) == *text) continue;
    value.Set<yra::StorageValue::kString>(yra::string8_t(text->data(), text->size()));
    if (yra::Succeeded(node->SetValue(name, &value, nullptr))) changed = true;
  }
  if (changed) storage->Flush();
}

// A remembered folder, or "" when none is.
std::string RememberedFolder(yra::IStorage* node, const char* name) {
  yra::StorageValue value;
  value.Emplace<yra::StorageValue::kString>();
  if (yra::Failed(node->GetValue(name, &value, nullptr))) return std::string();
  const yra::string8_t* held = value.Get<yra::StorageValue::kString>();
  return held != nullptr ? std::string(held->data(), held->size()) : std::string();
}

// Publishes the release-date factory so that the updater can withdraw it.
void PublishDateFactory(yra::IServiceLocator* locator, yra::IObject* factory, CallRecord& record) {
  const yra::iid_t iids[] = {update::kIidReleaseDateFactory};
  yra::result_t service = yra::kNotFound;
  yra::result_t published = yra::kNotFound;
  if (locator != nullptr) {
    yra::ref_ptr<yra::IServiceRegistry> registry;
    if (yra::Succeeded(locator->GetInterface(yra::kIidServiceRegistry, 0, registry.put_void())))
      service = registry->RegisterService(update::kServiceReleaseDateFactory, iids, iids + 1, factory);
    yra::ref_ptr<yra::IObjectFactoryRegistry> factories;
    yra::ref_ptr<yra::IObjectFactory> classFactory;
    if (yra::Succeeded(locator->GetInterface(yra::kIidObjectFactoryRegistry, 0, factories.put_void())) &&
        yra::Succeeded(GetGateClassFactory(update::kClsidReleaseDateFactory, classFactory.put())))
      published = factories->RegisterFactory(update::kClsidReleaseDateFactory, classFactory.get());
  }
  record.AddCode("register_service", service).AddCode("register_factory", published);
}

// The folder this module was loaded from, where its settings lie.
std::string ModuleFolder() {
  std::string folder;
  if (platform::GetModuleDirectory(reinterpret_cast<const void*>(&ModuleFolder), &folder) != 0) folder.clear();
  return folder;
}

// Holds an install or a restore at a step when the control file asks for it.
StepHook StepHolds(const Control& control) {
  return [control](const char* step) {
    constexpr std::uint64_t kLongestHoldMs = 3600 * 1000;
    std::uint64_t ms = 0;
    const std::optional<std::string> text = control.Get(std::string("hold.") + step);
    if (!text || !ParseNumberU64(*text, &ms) || ms == 0) return;
    CallRecord("Hold").Add("step", step).AddNumber("ms", static_cast<std::int64_t>(std::min(ms, kLongestHoldMs)))
        .Write(control);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, kLongestHoldMs)));
  };
}

// Fills the file system of the file the control file names for the step,
// so that the run meets a full disk from there on.
void FillIfAsked(const Control& control, const char* step) {
  const std::optional<std::string> path = control.Get(std::string("fill.") + step);
  if (!path || path->empty()) return;
  CallRecord("Fill").Add("step", step).Add("file", *path).Write(control);
  std::ofstream filler(*path, std::ios::binary | std::ios::app);
  const std::string chunk(65536, '\0');
  while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && filler.flush()) {
  }
}

// Holds an install or a restore at a step, or fills its disk there, as the
// control file asks.
StepHook StepsAsked(const Control& control) {
  const StepHook holds = StepHolds(control);
  return [control, holds](const char* step) {
    holds(step);
    FillIfAsked(control, step);
  };
}

// Holds the task when the control file asks for it; the "Delay" line goes to
// the call log first, so a test can wait for it instead of guessing. A test
// ends the hold early by taking the key out of the control file (or changing
// it), which is looked at again every few milliseconds; so does a stop the
// host asks for (then true).
bool HoldIfAsked(const Control& control, const std::string& task, const StopCheck& stopped) {
  constexpr std::uint64_t kLongestDelayMs = 3600 * 1000;
  constexpr auto kLookAgain = std::chrono::milliseconds(10);
  const std::string key = "delay." + task;
  const std::optional<std::string> text = control.Get(key);
  std::uint64_t ms = 0;
  if (!text || !ParseNumberU64(*text, &ms) || ms == 0) return false;
  if (ms > kLongestDelayMs) ms = kLongestDelayMs;
  CallRecord("Delay").Add("task", task).AddNumber("ms", static_cast<std::int64_t>(ms)).Write(control);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kLookAgain, until - std::chrono::steady_clock::now()));
    if (stopped && stopped()) return true;
    if (Control::Load().Get(key) != text) return false;
  }
  return false;
}

// Whether the host asks the task to end, as its observer says (never, for
// an observer that offers no such question).
StopCheck StopOf(update::IUpdateObserver* observer) {
  yra::ref_ptr<update::IUpdateStopQuery> query;
  if (observer == nullptr || yra::Failed(observer->QueryInterface(update::kIidUpdateStopQuery, query.put_void())) ||
      !query)
    return {};
  return [query] {
    std::int32_t stop = 0;
    return yra::Succeeded(query->StopRequested(&stop)) && stop != 0;
  };
}

// A network server, contacted as the real library would: through the proxy
// the engine's proxy provider names for it ("Proxy" line). This library has
// no network, so the connection fails; when it went through a proxy, the
// failure is reported to the provider ("FailedConnect" line), which tells
// the user (event 8).
TaskOutcome ContactNetworkServer(yra::IServiceLocator* locator, const std::string& server, const Control& control) {
  const standin::ProxyAnswer proxy = standin::ResolveProxy(locator, server);
  CallRecord("Proxy").Add("server", server).AddNumber("provider", proxy.provider ? 1 : 0)
      .AddCode("result", proxy.result).Add("proxies", proxy.text).Write(control);
  if (proxy.proxy) {
    const yra::result_t reported = standin::ReportFailedConnect(locator, server, *proxy.proxy);
    CallRecord("FailedConnect").Add("server", server).Add("proxy", proxy.text.substr(0, proxy.text.find(',')))
        .AddCode("result", reported).Write(control);
  }
  return TaskOutcome{-4, update::kResultNetworkError, false, 0,
                     proxy.proxy ? "no network in this library (through the proxy)" : "no network in this library"};
}

// A folder the library finds through the engine's environment provider
// (%Data%, %SelfUpdateFolder%), or "" when it offers none; the expansion is
// written into the task's line.
std::string EnvironmentFolder(yra::IServiceLocator* locator, const char* placeholder, const char* field,
                              CallRecord& record) {
  yra::result_t r = 0;
  const std::optional<std::string> folder = standin::Expand(locator, placeholder, &r);
  if (folder) record.Add(field, *folder);
  else record.AddCode(std::string(field) + "_result", r);
  return folder.value_or(std::string());
}

}  // namespace

void FinishEarlierRunAtLoad(yra::IServiceLocator* locator) noexcept {
  try {
    if (locator == nullptr) return;
    yra::ref_ptr<yra::IStorage> storage, node;
    if (yra::Failed(locator->GetInterface(update::kIidPersistentStorage, 0, storage.put_void())) ||
        yra::Failed(storage->GetNode(kStateNode, node.put())))
      return;
    const BasesFolders folders{RememberedFolder(node.get(), "bases_core"), RememberedFolder(node.get(), "bases_data")};
    if (folders.baseFolder.empty() || folders.dataFolder.empty()) return;
    const std::string detail = FinishEarlierWork(folders, RememberedFolder(node.get(), "backup"));
    CallRecord("Recover").Add("core", folders.baseFolder).Add("detail", detail).Write(Control::Load());
  } catch (...) {
    // Loading goes on; the next task finishes the work instead.
  }
}

const char* TaskKindName(TaskKind kind) noexcept {
  switch (kind) {
    case TaskKind::kUpdate: return "update";
    case TaskKind::kSelfUpdate: return "selfupdate";
    case TaskKind::kRollback: return "rollback";
    case TaskKind::kDate: return "date";
    case TaskKind::kFetch: return "fetch";
  }
  return "?";
}

yra::result_t GetGateClassFactory(yra::clsid_t clsid, yra::IObjectFactory** out) noexcept {
  return LookupFactory(kModule, clsid, OffersClass(clsid) ? &CreateGateObject : nullptr, out);
}

// --- factory -----------------------------------------------------------------

TaskFactory::TaskFactory(yra::IServiceLocator* locator, yra::clsid_t, yra::iid_t createdAs)
    : ObjectRootEx(locator), createdAs_(createdAs), refuseSink_(Control::Load().Get("fail.QuerySettingsSink").has_value()) {}

void* TaskFactory::FindInterface(yra::iid_t iid) noexcept {
  switch (iid) {
    case yra::kIidObject: return static_cast<update::IUpdaterSettingsSink*>(this);
    case update::kIidUpdaterSettingsSink:
      return refuseSink_ ? nullptr : static_cast<update::IUpdaterSettingsSink*>(this);
    case update::kIidBasesUpdateFactory: return static_cast<update::IBasesUpdateTaskFactory*>(this);
    case update::kIidSelfUpdateFactory: return static_cast<update::ISelfUpdateTaskFactory*>(this);
    case update::kIidRollbackFactory: return static_cast<update::IRollbackTaskFactory*>(this);
    case update::kIidReleaseDateFactory: return static_cast<update::IReleaseDateTaskFactory*>(this);
    default: return nullptr;
  }
}

yra::result_t TaskFactory::SetSettings(const update::UpdaterSettings* s) {
  Control control;
  yra::result_t r = yra::kOk;
  try {
    control = Control::Load();
    CallRecord record("SetSettings");
    record.Add("factory", "0x" + Hex8(createdAs_));
    if (s == nullptr) {
      r = yra::kInvalidArgument;
    } else {
      record.AddNumber("sources", static_cast<std::int64_t>(s->sources.size()));
      for (std::size_t i = 0; i < s->sources.size(); ++i) {
        const update::UpdateSource& src = s->sources.data()[i];
        const std::string at = "source" + std::to_string(i) + ".";
        record.AddNumber(at + "kind", src.kind).Add(at + "location", src.location).Add(at + "extra", src.extra)
            .AddNumber(at + "added", src.added ? 1 : 0);
      }
      record.AddNumber("mode", s->mode)
          .Add("base", s->baseFolder)
          .Add("data", s->dataFolder)
          .Add("temp", s->tempFolder)
          .Add("backup", s->backupFolder)
          .Add("reserved232", s->reserved232)
          .Add("index", s->indexFile)
          .Add("config", s->configFile)
          .Add("reserved376", s->reserved376)
          .AddNumber("reserved424", s->reserved424)
          .Add("reserved432", s->reserved432);
      if (std::optional<yra::result_t> forced = control.Failure("SetSettings")) {
        r = *forced;
      } else {
        CopiedSettings copy;
        for (const update::UpdateSource& src : s->sources) copy.sources.push_back({src.kind, Utf8(src.location)});
        copy.mode = s->mode;
        copy.baseFolder = Utf8(s->baseFolder);
        copy.dataFolder = Utf8(s->dataFolder);
        copy.tempFolder = Utf8(s->tempFolder);
        copy.backupFolder = Utf8(s->backupFolder);
        settings_ = std::move(copy);
        haveSettings_ = true;
      }
    }
    record.AddCode("result", r).Write(control);
  } catch (...) {
    r = yra::ResultFromCurrentException();
  }
  return r;
}

yra::result_t TaskFactory::MakeTask(TaskKind kind, const char* name, CallRecord& record, update::IUpdateTask** task) {
  Control control = Control::Load();
  yra::result_t r = yra::kOk;
  if (task == nullptr) {
    r = yra::kInvalidArgument;
  } else {
    *task = nullptr;
    if (std::optional<yra::result_t> forced = control.Failure(std::string("CreateTask.") + name)) {
      r = *forced;
    } else if (control.Get(std::string("fail.NoTask.") + name)) {
      r = yra::kOk;  // a faulty library: yes, but no task
    } else if (!haveSettings_) {
      r = yra::kNotInitialized;
    } else {
      auto* object = yra::SimpleObjectFactory::New<Task>(GetServiceLocator(), kind, settings_,
                                                         static_cast<update::IUpdaterSettingsSink*>(this));
      *task = object;
    }
  }
  record.AddCode("result", r).Write(control);
  return r;
}

yra::result_t TaskFactory::CreateTask(const update::BasesUpdateOptions* o, update::IUpdateTask** task) {
  try {
    CallRecord record("CreateTask");
    record.Add("task", "update").Add("factory", "0x" + Hex8(createdAs_));
    if (o == nullptr) return yra::kInvalidArgument;
    record.Add("parameters", o->parameters).Add("flags", FlagsText(o->flags))
        .AddNumber("extra", static_cast<std::int64_t>(o->extra.size())).AddNumber("reserved88", o->reserved88 ? 1 : 0);
    return MakeTask(haveSettings_ && settings_.mode == update::kModeFetch ? TaskKind::kFetch : TaskKind::kUpdate,
                    "update", record, task);
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

yra::result_t TaskFactory::CreateTask(const update::SelfUpdateOptions* o, update::IUpdateTask** task) {
  try {
    CallRecord record("CreateTask");
    record.Add("task", "selfupdate").Add("factory", "0x" + Hex8(createdAs_));
    if (o == nullptr) return yra::kInvalidArgument;
    record.Add("parameters", o->parameters).Add("flags", FlagsText(o->flags));
    return MakeTask(TaskKind::kSelfUpdate, "selfupdate", record, task);
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

yra::result_t TaskFactory::CreateRollback(const update::BasesUpdateOptions* o, update::IUpdateTask** task) {
  try {
    CallRecord record("CreateTask");
    record.Add("task", "rollback").Add("factory", "0x" + Hex8(createdAs_));
    if (o == nullptr) return yra::kInvalidArgument;
    record.Add("parameters", o->parameters).Add("flags", FlagsText(o->flags))
        .AddNumber("extra", static_cast<std::int64_t>(o->extra.size())).AddNumber("reserved88", o->reserved88 ? 1 : 0);
    return MakeTask(TaskKind::kRollback, "rollback", record, task);
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

yra::result_t TaskFactory::CreateTask(const update::ReleaseDateOptions* o, update::IUpdateTask** task) {
  try {
    CallRecord record("CreateTask");
    record.Add("task", "date").Add("factory", "0x" + Hex8(createdAs_));
    if (o == nullptr) return yra::kInvalidArgument;
    record.Add("parameters", o->parameters).Add("flags", FlagsText(o->flags)).AddNumber("reserved56", o->reserved56);
    return MakeTask(TaskKind::kDate, "date", record, task);
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

// --- task ----------------------------------------------------------------------

Task::Task(yra::IServiceLocator* locator, TaskKind kind, CopiedSettings settings, yra::IObject* factory)
    : ObjectRootEx(locator), kind_(kind), settings_(std::move(settings)), factory_(factory) {}

void Task::TraceFailure(const std::string& task, const std::string& detail) noexcept {
  try {
    yra::StoreServiceStrategy services(GetServiceLocator());
    yra::TraceRecord line(services.GetCachedTracer(), yra::kTraceError);
    if (!line) return;
    yra::TraceStream stream(line);
    stream << "refresh_gate: " << task << " failed: " << detail;
  } catch (...) {
    // A host without a tracer only loses the explanation, not the result.
  }
}

yra::result_t Task::Update(update::IUpdateObserver* observer) {
  try {
    const Control control = Control::Load();
    const std::string name = TaskKindName(kind_);
    CallRecord record("Update");
    record.Add("task", name).AddNumber("observer", observer != nullptr ? 1 : 0);
    const StopCheck stopped = StopOf(observer);
    if (HoldIfAsked(control, name, stopped)) {
      record.AddCode("result", yra::kOperationCancelled).Add("detail", "stopped while held").Write(control);
      return yra::kOperationCancelled;
    }
    if (std::optional<yra::result_t> forced = control.Failure("Update." + name)) {
      record.AddCode("result", *forced).Write(control);
      return *forced;
    }

    // The data folder comes with the settings; a library given none finds
    // it where the engine says its data lives.
    const std::string environmentData =
        kind_ == TaskKind::kSelfUpdate ? std::string() : EnvironmentFolder(GetServiceLocator(), "%Data%", "env_data", record);
    const BasesFolders folders{settings_.baseFolder,
                               settings_.dataFolder.empty() ? environmentData : settings_.dataFolder};
    // A fetch leaves the bases alone, and what is remembered of them too.
    if (kind_ != TaskKind::kSelfUpdate && kind_ != TaskKind::kFetch && !folders.baseFolder.empty() &&
        !folders.dataFolder.empty()) {
      CopiedSettings worked = settings_;
      worked.dataFolder = folders.dataFolder;
      RememberFolders(GetServiceLocator(), worked);
    }
    TaskOutcome outcome;
    const bool keepManifest = control.Get("keep.manifest") != std::optional<std::string>("no");
    switch (kind_) {
      case TaskKind::kFetch:
      case TaskKind::kUpdate: {
        outcome = TaskOutcome{-4, update::kResultNoSourceFile, false, 0, "no update source"};
        // Each place is tried in turn until one has an update (or a failure
        // other than having none).
        const auto tryPlace = [&](const std::string& place) {
          record.Add("source", place);
          if (IsNetworkAddress(place))
            outcome = ContactNetworkServer(GetServiceLocator(), place, control);
          else if (kind_ == TaskKind::kFetch) {
            outcome = FetchFromSource(place, folders, settings_.tempFolder, stopped, keepManifest);
            if (outcome.status == 0) FillIfAsked(control, "fetched");
          }
          else
            outcome = UpdateFromSource(place, folders, settings_.backupFolder, StepsAsked(control), keepManifest,
                                       !settings_.tempFolder.empty() && place == settings_.tempFolder);
          return outcome.status != -4;
        };
        for (const CopiedSource& source : settings_.sources) {
          if (source.kind == update::kSourceLocation) {
            if (tryPlace(source.location)) break;
          } else if (source.kind == update::kSourceServers) {
            const ServerList list = LoadServerList(ModuleFolder());
            record.Add("servers_file", list.file);
            if (list.servers.empty()) {
              outcome = TaskOutcome{-4, update::kResultNetworkError, false, 0, "no update servers: " + list.problem};
              continue;
            }
            bool done = false;
            for (const std::string& server : list.servers)
              if ((done = tryPlace(server))) break;
            if (done) break;
          }
        }
        break;
      }
      case TaskKind::kSelfUpdate: {
        // Its own components would be updated in the engine's self-update
        // folder; this library has none to update there.
        const std::string own = EnvironmentFolder(GetServiceLocator(), "%SelfUpdateFolder%", "env_self_update", record);
        outcome = TaskOutcome{1, 1, false, 0,
                              own.empty() ? "no components of its own to update"
                                          : "no components of its own to update in " + own};
        break;
      }
      case TaskKind::kRollback:
        outcome = RestoreFromBackup(folders, settings_.backupFolder, StepsAsked(control));
        break;
      case TaskKind::kDate: {
        outcome = TaskOutcome{0, 0, true, update::kNoReleaseDate, "no bases installed"};
        if (InstalledReleaseDate(folders, settings_.backupFolder, &outcome.releaseDate))
          outcome.detail = "installed bases";
        if (control.Get("fail.RegisterDate"))
          record.Add("register", "skipped");
        else
          PublishDateFactory(GetServiceLocator(), factory_.get(), record);
        break;
      }
    }

    // Statuses and the date the observer gets: the task's own unless forced.
    std::vector<std::int32_t> statuses;
    if (kind_ != TaskKind::kDate) statuses.push_back(outcome.status);
    if (std::optional<std::string> forced = control.Get("status." + name)) ParseNumberList(*forced, &statuses);
    bool haveDate = outcome.haveDate;
    std::uint64_t date = outcome.releaseDate;
    if (std::optional<std::string> forced = control.Get("date." + name)) {
      haveDate = *forced != "none" && ParseNumberU64(*forced, &date);
    }
    yra::result_t result = outcome.result;
    if (std::optional<std::string> forced = control.Get("result." + name)) {
      std::int64_t value = 0;
      if (ParseNumber(*forced, &value)) result = static_cast<yra::result_t>(static_cast<std::uint32_t>(value));
    }

    if (observer != nullptr) {
      yra::ref_ptr<update::IReleaseDateVisitor> dates;
      if (haveDate && yra::Succeeded(observer->QueryInterface(update::kIidReleaseDateVisitor, dates.put_void())))
        dates->VisitReleaseDate(&date);
      yra::ref_ptr<update::IUpdateResultVisitor> results;
      if (!statuses.empty() &&
          yra::Succeeded(observer->QueryInterface(update::kIidUpdateResultVisitor, results.put_void())))
        for (std::int32_t status : statuses) results->VisitUpdateResult(&status);
    }
    if (kind_ == TaskKind::kUpdate)
      record.AddCode("persistent", KeepInPersistentStorage(GetServiceLocator(), outcome));

    // Why an update or restore did not happen goes to the host's log, so
    // that a failing call names what is wrong (the source folder, the list
    // of update servers), not only its code.
    // A fetched copy that the bases changed under is fetched again, no failure.
    if (kind_ != TaskKind::kDate && outcome.status < 0 && !outcome.fetchAgain) TraceFailure(name, outcome.detail);

    record.Add("statuses", StatusesText(statuses));
    if (haveDate) record.Add("date", std::to_string(date));
    record.Add("detail", outcome.detail).AddCode("result", result).Write(control);
    return result;
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

}  // namespace refresh
