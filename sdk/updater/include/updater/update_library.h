// The update library's interface: the class and interface ids the updater
// creates from the two modules "refresh_gate" and "refresh_info", the
// records it hands them, and the observer interfaces the library calls back.
//
// Contract
// - Every operation returns a yra::result_t; a negative one is a failure. No
//   exception crosses these interfaces in either direction.
// - Records (UpdateSource, UpdaterSettings, the three task option forms) are
//   in-memory records with a fixed layout (little-endian, 64-bit pointers; a
//   wide text is the 48-byte framework string, a list the 32-byte
//   yra::vector_t). The caller owns a record and frees it after the call;
//   the library copies what it keeps.
// - IUpdateTask::Update runs the whole task before it returns. Result:
//   negative, failure; 0, the bases changed; any other value, nothing
//   changed; 0x20420001 and 0x20420002 are partial results. During the run
//   the library may query the observer for IUpdateResultVisitor (status 0,
//   1, 2, -3 to -6; the last one decides), IReleaseDateVisitor (a FILETIME;
//   all bits set is no valid date) and IUpdateStopQuery (whether to end a
//   download). A rollback runs without an observer.
// - Threading: one task runs on the caller's thread; the observer may be
//   called from whatever thread runs the task.
#pragma once

#include <cstddef>
#include <cstdint>

#include <yra/object.h>
#include <yra/result.h>
#include <yra/string.h>
#include <yra/vector.h>

