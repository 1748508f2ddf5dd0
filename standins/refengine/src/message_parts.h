// How the reference engine takes a message apart for the checks that follow
// a clean verdict: the text a reader sees and the parts the message carries.
//
// Contract:
// - The body is everything after the header block (which ends at the first
//   empty line, LF or CR LF); a message without an empty line has no body.
// - A message or part whose Content-Type is multipart/* with a boundary is
//   split at its "--boundary" lines (preamble and epilogue dropped, a missing
//   closing line ends the last part at the end), nested ones too, up to 8
//   levels; anything else (also a multipart body without a boundary line)
//   is one leaf part. A message that is not multipart is one leaf: its body
//   under its own headers.
// - Every leaf is listed, in message order, with a kind: 2 an attachment
//   (Content-Disposition: attachment), 6 an embedded object (a Content-ID),
//   0 text (text/plain or text/html, or no Content-Type at all, without a
//   file name), 1 any other part; its file name (the filename= or name=
//   parameter, "" when none) and its content type (type/subtype in lower
//   case, "" when none is given).
// - At most kMaxParts leaves are listed; later ones are dropped whole, so a
//   message of many tiny parts cannot make the record grow without bound.
// - Contents stay as they stand in the message: transfer encodings are not
//   undone. The text is the contents of the text leaves, in order, one line
//   feed between two of them.
// - Part ranges are offsets into `body`, a copy of the message's body, so the
//   result owns everything it describes.
// - Header names and parameter names ignore ASCII case; folded header lines
//   are joined; parameter values may be quoted.
// Threading: pure function. Time linear in the message size for each level
// of nesting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace refengine {

inline constexpr std::size_t kMaxParts = 256;
inline constexpr int kMaxNesting = 8;

inline constexpr std::int32_t kPartText = 0;
inline constexpr std::int32_t kPartOther = 1;
inline constexpr std::int32_t kPartAttachment = 2;
inline constexpr std::int32_t kPartEmbedded = 6;

struct MessagePart {
  std::size_t begin = 0;  // content: [begin, end) of the body
  std::size_t end = 0;
  std::int32_t kind = kPartText;
  std::string name;
  std::string type;
};

struct MessageParts {
  std::string body;
  std::string text;
  std::vector<MessagePart> parts;
};

MessageParts SplitMessage(std::string_view content);

}  // namespace refengine
