/* A client written in C that scans: an update from a source folder made by
 * the project's tools, in-process mode with the default options (every
 * check on, every module the library loads beside it), a GTUBE and a clean
 * message with their envelopes, their results read and everything
 * destroyed. Exit code 0 when every step answered as expected; otherwise the
 * failing steps are named on standard error.
 *
 *   scan_client [UPDATE-SOURCE-FOLDER]
 *
 * Without a folder, a client built with the tools' paths makes one. */
#include "c_support.h"

static const char kGtube[] =
    "From: <sender@example.org>\r\nTo: <rcpt@example.net>\r\nSubject: test\r\n\r\n"
    "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n";
static const char kClean[] =
    "From: <friend@example.org>\r\nTo: <rcpt@example.net>\r\nSubject: lunch\r\n\r\nSee you at noon.\r\n";

/* Scans one message with a full envelope; returns the status and keeps the
 * result handle. */
static int32_t scan(uint64_t engine, const char* text, uint64_t* message, uint64_t* result) {
  static const uint8_t ip4[4] = {192, 0, 2, 25};
  EXPECT(ZEP_PrepareMessage(message, text, strlen(text)), ZEP_S_OK);
  EXPECT(ZEP_MessageSetIp4Address(*message, ip4), ZEP_S_OK);
  EXPECT(ZEP_MessageSetClientName(*message, "mx.example.org"), ZEP_S_OK);
  EXPECT(ZEP_MessageSetHeloName(*message, "mx.example.org"), ZEP_S_OK);
  EXPECT(ZEP_MessageSetMailFrom(*message, "<sender@example.org>"), ZEP_S_OK);
  EXPECT(ZEP_MessageAddRecipient(*message, "<rcpt@example.net>"), ZEP_S_OK);
  return ZEP_ScanMessage(engine, *message, result);
}

static void expect_headers(uint64_t result) {
  uint64_t count = 0;
  uint64_t i;
  const char* const* headers = ZEP_GetResultServiceHeaders(result, &count);
  if (headers == NULL) {
    fprintf(stderr, "no header array for result %llu\n", (unsigned long long)result);
    ++failures;
    return;
  }
  for (i = 0; i < count; ++i) {
    if (headers[i] == NULL || strchr(headers[i], ':') == NULL) {
      fprintf(stderr, "header %llu is not a header line\n", (unsigned long long)i);
      ++failures;
    }
  }
}

int main(int argc, char** argv) {
  char root[] = "/tmp/zepsdk_scan_client_XXXXXX";
  char working[256];
  char updates[256];
  char source[1024];
  uint64_t engine = 0;
  uint64_t spam_message = 0;
  uint64_t clean_message = 0;
  uint64_t spam_result = 0;
  uint64_t clean_result = 0;
  uint32_t rating;

  if (mkdtemp(root) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  snprintf(working, sizeof working, "%s/work", root);
  snprintf(updates, sizeof updates, "%s/upd", root);
  mkdir(updates, 0700);

  if (argc > 1) {
    snprintf(source, sizeof source, "%s", argv[1]);
  } else {
#ifdef UPDATE_BUILD_TOOL
    if (!build_source(root, source, sizeof source)) {
      fprintf(stderr, "the update source could not be built\n");
      nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
      return 1;
    }
#else
    fprintf(stderr, "usage: %s UPDATE-SOURCE-FOLDER\n", argv[0]);
    nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return 2;
#endif
  }

  EXPECT(ZEP_CreateEngine(&engine, ZEP_API_VERSION, working, updates), ZEP_S_OK);
  EXPECT(ZEP_Update(engine, source, 0), ZEP_S_OK);
  EXPECT(ZEP_InitializeInprocMode(engine), ZEP_S_OK);
  EXPECT(ZEP_InitializeInprocMode(engine), ZEP_E_ALREADY_INITIALIZED);
  EXPECT(ZEP_SetTimeout(engine, 10000), ZEP_E_ALREADY_INITIALIZED);

  EXPECT(scan(engine, kGtube, &spam_message, &spam_result), ZEP_CHECK_STATUS_SPAM);
  EXPECT(ZEP_GetResultError(spam_result), ZEP_S_OK);
  EXPECT(ZEP_GetResultRating(spam_result), 100);
  EXPECT_TEXT(ZEP_GetResultMethod(spam_result), "gtube");
  expect_headers(spam_result);

  EXPECT(scan(engine, kClean, &clean_message, &clean_result), ZEP_CHECK_STATUS_NOT_SPAM);
  EXPECT(ZEP_GetResultError(clean_result), ZEP_S_OK);
  rating = ZEP_GetResultRating(clean_result);
  if (rating >= 50) {
    fprintf(stderr, "clean message rated %u\n", (unsigned)rating);
    ++failures;
  }
  if (ZEP_GetResultMethod(clean_result) == NULL) {
    fprintf(stderr, "clean result without a method\n");
    ++failures;
  }
  expect_headers(clean_result);

  EXPECT(ZEP_DestroyCheckResult(spam_result), ZEP_S_OK);
  EXPECT(ZEP_DestroyCheckResult(spam_result), ZEP_E_BAD_PARAMETER);
  EXPECT(ZEP_DestroyCheckResult(clean_result), ZEP_S_OK);
  EXPECT(ZEP_DestroyMessage(spam_message), ZEP_S_OK);
  EXPECT(ZEP_DestroyMessage(clean_message), ZEP_S_OK);
  EXPECT(ZEP_DestroyEngine(engine), ZEP_S_OK);
  EXPECT(ZEP_ScanMessage(engine, clean_message, NULL), ZEP_CHECK_STATUS_ERROR);

  nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  if (failures != 0) fprintf(stderr, "%d step(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
