/*
 * Converts URL requests and URL answers to and from packets, with a writer and a reader for each
 * direction. Each packet carries exactly one item, which holds the whole list. An answer travels
 * as an answer code plus a list of strings, the URL first and then its time to live and flags, so
 * writer and reader must agree on that order and on the spelling. Writers append to the output and
 * throw on failure, while readers return nothing for bytes they do not accept.
 */
#include "url_exchange.h"

#include <charconv>
#include <string_view>

#include <nbx_cc/packet.h>
#include <wutils/allocator.h>
#include <wutils/error.h>

namespace wire_hub {
namespace {

// Receives the packet's bytes from Write, with the output vector passed as `user`. It reports the
// full length as taken.
std::int64_t AppendSink(const void* data, std::size_t length, void* user) {
  yra::VectorAppendBytes(*static_cast<yra::vector_t<std::uint8_t>*>(user), data, length);
  return static_cast<std::int64_t>(length);
}

// Turns a failed list operation into an exception that always carries the out-of-memory code; the
// original `rc` is lost.
void Check(std::int32_t rc) {
  if (rc != ZEP_OK) throw ZEPErrorException(ZEP_ERROR_NO_MEMORY);
}

std::int32_t CodeOf(std::uint8_t verdict) {
  switch (verdict) {
    case 0: return nbx::ResponseAnswer::kNone;
    case 1: return nbx::ResponseAnswer::kTrusted;
    case 2: return nbx::ResponseAnswer::kSpam;
    default: return nbx::ResponseAnswer::kProbableSpam;
  }
}

// The inverse of CodeOf for verdicts 0 to 3. Codes without a case of their own become 3, the
// verdict that CodeOf sends as kProbableSpam.
std::uint8_t VerdictOf(std::int32_t code) {
  switch (code) {
    case nbx::ResponseAnswer::kNone: return 0;
    case nbx::ResponseAnswer::kTrusted: return 1;
    case nbx::ResponseAnswer::kSpam: return 2;
    default: return 3;
  }
}

// Reads one whole packet of `alternative` from [first, last).
bool ReadPacket(nbx::CC_Packet& packet, const std::uint8_t* first, const std::uint8_t* last,
                std::int32_t alternative) {
  // Refuses null, empty and reversed ranges before the subtraction, whose result would turn into a
  // huge size if `last` came before `first`.
  if (first == nullptr || last <= first) return false;
  const std::size_t size = static_cast<std::size_t>(last - first);
  const nbx::DecodeResult read = packet.Read(first, size);
  // The count must equal the size, so a valid packet followed by extra bytes is refused, as is a
  // complete packet of another kind.
  return read.status == nbx::kDone && read.count == size && packet.GetType() == alternative;
}

}  // namespace

void WriteUrlRequest(const std::vector<std::string>& urls, yra::vector_t<std::uint8_t>* out) {
  ZEPAllocator* allocator = zep_get_allocator();
  nbx::CC_Packet packet(allocator);
  packet.Select(nbx::CC_Packet::kRequest2);
  nbx::CC_Request2Item item(allocator);
  item.Select(nbx::CC_Request2Item::kUrls);
  for (const std::string& url : urls) Check(item.urls()->push_back(nbx::String(allocator, url.data(), url.size())));
  Check(packet.request2()->push_back(item));
  if (packet.Write(&AppendSink, out).status != 0) throw ZEPErrorException(ZEP_ERROR_NO_MEMORY);
}

std::optional<std::vector<std::string>> ReadUrlRequest(const std::uint8_t* first, const std::uint8_t* last) {
  nbx::CC_Packet packet(zep_get_allocator());
  if (!ReadPacket(packet, first, last, nbx::CC_Packet::kRequest2)) return std::nullopt;
  const nbx::SequenceOF<nbx::CC_Request2Item>* items = packet.request2();
  // A request with no item or with several is refused as a whole, rather than answered in part.
  // The test also makes the access to element 0 valid.
  if (items == nullptr || items->count() != 1) return std::nullopt;
  const nbx::SequenceOF<nbx::String>* list = (*items)[0].urls();
  if ((*items)[0].GetType() != nbx::CC_Request2Item::kUrls || list == nullptr) return std::nullopt;
  std::vector<std::string> urls;
  // Built from pointer and length, so a zero byte inside a URL does not cut it short.
  for (const nbx::String& url : list->items()) urls.emplace_back(url.c_str(), url.GetLength());
  return urls;
}

void WriteUrlAnswer(const std::vector<UrlAnswer>& answers, yra::vector_t<std::uint8_t>* out) {
  ZEPAllocator* allocator = zep_get_allocator();
  nbx::CC_Packet packet(allocator);
  packet.Select(nbx::CC_Packet::kResponse2);
  nbx::CC_Response2Item item(allocator);
  item.Select(nbx::CC_Response2Item::kReputationResponses);
  // Points into `item`, so the answers are filled in through it before `item` is handed to the
  // packet at the end.
  nbx::CC_ReputationResponsePackets* body = item.reputation_responses();
  bool anyBad = false;
  for (const UrlAnswer& answer : answers) {
    nbx::ReputationResponsePart part(allocator);
    part.p_answerCode.Select(CodeOf(answer.verdict));
    anyBad = anyBad || answer.verdict == 2;
    auto add = [&](const std::string& text) {
      Check(part.p_answerStrings.push_back(nbx::String(allocator, text.data(), text.size())));
    };
    // The URL must be added first because ReadUrlAnswer knows it by position alone. A bad phishing
    // URL with 300 seconds becomes the URL, "ttl=300" and "phishing".
    add(answer.url);
    add("ttl=" + std::to_string(answer.ttlSeconds));
    if (answer.phishing) add("phishing");
    if (answer.malware) add("malware");
    if (answer.suppressed) add("suppressed");
    Check(body->p_responses.push_back(part));
  }
  // One verdict for the whole packet: a single answer with verdict 2 makes it kSpam, while verdict
  // 3 does not. ReadUrlAnswer takes only the verdicts of the separate answers.
  body->p_reputationVerdict.Select(anyBad ? nbx::ResponseAnswer::kSpam : nbx::ResponseAnswer::kNone);
  Check(packet.response2()->push_back(item));
  // The sink writes straight into `out`, so bytes it took before a failure stay there when this
  // throws.
  if (packet.Write(&AppendSink, out).status != 0) throw ZEPErrorException(ZEP_ERROR_NO_MEMORY);
}

std::optional<std::vector<UrlAnswer>> ReadUrlAnswer(const std::uint8_t* first, const std::uint8_t* last) {
  nbx::CC_Packet packet(zep_get_allocator());
  if (!ReadPacket(packet, first, last, nbx::CC_Packet::kResponse2)) return std::nullopt;
  const nbx::SequenceOF<nbx::CC_Response2Item>* items = packet.response2();
  if (items == nullptr || items->count() != 1) return std::nullopt;
  const nbx::CC_ReputationResponsePackets* body = (*items)[0].reputation_responses();
  if ((*items)[0].GetType() != nbx::CC_Response2Item::kReputationResponses || body == nullptr) return std::nullopt;
  std::vector<UrlAnswer> answers;
  for (const nbx::ReputationResponsePart& part : body->p_responses.items()) {
    UrlAnswer answer;
    answer.verdict = VerdictOf(part.p_answerCode.GetType());
    bool first_string = true;
    for (const nbx::String& s : part.p_answerStrings.items()) {
      const std::string_view text(s.c_str(), s.GetLength());
      // Taken as the URL whatever it says, so a URL that reads "malware" does not set a flag.
      // Later strings may come in any order, and unknown ones are skipped.
      if (first_string) {
        answer.url.assign(text);
        first_string = false;
      } else if (text == "phishing") {
        answer.phishing = true;
      } else if (text == "malware") {
        answer.malware = true;
      } else if (text == "suppressed") {
        answer.suppressed = true;
      } else if (text.substr(0, 4) == "ttl=") {
        std::int32_t ttl = 0;
        const auto [end, ec] = std::from_chars(text.data() + 4, text.data() + text.size(), ttl);
        // A time to live that is empty, out of range or followed by other characters leaves
        // ttlSeconds as it was; the answer itself is kept.
        if (ec == std::errc() && end == text.data() + text.size()) answer.ttlSeconds = ttl;
      }
    }
    answers.push_back(std::move(answer));
  }
  return answers;
}

}  // namespace wire_hub
