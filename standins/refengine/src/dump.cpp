/*
 * Serialises the inputs of one check into a single string and writes it to a file in one go. U32
 * and Str encode the counts and texts, while the two parameter structures are copied as raw
 * memory, pointer values included.
 */
#include "dump.h"

#include <cstring>
#include <fstream>

namespace refengine {
namespace {

void U32(std::string& out, std::uint32_t v) {
  // Lowest byte first on any host: 0x158 becomes 58 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Str(std::string& out, const char* s) {
  if (s == nullptr) {
    // Keeps a null pointer apart from an empty string, which gets length 0.
    U32(out, 0xFFFFFFFFu);
    return;
  }
  const std::size_t n = std::strlen(s);
  U32(out, static_cast<std::uint32_t>(n));
  out.append(s, n);
}

}  // namespace

bool WriteDump(const std::string& path, const zep_engine::EngineEnvelope& envelope, std::uint32_t messageLength,
               const zep_engine::CheckParameters& parameters, const std::vector<ListItem> (&lists)[8]) {
  std::string out = "RDMP";
  U32(out, 1);
  U32(out, sizeof parameters);
  out.append(reinterpret_cast<const char*>(&parameters), sizeof parameters);
  U32(out, sizeof envelope);
  out.append(reinterpret_cast<const char*>(&envelope), sizeof envelope);
  std::uint32_t pairs = 0;
  // A missing, empty or reversed range counts as no pairs, so the loop below never reads from it.
  if (parameters.optionsBegin != nullptr && parameters.optionsEnd > parameters.optionsBegin)
    pairs = static_cast<std::uint32_t>(parameters.optionsEnd - parameters.optionsBegin);
  U32(out, pairs);
  for (std::uint32_t i = 0; i < pairs; ++i) {
    U32(out, parameters.optionsBegin[i].id);
    U32(out, parameters.optionsBegin[i].on);
  }
  U32(out, messageLength);
  Str(out, envelope.clientName);
  Str(out, envelope.heloName);
  Str(out, envelope.mailFrom);
  const std::uint32_t recipients = envelope.recipients != nullptr ? envelope.recipientCount : 0;
  U32(out, recipients);
  for (std::uint32_t i = 0; i < recipients; ++i) Str(out, envelope.recipients[i]);
  for (const std::vector<ListItem>& list : lists) {
    U32(out, static_cast<std::uint32_t>(list.size()));
    for (const ListItem& item : list) {
      U32(out, item.weight);
      Str(out, item.text.c_str());
    }
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  // If the file cannot be opened the stream is already in a failed state, the write does nothing
  // and the answer is false.
  return static_cast<bool>(file);
}

}  // namespace refengine
