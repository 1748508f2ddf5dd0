/* A client written in C that scans: an update from a source folder made by
 * the project's tools, in-process mode over the loader module and the
 * reference engine, a GTUBE and a clean message with their envelopes, their
 * results read and everything destroyed. Exit code 0 when every step
 * answered as expected; otherwise the failing steps are named on standard
 * error. */
#define _XOPEN_SOURCE 700
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <zepsdk.h>

static int failures = 0;

#define EXPECT(call, expected)                                                                              \
  do {                                                                                                      \
    long long got_ = (long long)(call);                                                                     \
    if (got_ != (long long)(expected)) {                                                                    \
      fprintf(stderr, "%s:%d: %s gave %lld, expected %lld\n", __FILE__, __LINE__, #call, got_,              \
              (long long)(expected));                                                                       \
      ++failures;                                                                                           \
    }                                                                                                       \
  } while (0)

#define EXPECT_TEXT(call, expected)                                                                         \
  do {                                                                                                      \
    const char* got_ = (call);                                                                              \
    if (got_ == NULL || strcmp(got_, (expected)) != 0) {                                                    \
      fprintf(stderr, "%s:%d: %s gave %s, expected %s\n", __FILE__, __LINE__, #call, got_ ? got_ : "NULL", \
              (expected));                                                                                  \
      ++failures;                                                                                           \
    }                                                                                                       \
  } while (0)

static const char kGtube[] =
    "From: <sender@example.org>\r\nTo: <rcpt@example.net>\r\nSubject: test\r\n\r\n"
    "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n";
static const char kClean[] =
    "From: <friend@example.org>\r\nTo: <rcpt@example.net>\r\nSubject: lunch\r\n\r\nSee you at noon.\r\n";

static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  return remove(path);
}

/* The reference engine's update, made by zep-update-build, turned into an
 * update source folder by zep-update-folder. */
static int build_source(const char* root, char* source, size_t size) {
  char command[4096];
  snprintf(command, sizeof command, "'%s' --out '%s/input/core' --library '%s' --rules '%s' --date 1700000000",
           UPDATE_BUILD_TOOL, root, ENGINE_LIBRARY, ENGINE_RULES);
  if (system(command) != 0) return 0;
  snprintf(source, size, "%s/source", root);
  snprintf(command, sizeof command, "'%s' build --release-date 133443300000000000 '%s/input' '%s'",
           UPDATE_FOLDER_TOOL, root, source);
  return system(command) == 0;
}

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

int main(void) {
  char root[] = "/tmp/zepsdk_scan_client_XXXXXX";
  char working[256];
  char updates[256];
  char source[256];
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

  if (!build_source(root, source, sizeof source)) {
    fprintf(stderr, "the update source could not be built\n");
    nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return 1;
  }

  EXPECT(ZEP_CreateEngine(&engine, ZEP_API_VERSION, working, updates), ZEP_S_OK);
  EXPECT(ZEP_DisableOption(engine, ZEP_OPTION_CLOUD), ZEP_S_OK);
  EXPECT(ZEP_DisableOption(engine, ZEP_OPTION_IP_REPUTATION), ZEP_S_OK);
  EXPECT(ZEP_DisableOption(engine, ZEP_OPTION_ANTI_PHISHING), ZEP_S_OK);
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
