/*
 * Drives the exported C functions that configure an engine and checks the returned code together
 * with the state `Engine` then holds or the trace lines written on the way. Each test makes its
 * engine with Create() and addresses it through `handle`. ClearLines() goes before a call whose
 * trace matters, and NewLines() then gives what was written since. Several tests also pin the
 * order of checks inside a call, because that order decides which code the caller gets when two
 * rules are broken at once.
 */
#include <string>

#include <gtest/gtest.h>

#include "exports_env.h"

namespace zepsdk {
namespace {

using testing::ExportsTest;
using testing::HasLine;
namespace fs = std::filesystem;

TEST_F(ExportsTest, NewEngineOptionDefaults) {
  Create();
  for (std::int32_t id = 0; id < 16; ++id) {
    // Ids 12 and 15 are the two that start switched off. A changed default shows up here under the
    // id printed on failure.
    const bool on = id != 12 && id != 15;
    EXPECT_EQ(ZEP_IsOptionEnabled(handle, id), on ? ZEP_S_TRUE : ZEP_S_FALSE) << id;
  }
}

TEST_F(ExportsTest, OptionSwitchesAnswerTrueFalse) {
  Create();
  // ZEP_S_OK says the switch moved and ZEP_S_FALSE that it already stood that way. The first
  // enable counts as a move because this option is off in a new engine.
  EXPECT_EQ(ZEP_EnableOption(handle, ZEP_OPTION_CYRILLIC_FILTRATION), ZEP_S_OK);
  EXPECT_EQ(ZEP_EnableOption(handle, ZEP_OPTION_CYRILLIC_FILTRATION), ZEP_S_FALSE);
  EXPECT_EQ(ZEP_DisableOption(handle, ZEP_OPTION_CYRILLIC_FILTRATION), ZEP_S_OK);
  EXPECT_EQ(ZEP_DisableOption(handle, ZEP_OPTION_CYRILLIC_FILTRATION), ZEP_S_FALSE);
  ClearLines();
  EXPECT_EQ(ZEP_EnableOption(handle, -1), ZEP_E_BAD_PARAMETER);
  const auto lines = NewLines();
  // A refused call leaves three lines: the call with its arguments, the reason, and the returned
  // code.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("API CALL: ZEP_EnableOption, option=[UNKNOWN](-1)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("ZEP_EnableOption: "), std::string::npos);
  // The call line prints the id as the signed -1, while the reason prints the same value widened
  // to unsigned 64 bits, 2^64 - 1.
  EXPECT_NE(lines[1].find("Invalid/unknown option id: 18446744073709551615"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("API CALL: ZEP_EnableOption returned: [ZEP_E_BAD_PARAMETER]"), std::string::npos);
}

TEST_F(ExportsTest, AntiSpamOffClosesItsOptionsAndTheLists) {
  Create();
  EXPECT_EQ(ZEP_DisableOption(handle, ZEP_OPTION_ANTI_SPAM), ZEP_S_OK);
  ClearLines();
  EXPECT_EQ(ZEP_EnableOption(handle, ZEP_OPTION_HEURISTIC), ZEP_E_SERVICE_DISABLED);
  const auto lines = NewLines();
  ASSERT_EQ(lines.size(), 1u);  // no " returned" line for the early answer
  EXPECT_NE(lines[0].find("API CALL: ZEP_EnableOption, option=HEURISTIC(0)"), std::string::npos);
  // Each row holds the expected answers to enable, disable and ask, in that order. The first three
  // options keep working with anti-spam off; the last two refuse all three calls.
  const struct {
    std::int32_t option;
    std::int32_t enable, disable, ask;
  } cases[] = {
      {ZEP_OPTION_CLOUD, ZEP_S_FALSE, ZEP_S_OK, ZEP_S_FALSE},
      {ZEP_OPTION_IP_REPUTATION, ZEP_S_FALSE, ZEP_S_OK, ZEP_S_FALSE},
      {ZEP_OPTION_ZEP_PROVIDE_STATISTICS, ZEP_S_FALSE, ZEP_S_OK, ZEP_S_FALSE},
      {ZEP_OPTION_DMARC, ZEP_E_SERVICE_DISABLED, ZEP_E_SERVICE_DISABLED, ZEP_E_SERVICE_DISABLED},
      {ZEP_OPTION_CYRILLIC_FILTRATION, ZEP_E_SERVICE_DISABLED, ZEP_E_SERVICE_DISABLED, ZEP_E_SERVICE_DISABLED},
  };
  for (const auto& c : cases) {
    // Enable has to run before disable: the option is still on from the defaults, so enabling
    // changes nothing and disabling does. Swapped, the two expected codes would not hold.
    EXPECT_EQ(ZEP_EnableOption(handle, c.option), c.enable) << c.option;
    EXPECT_EQ(ZEP_DisableOption(handle, c.option), c.disable) << c.option;
    EXPECT_EQ(ZEP_IsOptionEnabled(handle, c.option), c.ask) << c.option;
  }
  EXPECT_EQ(ZEP_EnableOption(handle, 99), ZEP_E_BAD_PARAMETER);  // the id is checked before the rule
  EXPECT_EQ(ZEP_AddToList(handle, ZEP_LIST_WHITE_PHRASE, "x"), ZEP_E_SERVICE_DISABLED);
  EXPECT_EQ(ZEP_EnableOption(handle, ZEP_OPTION_ANTI_SPAM), ZEP_S_OK);
  // DMARC is on again without an enable of its own: switching anti-spam off closed access to the
  // option but did not lose its state.
  EXPECT_EQ(ZEP_IsOptionEnabled(handle, ZEP_OPTION_DMARC), ZEP_S_TRUE);
  // ZEP_S_OK and not ZEP_S_FALSE, the answer to a duplicate, so the refused call above stored
  // nothing.
  EXPECT_EQ(ZEP_AddToList(handle, ZEP_LIST_WHITE_PHRASE, "x"), ZEP_S_OK);
}

TEST_F(ExportsTest, ListsValidateTheirItems) {
  Create();
  EXPECT_EQ(ZEP_AddToList(handle, ZEP_LIST_WHITE_EMAIL, "name@example.org"), ZEP_S_OK);
  // A duplicate is no error; ZEP_S_FALSE tells the caller that the list did not change.
  EXPECT_EQ(ZEP_AddToList(handle, ZEP_LIST_WHITE_EMAIL, "name@example.org"), ZEP_S_FALSE);
  // 300 does not fit an address octet, which ends at 255.
  EXPECT_EQ(ZEP_AddToList(handle, ZEP_LIST_BLACK_IP, "300.1.1.1"), ZEP_E_BAD_PARAMETER);
  // An empty phrase is accepted while a null one is refused, so the two must not be folded into
  // one check.
  EXPECT_EQ(ZEP_AddToList(handle, ZEP_LIST_BLACK_PHRASE, ""), ZEP_S_OK);
  EXPECT_EQ(ZEP_AddToList(handle, ZEP_LIST_BLACK_PHRASE, nullptr), ZEP_E_BAD_PARAMETER);
  ClearLines();
  EXPECT_EQ(ZEP_AddToList(handle, 8, "x"), ZEP_E_BAD_PARAMETER);
  const auto lines = NewLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("API CALL: ZEP_AddToList, list_type=[UNKNOWN](8), item='x'"), std::string::npos);
  EXPECT_NE(lines[1].find("Invalid/unknown list type: 8"), std::string::npos);
  ClearLines();
  EXPECT_EQ(ZEP_AddToList(handle, ZEP_LIST_BLACK_IP, nullptr), ZEP_E_BAD_PARAMETER);
  EXPECT_TRUE(HasLine(NewLines(), "API CALL: ZEP_AddToList, list_type=BLACK_IP(3), item=NULL"));
  // The same lines are read a second time: NewLines() does not use them up.
  EXPECT_TRUE(HasLine(NewLines(), "item must not be NULL"));
}

TEST_F(ExportsTest, TimeoutThreadsCacheAndReputationFiltering) {
  Create();
  Engine& e = TheEngine();
  EXPECT_EQ(ZEP_SetTimeout(handle, 3000), ZEP_S_OK);
  // The smallest non-zero timeout is 2000: 1999 is refused, while 2000 and 0 pass below. The next
  // line shows that the refused value left 3000 in place.
  EXPECT_EQ(ZEP_SetTimeout(handle, 1999), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(e.Settings().scanTimeoutMs, 3000u);
  EXPECT_EQ(ZEP_SetTimeout(handle, 0), ZEP_S_OK);
  EXPECT_EQ(e.Settings().scanTimeoutMs, 0u);
  EXPECT_EQ(ZEP_SetTimeout(handle, 2000), ZEP_S_OK);

  EXPECT_EQ(ZEP_SetMaxAsyncCheckThreads(handle, 4), ZEP_S_OK);
  EXPECT_EQ(e.Settings().asyncThreadCount, 4u);
  ClearLines();
  EXPECT_EQ(ZEP_SetMaxAsyncCheckThreads(handle, 0), ZEP_S_OK);
  // Zero asks for the default, and the setting holds the replacement 16, not the 0 that was
  // passed. The trace shows both values.
  EXPECT_EQ(e.Settings().asyncThreadCount, 16u);
  EXPECT_TRUE(HasLine(NewLines(), "API CALL: ZEP_SetMaxAsyncCheckThreads, threadCount=0"));
  EXPECT_TRUE(HasLine(NewLines(), "API CALL: ZEP_SetMaxAsyncCheckThreads, threadCount 0 replaced by default value 16"));

  EXPECT_EQ(e.Settings().cloudCacheSize, 0u);  // defined before any setting: no cache
  ClearLines();
  EXPECT_EQ(ZEP_SetCloudCacheSize(handle, 4194303), ZEP_S_OK);
  // The argument is in KB and the setting in bytes: 4194303 * 1024 = 4294966272, the largest whole
  // KB count that fits 32 bits. One KB more gives 2^32, which would wrap to 0, so the next call is
  // refused.
  EXPECT_EQ(e.Settings().cloudCacheSize, 4294966272u);
  EXPECT_TRUE(HasLine(NewLines(), "API CALL: ZEP_SetCloudCacheSize, cacheSize=4194303 KB"));
  ClearLines();
  EXPECT_EQ(ZEP_SetCloudCacheSize(handle, 4194304), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_SetCloudCacheSize(999, 4194304), ZEP_E_BAD_PARAMETER);
  // Neither refusal leaves a trace, even the one with a valid handle: the size is rejected before
  // the call line is written.
  EXPECT_TRUE(NewLines().empty());
  EXPECT_EQ(ZEP_SetCloudCacheSize(handle, 0), ZEP_S_OK);
  EXPECT_EQ(e.Settings().cloudCacheSize, 0u);

  ClearLines();
  EXPECT_EQ(ZEP_ConfigureReputationFiltering(handle, 0, 0), ZEP_S_OK);
  // Zeros are replaced by 40 minutes and 100 MiB, yet the trace keeps the zeros the caller passed.
  EXPECT_EQ(e.Settings().messageTtlMinutes, 40u);
  EXPECT_EQ(e.Settings().storageSizeMiB, 100u);
  EXPECT_TRUE(
      HasLine(NewLines(), "API CALL: ZEP_ConfigureReputationFiltering, messageTTL=0 minutes, storageSize=0 MiB"));
  EXPECT_EQ(ZEP_ConfigureReputationFiltering(handle, 5, 7), ZEP_S_OK);
  EXPECT_EQ(e.Settings().messageTtlMinutes, 5u);
  EXPECT_EQ(e.Settings().storageSizeMiB, 7u);
}

TEST_F(ExportsTest, ProxySettingsTraceNoPasswordAndBadTypesChangeNothing) {
  Create();
  EXPECT_EQ(ZEP_SetProxySettings(handle, "", 8080, "u", "p", 0), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_SetProxySettings(handle, nullptr, 8080, "u", "p", 0), ZEP_E_BAD_PARAMETER);
  ClearLines();
  // Null login and password are allowed and traced as not set. This call also stores the values
  // that the failed call below must leave alone.
  EXPECT_EQ(ZEP_SetProxySettings(handle, "proxy.local", 8080, nullptr, nullptr, ZEP_PROXY_AUTH_NTLM), ZEP_S_OK);
  EXPECT_TRUE(HasLine(NewLines(), "API CALL: ZEP_SetProxySettings; host: proxy.local port: 8080 login: <not set> "
                                  "password: <not set> authType: ZEP_PROXY_AUTH_NTLM"));
  ClearLines();
  // Type 7 is no known authentication type. The call answers ZEP_E_FAILED, not
  // ZEP_E_BAD_PARAMETER, and only after its arguments were traced, which is why the password must
  // already be masked there.
  EXPECT_EQ(ZEP_SetProxySettings(handle, "other", 3128, "someone", "TopSecret", 7), ZEP_E_FAILED);
  const auto lines = NewLines();
  EXPECT_TRUE(HasLine(lines, "API CALL: ZEP_SetProxySettings; host: other port: 3128 login: someone password: "
                             "<hidden> authType: UNKNOWN"));
  EXPECT_TRUE(HasLine(lines, "ZEP_SetProxySettings: bad cast"));
  // Goes through every line, since the password could also leak through the error line.
  for (const auto& l : lines) EXPECT_EQ(l.find("TopSecret"), std::string::npos) << l;
  // The snapshot still has host, port and type of the earlier call, so a bad type stops the change
  // before any of these is stored.
  const ProxyInfo p = TheEngine().Proxy().Snapshot();
  EXPECT_EQ(qm_sdk::ToUtf8(p.host), "proxy.local");
  EXPECT_EQ(p.port, 8080);
  EXPECT_EQ(p.auth_type, ZEP_PROXY_AUTH_NTLM);
  EXPECT_EQ(ZEP_SetProxySettings(0, "h", 1, nullptr, nullptr, 0), ZEP_E_BAD_PARAMETER);
}

TEST_F(ExportsTest, BackupSettingsRules) {
  Create();
  // 9 is neither on nor off, so the 1 expected below can only have been written by the call.
  std::uint16_t enable = 9;
  const char* folder = nullptr;
  ClearLines();
  EXPECT_EQ(ZEP_GetDatabasesBackupSettings(handle, &enable, &folder), ZEP_S_OK);
  EXPECT_TRUE(HasLine(NewLines(), "API CALL: ZEP_GetDatabasesBackup"));
  EXPECT_EQ(enable, 1);
  const std::string composed = updates + "/updater/zepsdk6/backup";
  EXPECT_STREQ(folder, composed.c_str());
  EXPECT_EQ(ZEP_GetDatabasesBackupSettings(handle, &enable, nullptr), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_GetDatabasesBackupSettings(handle, nullptr, &folder), ZEP_E_BAD_PARAMETER);

  ClearLines();
  // A null folder keeps the current one, and backup is already on, so nothing changes. Passing the
  // full composed path, as below, counts as no change too.
  EXPECT_EQ(ZEP_SetDatabasesBackupSettings(handle, 1, nullptr), ZEP_S_FALSE);
  EXPECT_TRUE(HasLine(NewLines(), "API CALL: ZEP_SetDatabasesBackup, enable=true backupFolder=\"NULL\""));
  EXPECT_EQ(ZEP_SetDatabasesBackupSettings(handle, 1, composed.c_str()), ZEP_S_FALSE);
  EXPECT_EQ(ZEP_SetDatabasesBackupSettings(handle, 2, nullptr), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_SetDatabasesBackupSettings(handle, 0, nullptr), ZEP_S_OK);
  EXPECT_FALSE(TheEngine().BackupEnabled());
  EXPECT_EQ(ZEP_SetDatabasesBackupSettings(handle, 0, nullptr), ZEP_S_FALSE);

  const std::string root = (dir / "elsewhere").string();
  EXPECT_EQ(ZEP_SetDatabasesBackupSettings(handle, 1, root.c_str()), ZEP_S_OK);
  EXPECT_EQ(ZEP_GetDatabasesBackupSettings(handle, &enable, &folder), ZEP_S_OK);
  EXPECT_EQ(enable, 1);
  // The caller passes a root and the engine appends "/zepsdk6/backup"; the getter returns the
  // composed path, not the root.
  EXPECT_EQ(std::string(folder), root + "/zepsdk6/backup");
  EXPECT_TRUE(fs::is_directory(folder));
  // The same root again is not the composed path: applied again.
  EXPECT_EQ(ZEP_SetDatabasesBackupSettings(handle, 1, root.c_str()), ZEP_S_OK);

  // An unknown engine answers ZEP_E_NOT_INITIALIZED in the two backup functions, where the other
  // setters answer ZEP_E_BAD_PARAMETER.
  EXPECT_EQ(ZEP_SetDatabasesBackupSettings(0, 1, nullptr), ZEP_E_NOT_INITIALIZED);
  EXPECT_EQ(ZEP_GetDatabasesBackupSettings(7, &enable, &folder), ZEP_E_NOT_INITIALIZED);
}

TEST_F(ExportsTest, UnknownEngineGivesBadParameterWithoutTrace) {
  Create();
  ClearLines();
  EXPECT_EQ(ZEP_EnableOption(0, 1), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_DisableOption(5, 1), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_IsOptionEnabled(5, 1), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_AddToList(5, 0, "x"), ZEP_E_BAD_PARAMETER);
  // Zero is a valid value for this and the next three calls, so the refusal comes from the handle
  // and not from the argument.
  EXPECT_EQ(ZEP_SetTimeout(5, 0), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_SetMaxAsyncCheckThreads(5, 0), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_SetCloudCacheSize(5, 0), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_ConfigureReputationFiltering(5, 0, 0), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_SetEventCallback(5, nullptr, nullptr), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_Update(5, "x", 0), ZEP_E_BAD_PARAMETER);
  // One check covers the whole series, as the lines were last cleared before its first call.
  EXPECT_TRUE(NewLines().empty());
}

TEST_F(ExportsTest, InprocModeFreezesTheScanConfiguration) {
  Create();
  EnterInprocMode();
  EXPECT_EQ(ZEP_EnableOption(handle, 1), ZEP_E_ALREADY_INITIALIZED);
  // Outside this mode id 99 gives ZEP_E_BAD_PARAMETER; here the mode answers before the id is
  // looked at.
  EXPECT_EQ(ZEP_EnableOption(handle, 99), ZEP_E_ALREADY_INITIALIZED);  // the mode is checked first
  EXPECT_EQ(ZEP_DisableOption(handle, 1), ZEP_E_ALREADY_INITIALIZED);
  EXPECT_EQ(ZEP_AddToList(handle, 0, "x"), ZEP_E_ALREADY_INITIALIZED);
  EXPECT_EQ(ZEP_AddToList(handle, 0, nullptr), ZEP_E_BAD_PARAMETER);  // the item is checked first
  EXPECT_EQ(ZEP_SetTimeout(handle, 5000), ZEP_E_ALREADY_INITIALIZED);
  EXPECT_EQ(ZEP_SetMaxAsyncCheckThreads(handle, 2), ZEP_E_ALREADY_INITIALIZED);
  EXPECT_EQ(ZEP_SetCloudCacheSize(handle, 2), ZEP_E_ALREADY_INITIALIZED);
  EXPECT_EQ(ZEP_ConfigureReputationFiltering(handle, 1, 1), ZEP_E_ALREADY_INITIALIZED);
  EXPECT_EQ(ZEP_SetEventCallback(handle, nullptr, nullptr), ZEP_E_ALREADY_INITIALIZED);
  // Still the value of a new engine: the refused 5000 was not stored.
  EXPECT_EQ(TheEngine().Settings().scanTimeoutMs, 6000u);
  // These go on working.
  EXPECT_EQ(ZEP_IsOptionEnabled(handle, 1), ZEP_S_TRUE);
  EXPECT_EQ(ZEP_SetProxySettings(handle, "h", 1, nullptr, nullptr, 0), ZEP_S_OK);
  EXPECT_EQ(ZEP_SetDatabasesBackupSettings(handle, 0, nullptr), ZEP_S_OK);
  // Starts at 1 so that the 0 expected below must come from the call.
  std::uint16_t enable = 1;
  const char* folder = nullptr;
  EXPECT_EQ(ZEP_GetDatabasesBackupSettings(handle, &enable, &folder), ZEP_S_OK);
  EXPECT_EQ(enable, 0);
  ClearLines();
  EXPECT_EQ(ZEP_SetTimeout(handle, 5000), ZEP_E_ALREADY_INITIALIZED);
  EXPECT_TRUE(HasLine(NewLines(), "ZEP SDK is already initialized. Call this function before ZEP_InitializeInprocMode"));
}

TEST_F(ExportsTest, UpdateNeedsASource) {
  Create();
  ClearLines();
  // With the last argument 0, a null source and an empty one both leave the update without a
  // source.
  EXPECT_EQ(ZEP_Update(handle, nullptr, 0), ZEP_E_BAD_PARAMETER);
  EXPECT_EQ(ZEP_Update(handle, "", 0), ZEP_E_BAD_PARAMETER);
  const auto lines = NewLines();
  EXPECT_TRUE(HasLine(lines, "API CALL: ZEP_Update, updateSource=NULL, updateFromQMServers=no"));
  EXPECT_TRUE(HasLine(lines, "At least one argument of updateSource or updateFromQMServers must be set"));
}

// A failed update without a code of its own is an update failure (24), and
// the " returned" line names the code the caller gets.
TEST_F(ExportsTest, FailedUpdateIsReportedAsUpdateFailure) {
  Create();
  // A folder that holds no update: no source, which has no code of its own.
  const std::string empty = (dir / "no-update-here").string();
  // The folder has to exist and stay empty, so that the failure comes from the missing update and
  // not from a missing path.
  fs::create_directories(empty);
  ClearLines();
  const std::int32_t r = ZEP_Update(handle, empty.c_str(), 0);
  const auto lines = NewLines();
  EXPECT_EQ(r, ZEP_E_UPDATE_FAILED);
  EXPECT_TRUE(HasLine(lines, "API CALL: ZEP_Update, updateSource='" + empty + "', updateFromQMServers=no"));
  EXPECT_TRUE(HasLine(lines, "ZEP_Update: "));
  EXPECT_TRUE(HasLine(lines, "API CALL: ZEP_Update returned: [ZEP_E_UPDATE_FAILED] Bases update failed"));
}

}  // namespace
}  // namespace zepsdk
