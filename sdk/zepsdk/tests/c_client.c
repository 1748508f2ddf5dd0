/* A client written in C: includes zepsdk.h, links libzepsdk.so, creates,
 * configures and destroys an engine. Exit code 0 when every step answered
 * as expected; otherwise the failing step is named on standard error. */
#define _XOPEN_SOURCE 700
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zepsdk.h>

/* Shared by EXPECT and the checks written out in main. A failed step only raises it, so the later
   steps still run and one run names every mismatch. */
static int failures = 0;

/* Evaluates the call once, then narrows its value to int32_t before comparing; wider values and
   pointers are therefore compared at the call site and passed in as 0 or 1. */
#define EXPECT(call, expected)                                                          \
  do {                                                                                  \
    int32_t got_ = (call);                                                              \
    if (got_ != (expected)) {                                                           \
      fprintf(stderr, "%s:%d: %s gave %d, expected %d\n", __FILE__, __LINE__, #call,     \
              (int)got_, (int)(expected));                                              \
      ++failures;                                                                       \
    }                                                                                   \
  } while (0)

static void on_event(uint64_t engine, uint64_t event, void* user_data) {
  (void)engine;
  (void)event;
  /* user_data is the address of main's counter, which has to outlive the engine it is registered
     with. */
  ++*(int*)user_data;
}

static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  /* remove takes files and empty folders alike. A nonzero return ends the nftw walk, leaving the
     rest of the tree in place. */
  return remove(path);
}

/* Writes one base file and turns it into an update source folder released
 * 2015-01-01 00:00:00 UTC, with the update-folder builder. */
static int build_source(const char* root, char* source, size_t size) {
  /* Returns 1 on success and 0 on failure. The mkdir results go unchecked because a missing folder
     shows up when fopen fails. */
  char path[512];
  char command[2048];
  FILE* file;
  snprintf(path, sizeof path, "%s/input", root);
  mkdir(path, 0700);
  snprintf(path, sizeof path, "%s/input/core", root);
  mkdir(path, 0700);
  snprintf(path, sizeof path, "%s/input/core/rules.txt", root);
  file = fopen(path, "w");
  if (file == NULL) return 0;
  fputs("phrase 5 cheap pills\n", file);
  fclose(file);
  snprintf(source, size, "%s/source", root);
  /* The release date counts 100 ns ticks since 1601: 130645440000000000 / 10^7 = 13064544000 s,
     less the 11644473600 s up to 1970, gives 1420070400, the date main expects back. */
  snprintf(command, sizeof command, "'%s' build --release-date 130645440000000000 '%s/input' '%s'",
           UPDATE_FOLDER_TOOL, root, source);
  return system(command) == 0;
}

