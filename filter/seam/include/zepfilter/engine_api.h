// The library functions the filter calls, as one table, so the program's
// steps can be driven against the real libzepsdk.so (ZepsdkEngineApi, in
// zep_filter_zepsdk) or against a recording stand-in in tests.
//
// An entry is null while the library does not export that function yet; the
// step that calls it is then left out (start_engine says which).
#pragma once

#include <cstdint>

#include <zepsdk.h>

namespace zepfilter {

struct EngineApi {
  // engine life cycle, settings, updates, events
  std::int32_t (*CreateEngine)(std::uint64_t* engine, std::int32_t apiVersion, const char* workingDir,
                               const char* updateDir) = nullptr;
  std::int32_t (*DestroyEngine)(std::uint64_t engine) = nullptr;
  std::int32_t (*SetEventCallback)(std::uint64_t engine, ZEP_EventCallback callback, void* userData) = nullptr;
  std::int32_t (*SetProxySettings)(std::uint64_t engine, const char* host, std::uint16_t port, const char* login,
                                   const char* password, std::int32_t authType) = nullptr;
  std::int32_t (*EnableOption)(std::uint64_t engine, std::int32_t option) = nullptr;
  std::int32_t (*DisableOption)(std::uint64_t engine, std::int32_t option) = nullptr;
  std::int32_t (*Update)(std::uint64_t engine, const char* updateSource, std::uint8_t updateFromQMServers) = nullptr;
  std::int32_t (*UpdateEx)(std::uint64_t engine, const char* updateSource, std::uint8_t updateFromQMServers,
                           std::uint32_t flags) = nullptr;
  std::int32_t (*InitializeInprocMode)(std::uint64_t engine) = nullptr;
  std::int32_t (*InitializeInprocModeEx)(std::uint64_t engine, std::uint32_t flags) = nullptr;
  std::int32_t (*GetDatabaseDate)(std::uint64_t engine, std::int64_t* databaseDate) = nullptr;
  std::int32_t (*GetDatabaseState)(std::uint64_t engine, std::int32_t* state) = nullptr;
  std::int32_t (*AutoUpdate)(std::uint64_t engine, std::uint32_t updateInterval, const char* updateSource,
                             std::uint8_t updateFromQMServers) = nullptr;
  std::int32_t (*GetEventCode)(std::uint64_t event) = nullptr;
  const char* (*GetEventMessage)(std::uint64_t event) = nullptr;
  // messages and scans
  std::int32_t (*PrepareMessage)(std::uint64_t* message, const void* data, std::uint64_t size) = nullptr;
  std::int32_t (*DestroyMessage)(std::uint64_t message) = nullptr;
  std::int32_t (*MessageSetMailFrom)(std::uint64_t message, const char* mailFrom) = nullptr;
  std::int32_t (*MessageAddRecipient)(std::uint64_t message, const char* recipient) = nullptr;
  std::int32_t (*MessageSetIp4Address)(std::uint64_t message, const std::uint8_t* addr) = nullptr;
  std::int32_t (*MessageSetIp6Address)(std::uint64_t message, const std::uint8_t* addr) = nullptr;
  std::int32_t (*ScanMessage)(std::uint64_t engine, std::uint64_t message, std::uint64_t* result) = nullptr;
  // 0xFFFFFFFF for a result that cannot be rated.
  std::uint32_t (*GetResultRating)(std::uint64_t result) = nullptr;
  std::int32_t (*DestroyCheckResult)(std::uint64_t result) = nullptr;
};

}  // namespace zepfilter
