// Process-wide objects of the library, each made at its first use and never
// destroyed: the calls of a host's threads that still run while the host
// ends in order (a return from main, exit()) find them whole, and the
// records left in the tables go with the process.
//
// Contract
// - The readers-writer locks (API, result table shards, message table,
//   asynchronous-scan table, event table) exist in full at their first use;
//   the tables' locks are the tables' own (HandleTable::Lock; the result
//   table, which every scan writes to, is a ShardedHandleTable that locks
//   its shards itself).
// - The engine table starts empty; the four handle tables start empty with
//   their counters at 0, so numbering starts afresh in every process.
// - The result, message and asynchronous-scan tables own their entries: each
//   taken out of its table is destroyed through DestroyTableRecord, which
//   the component that owns the record type defines (a message gives back
//   the table's reference).
//   The event table only refers to events that their raisers own.
// - The texts (component name, the 14 update parameter names), the "C"
//   locale and the empty settings value are constants.
// - The accessors never throw; the objects behind them are shared by every
//   thread under the locks named above.
#pragma once

#include <array>
#include <locale>
#include <string>

#include <yra/rw_lock.h>
#include <yra/storage_value.h>
#include <yra/string.h>
#include <zepsdk/engine_table.h>
#include <zepsdk/handle_table.h>
#include <zepsdk/sharded_handle_table.h>

namespace zepsdk {

class Engine;
class CheckResult;
class Message;
struct AsyncScanRecord;
struct EngineEvent;

using EngineTable = BasicEngineTable<Engine>;
using ResultHandleTable = ShardedHandleTable<CheckResult>;
using MessageHandleTable = HandleTable<Message>;
using AsyncScanTable = HandleTable<AsyncScanRecord>;
using EventHandleTable = HandleTable<EngineEvent>;

// Defined beside each record type.
void DestroyTableRecord(CheckResult* record) noexcept;
void DestroyTableRecord(Message* record) noexcept;
void DestroyTableRecord(AsyncScanRecord* record) noexcept;

qm_sdk::RwLock& ApiLock() noexcept;
EngineTable& Engines() noexcept;

ResultHandleTable& ResultTable() noexcept;
MessageHandleTable& MessageTable() noexcept;
AsyncScanTable& AsyncScans() noexcept;
EventHandleTable& EventTable() noexcept;

// "Reputation Filtering": the quarantine's name in its traces and messages.
const std::string& ReputationFilteringComponentName() noexcept;

// The names of the parameters of update requests, in their order.
constexpr std::size_t kUpdateParameterCount = 14;
const std::array<yra::string16_t, kUpdateParameterCount>& UpdateParameterNames() noexcept;

// The "C" locale, for conversions between numbers and text that must not
// follow the process locale.
const std::locale& ClassicCLocale() noexcept;

// An empty value of the settings storage library.
const yra::StorageValue& EmptyStorageValue() noexcept;

}  // namespace zepsdk
