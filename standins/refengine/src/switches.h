// Test switches of the reference engine.
//
// Contract:
// - Switches come only from the bases ("switch name=value" rule lines) and
//   from the environment variable ZEP_REFENGINE_SWITCHES ("name=value" pairs
//   separated by ';'), which wins over the bases. Nothing in a message can
//   set them. dump and delay-ms are taken from the environment only: bases
//   come with updates and must not name a file to write or stall checks.
// - Names: verdict (forced verdict number), rating (forced rating),
//   delay-ms (sleep before a check), load-delay-ms (sleep before a database
//   load answers, so a test can stop its host in the middle of a start),
//   check-fail, result-fail, data-fail, load-fail, checker-fail, list-fail,
//   start-fail, date-fail, version-fail (result codes the operation answers
//   instead, hexadecimal with or without "0x"; date-fail and version-fail
//   are the database's GetDatabaseDate and GetVersion),
//   restart-needed (0/1, the Vortel component's answer), compiler-fail (a
//   result code the compiler answers to SetLogLevel and SetServiceFolder),
//   room-after-compile (bytes: a compile that succeeded then fills the file
//   system of the database's folder but for that much room, with the file
//   "refengine-filler" beside the database, so that the writes after the
//   compile meet a full disk), dump (a file that
//   receives the blocks of every check), crash ("access": a write to an
//   address nothing is mapped at; "stack": a recursion without end) and
//   crash-on (a text: only messages that hold it crash; every message
//   without it). crash, crash-on, compiler-fail and room-after-compile, like
//   dump, delay-ms and load-delay-ms, are taken from the environment only.
//   Unknown names are ignored.
// Threading: pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace refengine {

inline constexpr char kSwitchVariable[] = "ZEP_REFENGINE_SWITCHES";

enum class CrashKind { kNone, kAccess, kStack };

struct Switches {
  std::optional<std::uint32_t> verdict;
  std::optional<std::uint32_t> rating;
  std::uint32_t delayMs = 0;
  std::uint32_t loadDelayMs = 0;
  std::int32_t checkFail = 0;
  std::int32_t resultFail = 0;
  std::int32_t dataFail = 0;
  std::int32_t loadFail = 0;
  std::int32_t checkerFail = 0;
  std::int32_t listFail = 0;
  std::int32_t startFail = 0;
  std::int32_t dateFail = 0;
  std::int32_t versionFail = 0;
  std::int32_t compilerFail = 0;
  std::optional<std::uint64_t> roomAfterCompile;
  std::optional<bool> restartNeeded;
  std::string dump;
  CrashKind crash = CrashKind::kNone;
  std::string crashOn;
};

// Applies the pairs of `text` over `into`.
void ApplySwitches(std::string_view text, Switches* into);

// The bases' switches with the environment's applied over them.
Switches EffectiveSwitches(std::string_view fromBases);

// Crashes the calling thread as `kind` says (for tests of a host's crash
// handling); returns only for kNone.
void CrashNow(CrashKind kind);

}  // namespace refengine
