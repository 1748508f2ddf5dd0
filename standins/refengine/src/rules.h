// The reference engine's rules and the layout of its bases.
//
// Contract:
// - Bases: an "FSH1" file whose section 0x300001 holds the plug-in records,
//   0x400001 the rules text and 0x400002 the database date (decimal seconds
//   since 1970-01-01 UTC, as text).
// - Rules text: UTF-8 lines; blank lines and lines starting with '#' are
//   skipped. "phrase <weight> <text>" (weight 0..1000, text matched
//   case-insensitively in headers and body), "spam-threshold <n>",
//   "probable-threshold <n>" (probable <= spam), "version <major> <minor>
//   <build> [text]", "hold <text>" (a message that would be NOT SPAM and
//   holds the text, matched like a phrase, is to be held for reputation
//   filtering), "switch <name>=<value>" (test switches, see switches.h).
//   Anything else makes the whole text invalid (false and the line number).
// - Update folder: "ubllist_win.set.qbf" (squeezed plug-in list), the
//   squeezed library its records name, kRulesFileName (plain rules text) and
//   "data.set.idn.qbf" (squeezed text ending in " <seconds>").
// Threading: pure functions over caller data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace refengine {

inline constexpr std::uint32_t kPluginSection = 0x300001;
inline constexpr std::uint32_t kRulesSection = 0x400001;
inline constexpr std::uint32_t kDateSection = 0x400002;
inline constexpr char kRulesFileName[] = "antispam-rules.txt";
inline constexpr char kDateFileName[] = "data.set.idn.qbf";
inline constexpr char kPluginListFileName[] = "ubllist_win.set.qbf";

struct Phrase {
  std::string text;
  std::uint32_t weight = 0;
};

struct Rules {
  std::vector<Phrase> phrases;
  std::vector<std::string> holdPhrases;
  std::uint32_t spamThreshold = 100;
  std::uint32_t probableThreshold = 50;
  std::uint32_t versionMajor = 1;
  std::uint32_t versionMinor = 0;
  std::uint32_t versionBuild = 0;
  std::string versionText = "reference rules";
  std::string switches;  // "name=value" pairs joined by ';'
};

// False (and the 1-based line in *badLine) for text that breaks the rules
// above.
bool ParseRules(std::string_view text, Rules* out, std::size_t* badLine);

// The seconds after the text's last space (the whole text without one);
// false unless it is all decimal digits that fit 64 bits.
bool ParseDateText(std::string_view text, std::uint64_t* seconds);

}  // namespace refengine
