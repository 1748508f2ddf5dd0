#pragma once
// A folder whose files the system refuses to map for execution, as a file
// system mounted "noexec" refuses them: for the tests of what loads modules
// from a folder that refuses it. For a child process of the test only: what
// it sets up stays for the rest of the calling process's life.
//
// RefuseExecutionIn(folder) first mounts a private tmpfs with "noexec" on
// the folder (a mount namespace of the process's own, gone with it); the
// folder is then empty, and what is written into it afterwards is refused.
// Where the machine permits the process no mount (a container without the
// right), it installs a seccomp filter instead that answers EPERM to every
// executable mapping of a file, in any folder, as the kernel answers for a
// "noexec" mount: every module not yet loaded then fails to load the same
// way (`tryMount` false goes to the filter at once, so that it is tried on
// every machine). Answers which of the two it did, or what failed.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace zep_testing {

enum class NoExecution { kFailed, kNoexecMount, kSeccompFilter };

struct NoExecutionSetUp {
  NoExecution how = NoExecution::kFailed;
  const char* step = nullptr;  // what failed, for kFailed
  int error = 0;
};

// Every mmap with PROT_EXEC of a file (not an anonymous mapping) fails with
// EPERM; every other call goes on.
inline int InstallNoExecutionFilter() {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
  return ENOSYS;
#endif
#if defined(__x86_64__) || defined(__aarch64__)
  // The low half of a 64-bit argument (both are little-endian here).
  constexpr unsigned kProt = offsetof(struct seccomp_data, args[2]);
  constexpr unsigned kFlags = offsetof(struct seccomp_data, args[3]);
  constexpr unsigned kFd = offsetof(struct seccomp_data, args[4]);
  struct sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mmap, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kProt),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, PROT_EXEC, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlags),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, MAP_ANONYMOUS, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFd),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0xFFFFFFFFu, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
  };
  struct sock_fprog filter = {static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) return errno;
  return 0;
#endif
}

inline NoExecutionSetUp RefuseExecutionIn(const std::string& folder, bool tryMount = true) {
  int mountError = EPERM;
  if (!tryMount) {
    // The filter only, as where no mount is permitted.
  } else if (::unshare(CLONE_NEWNS) != 0) {
    mountError = errno;
  } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    mountError = errno;
  } else if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOEXEC, "size=64m") != 0) {
    mountError = errno;
  } else {
    return {NoExecution::kNoexecMount, nullptr, 0};
  }
  if (mountError != EPERM && mountError != EACCES) return {NoExecution::kFailed, "mount", mountError};
  if (const int e = InstallNoExecutionFilter(); e != 0) return {NoExecution::kFailed, "seccomp", e};
  return {NoExecution::kSeccompFilter, nullptr, 0};
}

}  // namespace zep_testing
