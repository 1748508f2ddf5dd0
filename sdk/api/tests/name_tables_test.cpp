/*
 * Pins the texts that the name functions give for numeric options, list types, check statuses,
 * event codes and proxy authentication types. Where the codes run without a gap and are checked in
 * a loop, the array position is the code, so the order of the names is part of what is checked.
 * Values outside a table must still give a fixed text.
 */
#include <zepsdk/name_tables.h>

#include <gtest/gtest.h>

namespace zepsdk {
namespace {

TEST(NameTables, Options) {
  const char* names[] = {"HEURISTIC",
                         "DMARC",
                         "DNS_HEURISTIC",
                         "LISTS",
                         "ANTI_PHISHING",
                         "IP_REPUTATION",
                         "CLOUD",
                         "VANTO",
                         "REPUTATION_FILTERING",
                         "GRAPHICAL_ANALYSIS",
                         "ATTACHMENT_ANALYSIS",
                         "OBSCENE_FILTRATION",
                         "EASTERN_LANGUAGES_FILTRATION",
                         "ZEP_PROVIDE_STATISTICS",
                         "ANTI_SPAM",
                         "CYRILLIC_FILTRATION"};
  for (int i = 0; i < 16; ++i) EXPECT_STREQ(OptionName(i), names[i]) << i;
  // 16 is the first value past the 16 names and -1 the first below them, so both ends of the range
  // are tried.
  EXPECT_STREQ(OptionName(16), "[UNKNOWN]");
  EXPECT_STREQ(OptionName(-1), "[UNKNOWN]");
}

TEST(NameTables, ListTypes) {
  const char* names[] = {"WHITE_PHRASE", "BLACK_PHRASE", "WHITE_IP",  "BLACK_IP",
                         "WHITE_EMAIL",  "BLACK_EMAIL",  "BLACK_SUR", "BLACK_DNS"};
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(ListTypeName(i), names[i]) << i;
  EXPECT_STREQ(ListTypeName(8), "[UNKNOWN]");
  EXPECT_STREQ(ListTypeName(-5), "[UNKNOWN]");
}

TEST(NameTables, CheckStatuses) {
  const char* names[] = {"NOT_SPAM",    "ERROR",          "SPAM",      "PROBABLE",   "AUTO_RESPONDER",
                         "BLACKLISTED", "TRUSTED_SOURCE", "MASS_MAIL", "QUARANTINED"};
  for (int i = 0; i < 9; ++i) EXPECT_STREQ(CheckStatusName(i), names[i]) << i;
  EXPECT_STREQ(CheckStatusName(9), "[UNKNOWN]");
  EXPECT_STREQ(CheckStatusName(-1), "[UNKNOWN]");
}

TEST(NameTables, EventCodes) {
  EXPECT_STREQ(EventCodeName(0), "INVALID");
  EXPECT_STREQ(EventCodeName(1), "DATABASES_UPDATED");
  EXPECT_STREQ(EventCodeName(2), "DATABASES_UPDATE_FAILED");
  EXPECT_STREQ(EventCodeName(3), "NOTHING_TO_UPDATE");
  EXPECT_STREQ(EventCodeName(8), "PROXY_CONNECTION_FAILED");
  EXPECT_STREQ(EventCodeName(9), "PROXY_AUTHORIZATION_FAILED");
  // Codes 4 to 7 are a gap inside the range, so a check against the highest code alone would not
  // do.
  for (int v : {4, 5, 6, 7, 10, -1}) EXPECT_STREQ(EventCodeName(v), "[UNKNOWN]") << v;
}

TEST(NameTables, ProxyAuthTypes) {
  EXPECT_STREQ(ProxyAuthTypeName(0), "ZEP_PROXY_AUTH_AUTO");
  EXPECT_STREQ(ProxyAuthTypeName(1), "ZEP_PROXY_AUTH_BASIC");
  EXPECT_STREQ(ProxyAuthTypeName(2), "ZEP_PROXY_AUTH_NTLM");
  // The fallback text here has no brackets, unlike that of the other four functions.
  EXPECT_STREQ(ProxyAuthTypeName(3), "UNKNOWN");
  EXPECT_STREQ(ProxyAuthTypeName(-1), "UNKNOWN");
}

}  // namespace
}  // namespace zepsdk
