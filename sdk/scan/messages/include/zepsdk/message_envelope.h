// MessageEnvelope: the SMTP envelope of one message.
//
// Contract
// - A value type, copied freely; copies are independent.
// - A new envelope has no sender address (tag 0), three empty strings and no
//   recipients. The strings hold the caller's bytes unchanged: no encoding
//   test, no conversion, nothing trimmed.
// - Recipients keep their arrival order; duplicates are kept.
// - Threading: none of its own; the owner decides who may write it.
#pragma once

#include <string>
#include <vector>

#include <yra/ip_address.h>

namespace zepsdk {

struct MessageEnvelope {
  // Tag 0 not set, 4 IPv4, 6 IPv6.
  IpAddress senderAddress;
  // Name of the SMTP client (set by the caller or taken from the server's
  // greeting reply in the transcript).
  std::string clientName;
  // Argument of HELO/EHLO.
  std::string heloName;
  // Envelope sender exactly as passed in (brackets and parameters kept).
  std::string mailFrom;
  std::vector<std::string> recipients;

  friend bool operator==(const MessageEnvelope&, const MessageEnvelope&) = default;
};

}  // namespace zepsdk
