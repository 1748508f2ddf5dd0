/*
 * Translates between packet bytes and the query strings and answer codes of a reputation exchange.
 * A request is checked and reduced to its queries; the answer is built from those queries and one
 * code for each, with an overall verdict chosen by rank. Deliberately damaged answers are made
 * from the finished answer or the request, so the normal answer has to be written first.
 */
#include "exchange.h"

#include <algorithm>
#include <cstring>

#include <nbx_cc/packet.h>
#include <wutils/allocator.h>
#include <wutils/error.h>

namespace wire_hub {
namespace {

// `user` is the output vector. Returning the full length tells the packet writer that all bytes
// were taken.
std::int64_t AppendSink(const void* data, std::size_t length, void* user) {
  yra::VectorAppendBytes(*static_cast<yra::vector_t<std::uint8_t>*>(user), data, length);
  return static_cast<std::int64_t>(length);
}

// An answer packet whose one answer string claims 2^64 - 1 bytes: the
// packet reader refuses such a length outright.
constexpr std::uint8_t kUndecodable[] = {0x08, 0x12, 0x06, 0x01, 0x01, 0x01, 0x06, 0x01, 0x01, 0x01,
                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};

}  // namespace

std::optional<std::vector<std::string>> ReadRequest(const std::uint8_t* first, const std::uint8_t* last) {
  // A null or reversed range counts as size 0 and is refused by the next check, before memcmp
  // touches the pointer.
  const std::size_t size = first != nullptr && last >= first ? static_cast<std::size_t>(last - first) : 0;
  // With `<=` a bare four-byte prefix is refused as well, so at least one body byte is left to
  // decode.
  if (size <= sizeof kRequestPrefix || std::memcmp(first, kRequestPrefix, sizeof kRequestPrefix) != 0)
    return std::nullopt;
  nbx::CC_Packet packet(zep_get_allocator());
  const std::size_t body = size - sizeof kRequestPrefix;
  const nbx::DecodeResult read = packet.Read(first + sizeof kRequestPrefix, body);
  // A packet that decodes but ends early is refused too: with 30 body bytes, a count of 28 means
  // two stray bytes.
  if (read.status != nbx::kDone || read.count != body) return std::nullopt;
  const nbx::CC_ReputationRequestPacket* request = packet.reputation_request();
  if (packet.GetType() != nbx::CC_Packet::kReputationRequest || request == nullptr || request->p_Requests() == nullptr)
    return std::nullopt;
  std::vector<std::string> queries;
  // The explicit length keeps zero bytes inside a query.
  for (const nbx::String& q : request->p_Requests()->items()) queries.emplace_back(q.c_str(), q.GetLength());
  return queries;
}

AnswerCode OverallAnswer(const std::vector<AnswerCode>& parts) {
  // Ranked from strongest to weakest: {trusted, none} gives none, and {server error, spam} gives
  // spam. A code outside this list has no say, so {trusted, not detected} gives trusted.
  constexpr AnswerCode kOrder[] = {kAnswerSpam,          kAnswerProbableSpam, kAnswerServerError,
                                   kAnswerServerTimeout, kAnswerNone,         kAnswerTrusted};
  for (const AnswerCode code : kOrder)
    if (std::find(parts.begin(), parts.end(), code) != parts.end()) return code;
  return kAnswerNotDetected;
}

void WriteAnswer(const std::vector<std::string>& queries, const std::vector<AnswerCode>& answers,
                 yra::vector_t<std::uint8_t>* out) {
  ZEPAllocator* allocator = zep_get_allocator();
  nbx::CC_Packet packet(allocator);
  packet.Select(nbx::CC_Packet::kReputationResponse);
  nbx::CC_ReputationResponsePackets* body = packet.reputation_response();
  body->p_reputationVerdict.Select(OverallAnswer(answers));
  // Pairs query and code by index, so `answers` must hold at least as many entries as `queries`.
  for (std::size_t i = 0; i < queries.size(); ++i) {
    nbx::ReputationResponsePart part(allocator);
    part.p_answerCode.Select(answers[i]);
    if (part.p_answerStrings.push_back(nbx::String(allocator, queries[i].data(), queries[i].size())) != ZEP_OK ||
        body->p_responses.push_back(part) != ZEP_OK)
      throw ZEPErrorException(ZEP_ERROR_NO_MEMORY);
  }
  // Serialised once complete; the bytes are appended, so whatever `out` already holds stays in
  // front.
  packet.Write(&AppendSink, out);
}

void WriteBrokenAnswer(AnswerShape shape, const std::uint8_t* first, const std::uint8_t* last,
                       const yra::vector_t<std::uint8_t>& answer, yra::vector_t<std::uint8_t>* out) {
  switch (shape) {
    case AnswerShape::kNormal:
      yra::VectorAppendBytes(*out, answer.data(), answer.size());
      return;
    case AnswerShape::kEmpty:
      return;
    case AnswerShape::kUndecodable:
      yra::VectorAppendBytes(*out, kUndecodable, sizeof kUndecodable);
      return;
    case AnswerShape::kCut:
      // Leaves off the last byte, so 20 bytes become 19. The check for empty keeps the size from
      // wrapping below zero.
      if (!answer.empty()) yra::VectorAppendBytes(*out, answer.data(), answer.size() - 1);
      return;
    case AnswerShape::kWrongAlternative:
      // The request's own packet, without its prefix: alternative 7.
      if (last - first > static_cast<std::ptrdiff_t>(sizeof kRequestPrefix))
        yra::VectorAppendBytes(*out, first + sizeof kRequestPrefix,
                               static_cast<std::size_t>(last - first) - sizeof kRequestPrefix);
      return;
  }
}

}  // namespace wire_hub
