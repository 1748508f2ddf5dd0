/* A client written in C that asks the reputation of sending addresses
 * through the library: the cloud stand-ins' rule file named in the
 * environment, in-process mode with the cloud and IP-reputation options on
 * (as in every new engine) and the checks that need bases off, then one
 * address the rules list as spam and one they do not list. Exit code 0 when
 * every step answered as expected; otherwise the failing steps are named on
 * standard error. */
#include "c_support.h"

int main(void) {
  char root[] = "/tmp/zepsdk_ip_reputation_client_XXXXXX";
  char working[256];
  char updates[256];
  uint64_t engine = 0;
  uint64_t result = 0;

  if (!make_cloud_root(root, "192.0.2.0/24 spam\n", working, updates, sizeof working)) return 1;

  EXPECT(ZEP_CreateEngine(&engine, ZEP_API_VERSION, working, updates), ZEP_S_OK);
  EXPECT(ZEP_DisableOption(engine, ZEP_OPTION_ANTI_PHISHING), ZEP_S_OK);
  EXPECT(ZEP_DisableOption(engine, ZEP_OPTION_ANTI_SPAM), ZEP_S_OK);
  EXPECT(ZEP_InitializeInprocMode(engine), ZEP_S_OK);

  EXPECT(ZEP_CheckIpReputation(engine, "192.0.2.1", &result), ZEP_CHECK_STATUS_SPAM);
  EXPECT(ZEP_GetResultError(result), ZEP_S_OK);
  EXPECT(ZEP_GetResultRating(result), 100);
  EXPECT_TEXT(ZEP_GetResultMethod(result), "IP reputation");
  EXPECT(has_header(result, "spam ip-address"), 1);
  EXPECT(ZEP_DestroyCheckResult(result), ZEP_S_OK);

  EXPECT(ZEP_CheckIpReputation(engine, "198.51.100.7", &result), ZEP_CHECK_STATUS_NOT_SPAM);
  EXPECT(ZEP_GetResultError(result), ZEP_S_OK);
  EXPECT(ZEP_GetResultRating(result), 0);
  EXPECT_TEXT(ZEP_GetResultMethod(result), "IP reputation");
  EXPECT(has_header(result, "spam ip-address"), 0);
  EXPECT(ZEP_DestroyCheckResult(result), ZEP_S_OK);

  /* No result handle asked for: the status alone. */
  EXPECT(ZEP_CheckIpReputation(engine, "192.0.2.200", NULL), ZEP_CHECK_STATUS_SPAM);

  EXPECT(ZEP_DestroyEngine(engine), ZEP_S_OK);
  nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  if (failures != 0) fprintf(stderr, "%d step(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
