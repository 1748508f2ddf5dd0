// The reputation exchange as the cloud client stand-in speaks it.
//
// - ReadRequest: the request bytes are the four prefix bytes 01 00 00 FF and
//   one cloud packet of alternative 7 (reputation request) holding its list
//   of query strings, read to the last byte. Anything else (another prefix,
//   another alternative, bytes that do not read as one whole packet, bytes
//   after it) gives nothing.
// - WriteAnswer: one packet of alternative 8 with one part per query, in
//   query order (the query's code, the query as the part's one answer
//   string), and the overall verdict of OverallAnswer.
// - OverallAnswer: the first of spam, probable spam, server error, server
//   time-out, none, trusted that any part has; otherwise not detected (also
//   for no part). A definite bad verdict wins; an incomplete answer
//   otherwise makes the whole answer incomplete; "trusted" needs every part
//   answered.
// - WriteBrokenAnswer: the shapes of the test switches (switches.h).
// Errors: running out of memory throws (ZEPErrorException or std::bad_alloc);
// nothing else throws. Threading: pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <yra/vector.h>

#include "rules.h"
#include "switches.h"

namespace wire_hub {

inline constexpr std::uint8_t kRequestPrefix[4] = {0x01, 0x00, 0x00, 0xFF};

std::optional<std::vector<std::string>> ReadRequest(const std::uint8_t* first, const std::uint8_t* last);

AnswerCode OverallAnswer(const std::vector<AnswerCode>& parts);

void WriteAnswer(const std::vector<std::string>& queries, const std::vector<AnswerCode>& answers,
                 yra::vector_t<std::uint8_t>* out);

// `first`..`last` is the request, `answer` the real answer's bytes.
void WriteBrokenAnswer(AnswerShape shape, const std::uint8_t* first, const std::uint8_t* last,
                       const yra::vector_t<std::uint8_t>& answer, yra::vector_t<std::uint8_t>* out);

}  // namespace wire_hub
