// MessageData: what the anti-spam engine found in a message it left clean,
// as the scan hands it on to the follow-up checks.
//
// Contract
// - The record's layout is the engine interface's (zep_engine::MessageData,
//   176 bytes): the message text as a character range, an unread vector,
//   the URL list (UTF-8 framework strings, in the engine's order) and the
//   part list (content range, kind, two texts per part).
// - A scan makes the record value-initialised (text range null, vectors
//   empty), lets the anti-spam check fill it, and destroys it when the scan
//   ends; every pointer inside stays valid until then. The checks given it
//   read it only and keep nothing of it past their call.
// - MessageText: the text range as a view (empty when the engine set none).
// - Threading: one record per scan; readers only.
#pragma once

#include <string_view>

#include <zep_engine/engine_api.h>

namespace zepsdk {

using MessageData = zep_engine::MessageData;
using MessagePart = zep_engine::MessagePartRecord;
using UrlList = zep_engine::StringVector;

inline std::string_view MessageText(const MessageData& data) noexcept {
  if (data.textBegin == nullptr || data.textEnd < data.textBegin) return {};
  return std::string_view(data.textBegin, static_cast<std::size_t>(data.textEnd - data.textBegin));
}

}  // namespace zepsdk
