// The reputation check's use of the packet, end to end: a request for an IPv4
// query and a domain query is built and written the way the check builds it,
// and a canned answer is read back from the whole buffer and from every split.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cc_test_util.h"
#include "nbx_cc/packet.h"
#include "wutils/allocator.h"

namespace {

using namespace cc_testing;
using nbx::CC_Packet;
using nbx::CC_ReputationRequestPacket;
using nbx::ResponseAnswer;

// The check's sink: appends to a growable byte vector, -1 when it cannot grow.
std::int64_t VectorSink(const void* data, std::size_t length, void* user) {
  try {
    auto* out = static_cast<std::vector<std::uint8_t>*>(user);
    const auto* p = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), p, p + length);
    return static_cast<std::int64_t>(length);
  } catch (...) {
    return -1;
  }
}

// Builds and writes the request; an empty result means "nothing to send".
std::vector<std::uint8_t> BuildRequest(const std::vector<const char*>& queries) {
  ZEPAllocator* alloc = zep_get_allocator();
  CC_Packet request(alloc);
  request.Select(CC_Packet::kReputationRequest);
  request.reputation_request()->Select(CC_ReputationRequestPacket::kRequests);
  nbx::SequenceOF<nbx::String>* list = request.reputation_request()->p_Requests();
  for (const char* q : queries) {
    const nbx::String text(alloc, q);
    EXPECT_EQ(list->push_back(text), 0);
  }
  std::vector<std::uint8_t> out;
  if (list->empty()) return out;
  const nbx::EncodeResult w = request.Write(&VectorSink, &out);
  EXPECT_EQ(w.status, 0);
  EXPECT_EQ(w.count, out.size());
  return out;
}

struct Verdict {
  bool accepted = false;
  std::int32_t code = -1;
  std::vector<std::pair<std::string, std::int32_t>> answered;  // query, code
};

// Reads the answer the way the check does: one Read over the whole buffer (or
// over pieces, for the split test), accepted only with status 0 and code 8.
Verdict ReadAnswer(CC_Packet& answer, nbx::DecodeResult r) {
  Verdict v;
  if (r.status != 0 || answer.GetType() != CC_Packet::kReputationResponse) return v;
  v.accepted = true;
  const nbx::CC_ReputationResponsePackets* body = answer.reputation_response();
  for (std::size_t i = 0; i < body->p_responses.count(); ++i) {
    const nbx::ReputationResponsePart& part = body->p_responses[i];
    for (std::size_t k = 0; k < part.p_answerStrings.count(); ++k)
      v.answered.emplace_back(Text(part.p_answerStrings[k]), part.p_answerCode.GetType());
  }
  v.code = body->p_reputationVerdict.GetType();
  return v;
}

std::string AsString(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(ReputationExchange, RequestForADomainAndAnAddress) {
  const std::vector<std::uint8_t> bytes = BuildRequest({"example.com", "1.2.0.192"});
  EXPECT_EQ(Hex(AsString(bytes)),
            "07 19 01 17 02 "
            "0B 65 78 61 6D 70 6C 65 2E 63 6F 6D "
            "09 31 2E 32 2E 30 2E 31 39 32");

  // The single query of the worked example; the check sends it after its own
  // four-byte prefix.
  const std::vector<std::uint8_t> single = BuildRequest({"1.2.0.192"});
  EXPECT_EQ(single.size() + 4, 19u);
  EXPECT_EQ(Hex(std::string("\x01\x00\x00\xFF", 4) + AsString(single)),
            "01 00 00 FF 07 0D 01 0B 01 09 31 2E 32 2E 30 2E 31 39 32");

  // The same text twice gives two elements; an empty text an empty element.
  EXPECT_EQ(Hex(AsString(BuildRequest({"a", "a", ""}))), "07 08 01 06 03 01 61 01 61 00");
  // No query: nothing is written at all.
  EXPECT_TRUE(BuildRequest({}).empty());
}

// Overall verdict p_trusted; the domain answered p_spam, the address
// p_notDetected.
const char* const kAnswer =
    "08 22 "
    "01 01 01 "
    "02 "
    "03 01 01 01 0B 65 78 61 6D 70 6C 65 2E 63 6F 6D "
    "06 01 01 01 09 31 2E 32 2E 30 2E 31 39 32";

void ExpectCannedVerdict(const Verdict& v) {
  ASSERT_TRUE(v.accepted);
  EXPECT_EQ(v.code, ResponseAnswer::kTrusted);
  ASSERT_EQ(v.answered.size(), 2u);
  EXPECT_EQ(v.answered[0].first, "example.com");
  EXPECT_EQ(v.answered[0].second, ResponseAnswer::kSpam);
  EXPECT_EQ(v.answered[1].first, "1.2.0.192");
  EXPECT_EQ(v.answered[1].second, ResponseAnswer::kNotDetected);
}

TEST(ReputationExchange, CannedAnswerFromTheWholeBuffer) {
  const std::string bytes = FromHex(kAnswer);
  CC_Packet answer(zep_get_allocator());
  const nbx::DecodeResult r = answer.Read(bytes.data(), bytes.size());
  EXPECT_EQ(r.count, bytes.size());
  ExpectCannedVerdict(ReadAnswer(answer, r));
}

TEST(ReputationExchange, CannedAnswerFromEverySplit) {
  const std::string bytes = FromHex(kAnswer);
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    CC_Packet answer(zep_get_allocator());
    const nbx::DecodeResult r = ReadSplit(answer, bytes, cut);
    EXPECT_EQ(r.count, bytes.size());
    ExpectCannedVerdict(ReadAnswer(answer, r));
  }
  for (std::size_t piece = 1; piece <= 5; ++piece) {
    SCOPED_TRACE(piece);
    CC_Packet answer(zep_get_allocator());
    const nbx::DecodeResult r = ReadInPieces(answer, bytes, piece);
    EXPECT_EQ(r.count, bytes.size());
    ExpectCannedVerdict(ReadAnswer(answer, r));
  }
}

TEST(ReputationExchange, AnswersTheCheckRejects) {
  const std::string good = FromHex(kAnswer);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"last byte missing", good.substr(0, good.size() - 1)},
      {"only the code", good.substr(0, 1)},
      {"a request instead of an answer", FromHex("07 07 01 05 01 03 61 62 63")},
      {"response2 instead of an answer", FromHex("05 01 00")},
      {"empty packet", FromHex("FF FF FF FF FF FF FF FF FF 01")},
      {"unknown code", FromHex("09 01 00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CC_Packet answer(zep_get_allocator());
    const nbx::DecodeResult r = answer.Read(c.bytes.data(), c.bytes.size());
    EXPECT_FALSE(ReadAnswer(answer, r).accepted);
  }
}

TEST(ReputationExchange, VerdictComesFromTheOverallCodeAlone) {
  // Overall p_serverTimeout with a false flag; every part says p_spam.
  const std::string bytes =
      FromHex("08 0A 15 01 00 01 03 01 01 01 01 71");
  CC_Packet answer(zep_get_allocator());
  const Verdict v = ReadAnswer(answer, answer.Read(bytes.data(), bytes.size()));
  ASSERT_TRUE(v.accepted);
  EXPECT_EQ(v.code, ResponseAnswer::kServerTimeout);
  ASSERT_EQ(v.answered.size(), 1u);
  EXPECT_EQ(v.answered[0].first, "q");
  EXPECT_EQ(v.answered[0].second, ResponseAnswer::kSpam);
}

}  // namespace
