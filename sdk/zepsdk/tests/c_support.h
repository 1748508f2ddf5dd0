/* What the C clients of the library share: checks that count failures and
 * name them on standard error, removal of a temporary folder, and an update
 * source folder made by the project's tools (the reference engine's update,
 * made by zep-update-build, turned into a source by zep-update-folder). */
#ifndef ZEPSDK_TESTS_C_SUPPORT_H
#define ZEPSDK_TESTS_C_SUPPORT_H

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

static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  return remove(path);
}

/* Whether the result's service headers hold `wanted`. */
static inline int has_header(uint64_t result, const char* wanted) {
  uint64_t count = 0;
  uint64_t i;
  const char* const* headers = ZEP_GetResultServiceHeaders(result, &count);
  for (i = 0; headers != NULL && i < count; ++i)
    if (headers[i] != NULL && strcmp(headers[i], wanted) == 0) return 1;
  return 0;
}

/* A fresh folder for a client in `root` (a mkdtemp pattern, filled in): the
 * working and update folder names below it (the update folder made, `size`
 * bytes each), and the cloud stand-ins' rule file with `rules` named in the
 * environment. 0, with the folder removed, when a step failed. */
static inline int make_cloud_root(char* root, const char* rules, char* working, char* updates, size_t size) {
  char path[4096];
  FILE* file;
  if (mkdtemp(root) == NULL) {
    perror("mkdtemp");
    return 0;
  }
  snprintf(working, size, "%s/work", root);
  snprintf(updates, size, "%s/upd", root);
  snprintf(path, sizeof path, "%s/cloud-rules.txt", root);
  mkdir(updates, 0700);
  file = fopen(path, "w");
  if (file == NULL || fputs(rules, file) < 0 || fclose(file) != 0 || setenv("ZEP_NBX_FACADE_RULES", path, 1) != 0) {
    fprintf(stderr, "the rules could not be made\n");
    nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
  }
  return 1;
}

#ifdef UPDATE_BUILD_TOOL
/* The reference engine's update, made by zep-update-build, turned into an
 * update source folder by zep-update-folder (for clients built with the
 * tools' paths). */
static int build_source(const char* root, char* source, size_t size) {
  char command[4096];
  int n = snprintf(command, sizeof command, "'%s' --out '%s/input/core' --library '%s' --rules '%s' --date 1700000000",
                   UPDATE_BUILD_TOOL, root, ENGINE_LIBRARY, ENGINE_RULES);
#ifdef PHISHSCAN_LIBRARY
  /* The heuristic anti-phishing library and its rules, which in-process mode
   * needs while the anti-phishing option is on (as it is by default). */
  if (n > 0 && (size_t)n < sizeof command)
    snprintf(command + n, sizeof command - (size_t)n, " --phishscan '%s' --phishscan-rules '%s'", PHISHSCAN_LIBRARY,
             PHISHSCAN_RULES);
#else
  (void)n;
#endif
  if (system(command) != 0) return 0;
  snprintf(source, size, "%s/source", root);
  snprintf(command, sizeof command, "'%s' build --release-date 133443300000000000 '%s/input' '%s'",
           UPDATE_FOLDER_TOOL, root, source);
  return system(command) == 0;
}
#endif

#endif
