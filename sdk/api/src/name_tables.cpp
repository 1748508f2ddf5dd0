/*
 * Turns numeric codes into the names shown in trace lines. Dense code ranges starting at 0 use
 * arrays read through Lookup, while the others use a switch. A code without a name gives a fixed
 * text, never null, so the result can go straight into a stream.
 */
#include <zepsdk/name_tables.h>

#include <cstddef>
#include <iterator>

namespace zepsdk {

namespace {

constexpr const char* kUnknown = "[UNKNOWN]";

// The position is the option's number: entry 14 is ANTI_SPAM, traced as "ANTI_SPAM(14)". Inserting
// or reordering entries would rename the options after them.
constexpr const char* kOptionNames[] = {
    "HEURISTIC",          "DMARC",
    "DNS_HEURISTIC",      "LISTS",
    "ANTI_PHISHING",      "IP_REPUTATION",
    "CLOUD",              "VANTO",
    "REPUTATION_FILTERING", "GRAPHICAL_ANALYSIS",
    "ATTACHMENT_ANALYSIS", "OBSCENE_FILTRATION",
    "EASTERN_LANGUAGES_FILTRATION", "ZEP_PROVIDE_STATISTICS",
    "ANTI_SPAM",          "CYRILLIC_FILTRATION",
};

constexpr const char* kListTypeNames[] = {
    "WHITE_PHRASE", "BLACK_PHRASE", "WHITE_IP", "BLACK_IP", "WHITE_EMAIL", "BLACK_EMAIL", "BLACK_SUR", "BLACK_DNS",
};

constexpr const char* kCheckStatusNames[] = {
    "NOT_SPAM", "ERROR", "SPAM", "PROBABLE", "AUTO_RESPONDER", "BLACKLISTED", "TRUSTED_SOURCE", "MASS_MAIL",
    "QUARANTINED",
};

template <std::size_t N>
const char* Lookup(const char* const (&table)[N], std::int32_t value) noexcept {
  // The sign is tested before the cast. N comes from the array itself, so a table can grow without
  // a change here; with 9 statuses, 8 gives QUARANTINED and 9 gives [UNKNOWN].
  if (value < 0 || static_cast<std::size_t>(value) >= N) return kUnknown;
  return table[value];
}

}  // namespace

const char* OptionName(std::int32_t option) noexcept { return Lookup(kOptionNames, option); }
const char* ListTypeName(std::int32_t listType) noexcept { return Lookup(kListTypeNames, listType); }
const char* CheckStatusName(std::int32_t status) noexcept { return Lookup(kCheckStatusNames, status); }

// Codes 4 to 7 have no name here and give [UNKNOWN].
const char* EventCodeName(std::int32_t code) noexcept {
  switch (code) {
    case 0: return "INVALID";
    case 1: return "DATABASES_UPDATED";
    case 2: return "DATABASES_UPDATE_FAILED";
    case 3: return "NOTHING_TO_UPDATE";
    case 8: return "PROXY_CONNECTION_FAILED";
    case 9: return "PROXY_AUTHORIZATION_FAILED";
    default: return kUnknown;
  }
}

// An unnamed type gives UNKNOWN without the brackets used by the other lookups.
const char* ProxyAuthTypeName(std::int32_t type) noexcept {
  switch (type) {
    case 0: return "ZEP_PROXY_AUTH_AUTO";
    case 1: return "ZEP_PROXY_AUTH_BASIC";
    case 2: return "ZEP_PROXY_AUTH_NTLM";
    default: return "UNKNOWN";
  }
}

}  // namespace zepsdk