int main(void) {
  /* An array, not a pointer to a literal, since mkdtemp writes the final name over the X's. */
  char root[] = "/tmp/zepsdk_c_client_XXXXXX";
  char working[256];
  char updates[256];
  char source[256];
  int32_t updated;
  int64_t date = 0;
  uint64_t engine = 0;
  uint64_t second = 0;
  uint16_t enable = 0;
  const char* folder = NULL;
  int events = 0;

  if (mkdtemp(root) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  /* The working folder is only named here; the update folder is also created before the engine
     gets both. */
  snprintf(working, sizeof working, "%s/work", root);
  snprintf(updates, sizeof updates, "%s/upd", root);
  mkdir(updates, 0700);

  EXPECT(ZEP_CreateEngine(&engine, 2, working, updates), ZEP_E_BAD_PARAMETER);
  EXPECT(ZEP_CreateEngine(&engine, ZEP_API_VERSION, working, updates), ZEP_S_OK);
  /* The refused call before it used up no handle: the first engine created is number 1. */
  EXPECT((int32_t)engine, 1);
  EXPECT(ZEP_CreateEngine(&second, ZEP_API_VERSION, working, updates), ZEP_E_ALREADY_INITIALIZED);
  EXPECT(ZEP_SetEventCallback(engine, on_event, &events), ZEP_S_OK);
  EXPECT(ZEP_SetProxySettings(engine, "proxy.local", 3128, "user", "secret", ZEP_PROXY_AUTH_NTLM), ZEP_S_OK);
  EXPECT(ZEP_SetProxySettings(engine, "proxy.local", 3128, "user", "secret", 9), ZEP_E_FAILED);
  EXPECT(ZEP_EnableOption(engine, ZEP_OPTION_CYRILLIC_FILTRATION), ZEP_S_OK);
  EXPECT(ZEP_IsOptionEnabled(engine, ZEP_OPTION_CYRILLIC_FILTRATION), ZEP_S_TRUE);
  EXPECT(ZEP_DisableOption(engine, ZEP_OPTION_DMARC), ZEP_S_OK);
  EXPECT(ZEP_IsOptionEnabled(engine, ZEP_OPTION_DMARC), ZEP_S_FALSE);
  EXPECT(ZEP_AddToList(engine, ZEP_LIST_WHITE_EMAIL, "friend@example.org"), ZEP_S_OK);
  /* 256 is beyond the 0 to 255 range of an IPv4 octet, so the entry is refused. */
  EXPECT(ZEP_AddToList(engine, ZEP_LIST_BLACK_IP, "10.0.0.256"), ZEP_E_BAD_PARAMETER);
  EXPECT(ZEP_SetTimeout(engine, 5000), ZEP_S_OK);
  EXPECT(ZEP_SetMaxAsyncCheckThreads(engine, 4), ZEP_S_OK);
  EXPECT(ZEP_SetCloudCacheSize(engine, 1024), ZEP_S_OK);
  EXPECT(ZEP_ConfigureReputationFiltering(engine, 30, 50), ZEP_S_OK);
  EXPECT(ZEP_GetDatabasesBackupSettings(engine, &enable, &folder), ZEP_S_OK);
  EXPECT(enable, 1);
  /* Only the tail is compared, since the root's name differs on each run. */
  if (folder == NULL || strstr(folder, "/upd/updater/zepsdk6/backup") == NULL) {
    fprintf(stderr, "unexpected backup folder %s\n", folder ? folder : "(null)");
    ++failures;
  }
  EXPECT(ZEP_Update(engine, NULL, 0), ZEP_E_BAD_PARAMETER);
  /* The start-up order goes on with an update ("nothing to update" is fine)
   * and the date of the bases. */
  if (!build_source(root, source, sizeof source)) {
    fprintf(stderr, "the update source could not be built\n");
    ++failures;
  } else {
    /* Either code passes here, but the repeat below must find nothing newer, as it offers the same
       source again. */
    updated = ZEP_Update(engine, source, 0);
    if (updated != ZEP_S_OK && updated != ZEP_S_NOTHING_TO_UPDATE) {
      fprintf(stderr, "ZEP_Update gave %d\n", (int)updated);
      ++failures;
    }
    EXPECT(ZEP_Update(engine, source, 0), ZEP_S_NOTHING_TO_UPDATE);
    EXPECT(ZEP_GetDatabaseDate(engine, &date), ZEP_S_OK);
    /* Compared in 64 bits first, so that narrowing in EXPECT cannot hide a wrong upper half. */
    EXPECT(date == 1420070400, 1);
  }
  EXPECT(ZEP_GetEventCode(1), 0);
  EXPECT(ZEP_GetEventMessage(1) == NULL, 1);
  EXPECT(ZEP_DestroyEngine(engine), ZEP_S_OK);
  EXPECT(ZEP_DestroyEngine(engine), ZEP_E_BAD_PARAMETER);
  /* Read after the engine is destroyed, so an event raised during shutdown would count too. */
  EXPECT(events, 0);

  /* FTW_DEPTH hands over a folder's contents before the folder, which remove needs to find empty;
     FTW_PHYS keeps the walk from following symbolic links out of the tree. */
  nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  if (failures != 0) fprintf(stderr, "%d step(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