namespace update {

using yra::clsid_t;
using yra::iid_t;
using yra::result_t;

// --- module names -------------------------------------------------------------

inline constexpr char kGateModuleName[] = "refresh_gate";
inline constexpr char kInfoModuleName[] = "refresh_info";

// --- classes created at construction ------------------------------------------

// From refresh_gate, each registered as a service under its class id.
inline constexpr clsid_t kClsidGateSettings = 0x3660914Du;
inline constexpr iid_t kIidGateSettings = 0x68AB8367u;
inline constexpr clsid_t kClsidGateSources = 0x5C0A7F53u;
inline constexpr iid_t kIidGateSources = 0xBC1B15F8u;
inline constexpr clsid_t kClsidTargetFilter = 0xDCB2D247u;
inline constexpr iid_t kIidTargetFilterProvider = 0xBE40287Au;
// From refresh_gate, published in the locator's factory registry.
inline constexpr clsid_t kClsidGatePublished = 0x40F21BACu;
// From refresh_info, registered as a service under its class id.
inline constexpr clsid_t kClsidUpdateMetadata = 0xF28A03B7u;
inline constexpr iid_t kIidUpdateMetadata = 0xA53230CBu;

// --- task factories ---------------------------------------------------------------

inline constexpr clsid_t kClsidTaskFactory = 0x5F91964Eu;
inline constexpr iid_t kIidReleaseDateFactory = 0xEA658366u;
inline constexpr iid_t kIidRollbackFactory = 0xAF0D0DAAu;
inline constexpr iid_t kIidBasesUpdateFactory = 0x18BCCD13u;
inline constexpr iid_t kIidSelfUpdateFactory = 0x0AAFA3BFu;
inline constexpr iid_t kIidUpdaterSettingsSink = 0x636B5B94u;
// The release-date factory is also a class of refresh_gate and a service id:
// a release-date task publishes its factory under both.
inline constexpr clsid_t kClsidReleaseDateFactory = 0xEA658366u;
inline constexpr std::uint32_t kServiceReleaseDateFactory = 0xEA658366u;
// The task interface (its id is the library's own; tasks are handed out
// directly by the factories).
inline constexpr iid_t kIidUpdateTask = 0x2E7D41C9u;

// --- observer ------------------------------------------------------------------------

inline constexpr iid_t kIidUpdateObserver = 0x06DDFF04u;
inline constexpr iid_t kIidUpdateResultVisitor = 0x997745FAu;
inline constexpr iid_t kIidReleaseDateVisitor = 0x1B705F80u;
// Offered by an observer whose host may ask a task to end its download.
inline constexpr iid_t kIidUpdateStopQuery = 0x5E7A0C11u;

// --- services the updater offers the library ------------------------------------

inline constexpr std::uint32_t kServicePersistentStorage = 0x101EC398u;
inline constexpr iid_t kIidPersistentStorage = 0x0EECD30Au;
inline constexpr std::uint32_t kServiceJsonStorageFactory = 0x0D08A85Cu;
inline constexpr iid_t kIidJsonStorageFactory = 0x2D52630Au;
inline constexpr std::uint32_t kServiceStorageSerializer = 0x66053A85u;
inline constexpr iid_t kIidStorageSerializerEx = 0x7CC64BFFu;

// --- result codes ---------------------------------------------------------------------

inline constexpr result_t kResultComponentRejected = yra::MakeResult(0x20420001u);
inline constexpr result_t kResultNotAllUpdated = yra::MakeResult(0x20420002u);
inline constexpr result_t kResultDeniedByPolicy = yra::MakeResult(0xA0420001u);
inline constexpr result_t kResultNoSourceFile = yra::MakeResult(0xA0420002u);
inline constexpr result_t kResultRollbackInvalid = yra::MakeResult(0xA0420003u);
inline constexpr result_t kResultNetworkError = yra::MakeResult(0xA0420004u);

// Status values a task reports through IUpdateResultVisitor.
inline constexpr std::int32_t kStatusUpdated = 0;
inline constexpr std::int32_t kStatusNothingNew = 1;
inline constexpr std::int32_t kStatusPartlyNew = 2;
inline constexpr std::int32_t kStatusFailed = -3;
inline constexpr std::int32_t kStatusNoSource = -4;
inline constexpr std::int32_t kStatusCancelled = -5;
inline constexpr std::int32_t kStatusCorrupted = -6;

// A FILETIME with all bits set: no valid date.
inline constexpr std::uint64_t kNoReleaseDate = ~std::uint64_t{0};

// UpdaterSettings::mode of a bases update: fetch and install it (the mode
// the updater gives every task), or fetch it only, verified, into the
// settings' temp folder, a folder of the caller's own, changing nothing in
// the bases. A later update whose source is that folder installs the
// fetched copy (its files are moved into place where they can be).
inline constexpr std::uint32_t kModeUpdate = 1;
inline constexpr std::uint32_t kModeFetch = 2;

// --- records --------------------------------------------------------------------------

// Source kinds.
inline constexpr std::uint32_t kSourceServers = 2;   // the maker's update servers
inline constexpr std::uint32_t kSourceLocation = 3;  // a URL or folder given by the caller

struct UpdateSource {
  std::uint32_t kind = kSourceServers;
  yra::string16_t location;  // empty for kind 2
  yra::string16_t extra;     // always empty
  bool added = false;        // true for every source a task adds
};

struct UpdaterSettings {
  yra::vector_t<UpdateSource> sources;
  std::uint32_t mode = 0;
  yra::string16_t baseFolder;
  yra::string16_t dataFolder;
  yra::string16_t tempFolder;
  yra::string16_t backupFolder;
  yra::string16_t reserved232;
  yra::string16_t indexFile;
  yra::string16_t configFile;
  yra::string16_t reserved376;
  std::uint32_t reserved424 = 0;
  yra::string16_t reserved432;
};

// The five one-byte option flags every task form carries.
struct TaskFlags {
  std::uint8_t values[5] = {0, 1, 1, 1, 1};
};

// Bases update and rollback ("rollbackSettings").
struct BasesUpdateOptions {
  yra::string16_t parameters;
  TaskFlags flags;
  yra::vector_t<yra::string16_t> extra;  // always empty
  bool reserved88 = false;
};

struct SelfUpdateOptions {
  yra::string16_t parameters;
  TaskFlags flags;
};

struct ReleaseDateOptions {
  yra::string16_t parameters;
  TaskFlags flags;
  std::uint32_t reserved56 = 0;
};

static_assert(sizeof(yra::string16_t) == 48, "framework wide text");
static_assert(sizeof(yra::vector_t<UpdateSource>) == 32, "framework list");

static_assert(sizeof(UpdateSource) == 112, "UpdateSource layout");
static_assert(offsetof(UpdateSource, kind) == 0 && offsetof(UpdateSource, location) == 8 &&
                  offsetof(UpdateSource, extra) == 56 && offsetof(UpdateSource, added) == 104,
              "UpdateSource layout");

static_assert(sizeof(UpdaterSettings) == 480, "UpdaterSettings layout");
static_assert(offsetof(UpdaterSettings, sources) == 0 && offsetof(UpdaterSettings, mode) == 32 &&
                  offsetof(UpdaterSettings, baseFolder) == 40 && offsetof(UpdaterSettings, dataFolder) == 88 &&
                  offsetof(UpdaterSettings, tempFolder) == 136 && offsetof(UpdaterSettings, backupFolder) == 184 &&
                  offsetof(UpdaterSettings, reserved232) == 232 && offsetof(UpdaterSettings, indexFile) == 280 &&
                  offsetof(UpdaterSettings, configFile) == 328 && offsetof(UpdaterSettings, reserved376) == 376 &&
                  offsetof(UpdaterSettings, reserved424) == 424 && offsetof(UpdaterSettings, reserved432) == 432,
              "UpdaterSettings layout");

static_assert(sizeof(TaskFlags) == 5, "task flags");
static_assert(sizeof(BasesUpdateOptions) == 96, "BasesUpdateOptions layout");
static_assert(offsetof(BasesUpdateOptions, parameters) == 0 && offsetof(BasesUpdateOptions, flags) == 48 &&
                  offsetof(BasesUpdateOptions, extra) == 56 && offsetof(BasesUpdateOptions, reserved88) == 88,
              "BasesUpdateOptions layout");
static_assert(sizeof(SelfUpdateOptions) == 56, "SelfUpdateOptions layout");
static_assert(offsetof(SelfUpdateOptions, parameters) == 0 && offsetof(SelfUpdateOptions, flags) == 48,
              "SelfUpdateOptions layout");
static_assert(sizeof(ReleaseDateOptions) == 64, "ReleaseDateOptions layout");
static_assert(offsetof(ReleaseDateOptions, parameters) == 0 && offsetof(ReleaseDateOptions, flags) == 48 &&
                  offsetof(ReleaseDateOptions, reserved56) == 56,
              "ReleaseDateOptions layout");

// --- interfaces -----------------------------------------------------------------------

// Service 0xDCB2D247: the target filter of this installation.
struct ITargetFilterProvider : yra::IObject {
  static constexpr iid_t kIid = kIidTargetFilterProvider;
  // Replaces *filter with the filter text.
  virtual result_t GetTargetFilter(yra::string16_t* filter) = 0;

