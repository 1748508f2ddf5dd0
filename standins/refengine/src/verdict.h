// How the reference engine decides about one message.
//
// Contract:
// - White lists first: a white e-mail (MAIL FROM or the From: header), a
//   white IP (the sender) or a white phrase gives TRUSTED (5), rating 0,
//   method "white-list".
// - Then black lists: e-mail, IP, DNS names (client name, HELO name and the
//   senders' domains), SUR names (hosts of the message's URLs) and phrases
//   give BLACKLISTED (4), rating 100, method "black-list".
// - Otherwise the weights of the rule phrases found (case-insensitively,
//   anywhere in headers and body) are summed; the standard GTUBE test string
//   adds 100 (method "gtube"). The sum, capped at 100, is the rating; at or
//   above the spam threshold the verdict is SPAM (1), at or above the
//   probable threshold PROBABLE (2), else NOT SPAM (0), method
//   "content-rules" (or "none" when nothing matched).
// - Hold: a NOT SPAM verdict whose message holds a "hold" phrase of the
//   rules asks for the message to be held for reputation filtering; no
//   other verdict does.
// - E-mail items: a whole address, or "@domain" / "*@domain" / "domain"
//   for every address of that domain and its subdomains; IP items: an IPv4
//   or IPv6 address with an optional "/prefix"; DNS items: a name that
//   matches itself and its subdomains. All comparisons ignore ASCII case.
// - URLs: every "http://" and "https://" URL of the message (headers and
//   body), distinct, in order of first appearance, cut at white space,
//   quotes, angle brackets, parentheses and trailing punctuation.
// - The message's text and parts, whatever the verdict (message_parts.h).
// - The service header reports this content check alone, never the
//   message's final verdict (a later check of the library may still call a
//   clean message spam): "X-ZEP-RefEngine: content=<clean, spam,
//   probable-spam, blacklisted or trusted>; content-rating=<n>;
//   method=<method>".
// Threading: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "message_parts.h"
#include "rules.h"

namespace refengine {

inline constexpr char kGtube[] = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";
inline constexpr char kServiceHeaderName[] = "X-ZEP-RefEngine";

struct ListItem {
  std::string text;
  std::uint32_t weight = 0;
};

enum class ListKind { kEmail, kIp, kDns, kPhrase };

struct MessageInput {
  std::string_view content;
  std::uint8_t addressLength = 0;  // 0, 4 or 16
  std::uint8_t address[16] = {};
  std::string clientName;
  std::string heloName;
  std::string mailFrom;
  std::vector<std::string> recipients;
  // The eight lists in the engine's order (black DNS, black SUR, black IP,
  // white IP, black e-mail, white e-mail, black phrase, white phrase).
  std::vector<ListItem> lists[8];
};

struct Decision {
  std::uint32_t verdict = 0;
  std::uint32_t rating = 0;
  std::string method;
  std::string header;
  std::vector<std::string> urls;
  bool hold = false;
  MessageParts message;
};

Decision Decide(const MessageInput& input, const Rules& rules);

// Each helper ignores ASCII case.
char Lower(char c);
bool EqualNoCase(std::string_view a, std::string_view b);
bool ContainsNoCase(std::string_view haystack, std::string_view needle);
bool EmailMatches(std::string_view address, std::string_view item);
bool DnsMatches(std::string_view host, std::string_view item);
bool IpMatches(const std::uint8_t* address, std::uint8_t length, std::string_view item);
// Whether an item may be added to a list of that kind.
bool ValidListItem(ListKind kind, std::string_view item);
std::vector<std::string> FindUrls(std::string_view content);
// The address of the first "From:" header line, or "".
std::string FromAddress(std::string_view content);

}  // namespace refengine
