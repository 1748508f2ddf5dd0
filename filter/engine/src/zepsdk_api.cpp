/*
 * Fills the engine's function table with the addresses of the ZEP_ functions that zepsdk.h
 * declares, and hands out one shared, read-only copy, through which the engine code calls the
 * library.
 */
#include <zepfilter/zepsdk_api.h>

#include <zepsdk.h>

namespace zepfilter {
namespace {

// Each entry takes a function's address directly, with no lookup by name at run time, so a
// signature that differs from the table's pointer type stops the build.
EngineApi Bind() {
  EngineApi api;
  api.CreateEngine = &ZEP_CreateEngine;
  api.DestroyEngine = &ZEP_DestroyEngine;
  api.SetEventCallback = &ZEP_SetEventCallback;
  api.SetProxySettings = &ZEP_SetProxySettings;
  api.EnableOption = &ZEP_EnableOption;
  api.DisableOption = &ZEP_DisableOption;
  api.Update = &ZEP_Update;
  api.UpdateEx = &ZEP_UpdateEx;
  api.InitializeInprocMode = &ZEP_InitializeInprocMode;
  api.InitializeInprocModeEx = &ZEP_InitializeInprocModeEx;
  api.GetDatabaseDate = &ZEP_GetDatabaseDate;
  api.GetDatabaseState = &ZEP_GetDatabaseState;
  api.AutoUpdate = &ZEP_AutoUpdate;
  api.GetEventCode = &ZEP_GetEventCode;
  api.GetEventMessage = &ZEP_GetEventMessage;
  api.PrepareMessage = &ZEP_PrepareMessage;
  api.DestroyMessage = &ZEP_DestroyMessage;
  api.MessageSetMailFrom = &ZEP_MessageSetMailFrom;
  api.MessageAddRecipient = &ZEP_MessageAddRecipient;
  api.MessageSetIp4Address = &ZEP_MessageSetIp4Address;
  api.MessageSetIp6Address = &ZEP_MessageSetIp6Address;
  api.ScanMessage = &ZEP_ScanMessage;
  api.GetResultRating = &ZEP_GetResultRating;
  api.DestroyCheckResult = &ZEP_DestroyCheckResult;
  return api;
}

}  // namespace

const EngineApi& ZepsdkEngineApi() {
  // Bound once, on the first call; C++ makes concurrent first calls wait for that one
  // initialization, and later calls return the same table.
  static const EngineApi api = Bind();
  return api;
}

}  // namespace zepfilter