 protected:
  ~ITargetFilterProvider() = default;
};

// The other construction-time classes: the updater only creates and
// registers them; their operations are the library's own business.
struct IGateSettings : yra::IObject {
  static constexpr iid_t kIid = kIidGateSettings;

 protected:
  ~IGateSettings() = default;
};
struct IGateSources : yra::IObject {
  static constexpr iid_t kIid = kIidGateSources;

 protected:
  ~IGateSources() = default;
};
struct IUpdateMetadata : yra::IObject {
  static constexpr iid_t kIid = kIidUpdateMetadata;

 protected:
  ~IUpdateMetadata() = default;
};

struct IUpdateObserver : yra::IObject {
  static constexpr iid_t kIid = kIidUpdateObserver;

 protected:
  ~IUpdateObserver() = default;
};

struct IUpdateResultVisitor : yra::IObject {
  static constexpr iid_t kIid = kIidUpdateResultVisitor;
  virtual result_t VisitUpdateResult(const std::int32_t* status) = 0;

 protected:
  ~IUpdateResultVisitor() = default;
};

struct IReleaseDateVisitor : yra::IObject {
  static constexpr iid_t kIid = kIidReleaseDateVisitor;
  virtual result_t VisitReleaseDate(const std::uint64_t* date) = 0;

 protected:
  ~IReleaseDateVisitor() = default;
};

// Asked by a task between the steps of a download (and while a test holds
// it): a stop the host asked for ends the download, which then fails with
// status -5 and yra::kOperationCancelled, and changes nothing.
struct IUpdateStopQuery : yra::IObject {
  static constexpr iid_t kIid = kIidUpdateStopQuery;
  // *stop: nonzero once the host asks the task to end.
  virtual result_t StopRequested(std::int32_t* stop) = 0;

 protected:
  ~IUpdateStopQuery() = default;
};

struct IUpdateTask : yra::IObject {
  static constexpr iid_t kIid = kIidUpdateTask;
  // Runs the task; `observer` may be null.
  virtual result_t Update(IUpdateObserver* observer) = 0;

 protected:
  ~IUpdateTask() = default;
};

struct IUpdaterSettingsSink : yra::IObject {
  static constexpr iid_t kIid = kIidUpdaterSettingsSink;
  // The factory copies what it needs; the record stays the caller's.
  virtual result_t SetSettings(const UpdaterSettings* settings) = 0;

 protected:
  ~IUpdaterSettingsSink() = default;
};

struct IBasesUpdateTaskFactory : yra::IObject {
  static constexpr iid_t kIid = kIidBasesUpdateFactory;
  virtual result_t CreateTask(const BasesUpdateOptions* options, IUpdateTask** task) = 0;

 protected:
  ~IBasesUpdateTaskFactory() = default;
};

struct ISelfUpdateTaskFactory : yra::IObject {
  static constexpr iid_t kIid = kIidSelfUpdateFactory;
  virtual result_t CreateTask(const SelfUpdateOptions* options, IUpdateTask** task) = 0;

 protected:
  ~ISelfUpdateTaskFactory() = default;
};

struct IRollbackTaskFactory : yra::IObject {
  static constexpr iid_t kIid = kIidRollbackFactory;
  virtual result_t CreateRollback(const BasesUpdateOptions* rollbackSettings, IUpdateTask** task) = 0;

 protected:
  ~IRollbackTaskFactory() = default;
};

struct IReleaseDateTaskFactory : yra::IObject {
  static constexpr iid_t kIid = kIidReleaseDateFactory;
  virtual result_t CreateTask(const ReleaseDateOptions* options, IUpdateTask** task) = 0;

 protected:
  ~IReleaseDateTaskFactory() = default;
};

}  // namespace update
