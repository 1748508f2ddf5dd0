/* A client written in C that asks the cloud through the library: the cloud
 * stand-ins' rule file named in the environment, in-process mode with the
 * cloud option over the reference engine, and a clean message whose URL the
 * rules call bad and phishing, which the cloud makes spam. Exit code 0 when
 * every step answered as expected; otherwise the failing steps are named on
 * standard error. */
#include "c_support.h"

static const char kRules[] =
    "url http://login.example.net/* bad phishing\n"
    "url http://docs.example.org/ good\n";
static const char kPhish[] =
    "From: <bank@example.org>\r\nTo: <rcpt@example.net>\r\nSubject: your account\r\n\r\n"
    "Please confirm at http://login.example.net/confirm today.\r\n";
static const char kFine[] =
    "From: <friend@example.org>\r\nTo: <rcpt@example.net>\r\nSubject: notes\r\n\r\n"
    "The notes are at http://docs.example.org/ now.\r\n";

static int32_t scan_text(uint64_t engine, const char* text, uint64_t* result) {
  uint64_t message = 0;
  int32_t status;
  EXPECT(ZEP_PrepareMessage(&message, text, strlen(text)), ZEP_S_OK);
  status = ZEP_ScanMessage(engine, message, result);
  EXPECT(ZEP_DestroyMessage(message), ZEP_S_OK);
  return status;
}

int main(void) {
  char root[] = "/tmp/zepsdk_cloud_client_XXXXXX";
  char working[256];
  char updates[256];
  char source[256];
  uint64_t engine = 0;
  uint64_t result = 0;

  if (!make_cloud_root(root, kRules, working, updates, sizeof working)) return 1;
  if (!build_source(root, source, sizeof source)) {
    fprintf(stderr, "the update source could not be built\n");
    nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return 1;
  }

  EXPECT(ZEP_CreateEngine(&engine, ZEP_API_VERSION, working, updates), ZEP_S_OK);
  EXPECT(ZEP_DisableOption(engine, ZEP_OPTION_ANTI_PHISHING), ZEP_S_OK);
  EXPECT(ZEP_SetCloudCacheSize(engine, 64), ZEP_S_OK);
  EXPECT(ZEP_Update(engine, source, 0), ZEP_S_OK);
  EXPECT(ZEP_InitializeInprocMode(engine), ZEP_S_OK);

  EXPECT(scan_text(engine, kPhish, &result), ZEP_CHECK_STATUS_SPAM);
  EXPECT(ZEP_GetResultError(result), ZEP_S_OK);
  EXPECT_TEXT(ZEP_GetResultMethod(result), "url-reputation");
  EXPECT(has_header(result, "Reason: phishing"), 1);
  EXPECT(ZEP_DestroyCheckResult(result), ZEP_S_OK);

  EXPECT(scan_text(engine, kFine, &result), ZEP_CHECK_STATUS_NOT_SPAM);
  EXPECT(has_header(result, "Reason: phishing"), 0);
  EXPECT(ZEP_DestroyCheckResult(result), ZEP_S_OK);

  /* The answer comes from the cache the second time; the verdict stays. */
  EXPECT(scan_text(engine, kPhish, &result), ZEP_CHECK_STATUS_SPAM);
  EXPECT(ZEP_DestroyCheckResult(result), ZEP_S_OK);

  EXPECT(ZEP_DestroyEngine(engine), ZEP_S_OK);
  nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  if (failures != 0) fprintf(stderr, "%d step(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
