// The URL exchange of the cloud stand-ins: hand-laid request bytes, round
// trips of every verdict and flag, and what the readers refuse.
#include "url_exchange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nbx_cc/packet.h>
#include <wutils/allocator.h>

namespace wire_hub {
namespace {

std::vector<std::uint8_t> Bytes(const yra::vector_t<std::uint8_t>& v) { return {v.begin(), v.end()}; }

std::optional<std::vector<std::string>> ReadRequest(const std::vector<std::uint8_t>& b) {
  return ReadUrlRequest(b.data(), b.data() + b.size());
}
std::optional<std::vector<UrlAnswer>> ReadAnswer(const std::vector<std::uint8_t>& b) {
  return ReadUrlAnswer(b.data(), b.data() + b.size());
}

TEST(UrlExchange, RequestBytesAreOnePacketOfUrls) {
  yra::vector_t<std::uint8_t> out;
  WriteUrlRequest({"a", "bc"}, &out);
  // request2 (4), length 9: one item (1) of tag urls (4), length 6: two
  // strings, "a" and "bc".
  const std::vector<std::uint8_t> expected = {0x04, 0x09, 0x01, 0x04, 0x06, 0x02, 0x01, 'a', 0x02, 'b', 'c'};
  EXPECT_EQ(Bytes(out), expected);
  EXPECT_EQ(ReadRequest(expected), (std::vector<std::string>{"a", "bc"}));
}

TEST(UrlExchange, RequestsRoundTrip) {
  static const char kOdd[] = "http://\xc3\xa9t\xc3\xa9.example/\0x";
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"http://example.com/"},
      {std::string(kOdd, sizeof kOdd - 1), "", std::string(300, 'u')},
  };
  for (const auto& urls : cases) {
    yra::vector_t<std::uint8_t> out;
    WriteUrlRequest(urls, &out);
    EXPECT_EQ(ReadRequest(Bytes(out)), urls);
  }
}

TEST(UrlExchange, AnswersRoundTripEveryVerdictAndFlag) {
  std::vector<UrlAnswer> answers;
  for (std::uint8_t verdict = 0; verdict < 4; ++verdict)
    for (int flags = 0; flags < 8; ++flags)
      answers.push_back(UrlAnswer{"u" + std::to_string(answers.size()), verdict,
                                  static_cast<std::int32_t>(answers.size()) * 37 - 200, (flags & 1) != 0,
                                  (flags & 2) != 0, (flags & 4) != 0});
  yra::vector_t<std::uint8_t> out;
  WriteUrlAnswer(answers, &out);
  EXPECT_EQ(ReadAnswer(Bytes(out)), answers);
  yra::vector_t<std::uint8_t> none;
  WriteUrlAnswer({}, &none);
  EXPECT_EQ(ReadAnswer(Bytes(none)), std::vector<UrlAnswer>{});
}

// An answer built with the packet classes directly: codes other than none,
// trusted and spam read as unexpected; strings the reader does not know
// are skipped.
TEST(UrlExchange, OtherCodesReadAsUnexpected) {
  ZEPAllocator* allocator = zep_get_allocator();
  nbx::CC_Packet packet(allocator);
  packet.Select(nbx::CC_Packet::kResponse2);
  nbx::CC_Response2Item item(allocator);
  item.Select(nbx::CC_Response2Item::kReputationResponses);
  for (std::int32_t code : {6, 20, 3}) {
    nbx::ReputationResponsePart part(allocator);
    part.p_answerCode.Select(code);
    ASSERT_EQ(part.p_answerStrings.push_back(nbx::String(allocator, "x")), 0);
    ASSERT_EQ(part.p_answerStrings.push_back(nbx::String(allocator, "color=blue")), 0);
    ASSERT_EQ(part.p_answerStrings.push_back(nbx::String(allocator, "ttl=12x")), 0);
    ASSERT_EQ(item.reputation_responses()->p_responses.push_back(part), 0);
  }
  ASSERT_EQ(packet.response2()->push_back(item), 0);
  yra::vector_t<std::uint8_t> out;
  packet.Write([](const void* d, std::size_t n, void* u) -> std::int64_t {
    yra::VectorAppendBytes(*static_cast<yra::vector_t<std::uint8_t>*>(u), d, n);
    return static_cast<std::int64_t>(n);
  }, &out);
  const auto read = ReadAnswer(Bytes(out));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0], (UrlAnswer{"x", 3, 0, false, false, false}));
  EXPECT_EQ((*read)[1].verdict, 3);
  EXPECT_EQ((*read)[2].verdict, 2);
}

TEST(UrlExchange, ReadersRefuseOtherBytes) {
  yra::vector_t<std::uint8_t> request_bytes, answer_bytes;
  WriteUrlRequest({"a"}, &request_bytes);
  WriteUrlAnswer({UrlAnswer{"a", 2, 5, true, false, false}}, &answer_bytes);
  const auto request = Bytes(request_bytes);
  const auto answer = Bytes(answer_bytes);
  auto with_extra = request;
  with_extra.push_back(0);
  auto cut = request;
  cut.pop_back();
  // Two url items in one packet.
  const std::vector<std::uint8_t> two_items = {0x04, 0x09, 0x02, 0x04, 0x03, 0x01, 0x01, 'a', 0x04, 0x01, 0x00};
  // One item of another tag (categories, an empty string).
  const std::vector<std::uint8_t> other_tag = {0x04, 0x04, 0x01, 0x06, 0x01, 0x00};
  const std::vector<std::vector<std::uint8_t>> not_requests = {{}, answer, with_extra, cut, two_items, other_tag,
                                                               {0x07, 0x00}};
  for (const auto& bytes : not_requests) EXPECT_FALSE(ReadRequest(bytes)) << bytes.size();
  EXPECT_TRUE(ReadRequest({0x04, 0x07, 0x01, 0x04, 0x04, 0x01, 0x02, 'b', 'c'}));
  auto answer_cut = answer;
  answer_cut.pop_back();
  for (const auto& bytes : {std::vector<std::uint8_t>{}, request, answer_cut}) EXPECT_FALSE(ReadAnswer(bytes));
  EXPECT_FALSE(ReadUrlRequest(nullptr, nullptr));
  EXPECT_FALSE(ReadUrlAnswer(nullptr, nullptr));
}

}  // namespace
}  // namespace wire_hub
