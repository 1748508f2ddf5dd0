/*
 * Splits a message into leaf parts by walking its MIME structure recursively. SplitMessage copies
 * the body and starts a Splitter on it; Entity reads a header block and either hands the range to
 * Multipart or records it with Leaf. Multipart finds the boundary lines and calls Part, which
 * separates the headers of each piece and goes back to Entity one level deeper. Ranges at each
 * level are offsets into the same body copy.
 */
#include "message_parts.h"

#include <algorithm>

#include "verdict.h"

namespace refengine {
namespace {

constexpr std::size_t npos = std::string_view::npos;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string LowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// Where the body of an entity begins: just after its first empty line, or
// npos when it has none (then it is all header).
std::size_t BodyOffset(std::string_view entity) {
  // For "A: b\r\n\r\nHi" the second line holds only a CR, so the result is 8, the offset of "H".
  // An entity that starts with an empty line has no headers and gives 1.
  std::size_t pos = 0;
  while (pos < entity.size()) {
    const std::size_t nl = entity.find('\n', pos);
    if (nl == npos) return npos;
    const std::size_t length = nl - pos;
    if (length == 0 || (length == 1 && entity[pos] == '\r')) return nl + 1;
    pos = nl + 1;
  }
  return npos;
}

// The value before the first ";", trimmed.
std::string_view MainValue(std::string_view value) { return Trim(value.substr(0, value.find(';'))); }

// The value of the parameter `wanted` ("; name=value" or "; name="value""),
// or "" when the field has none.
std::string Parameter(std::string_view value, std::string_view wanted) {
  std::size_t pos = value.find(';');
  while (pos != npos) {
    ++pos;
    const std::size_t eq = value.find_first_of("=;", pos);
    if (eq == npos) break;
    // A piece without "=" is skipped; `pos` stays on its ";" because the loop steps over it.
    if (value[eq] == ';') {
      pos = eq;
      continue;
    }
    const std::string_view name = Trim(value.substr(pos, eq - pos));
    std::size_t at = eq + 1;
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
    std::string text;
    if (at < value.size() && value[at] == '"') {
      // Reads up to the closing quote, so a ";" inside does not end the value: "a;b" in quotes
      // yields a;b. A backslash makes the next character literal, and a missing closing quote
      // takes the rest of the field.
      for (++at; at < value.size() && value[at] != '"'; ++at) {
        if (value[at] == '\\' && at + 1 < value.size()) ++at;
        text += value[at];
      }
      pos = value.find(';', at);
    } else {
      pos = value.find(';', at);
      text = std::string(Trim(value.substr(at, pos == npos ? npos : pos - at)));
    }
    // The first parameter of that name wins.
    if (EqualNoCase(name, wanted)) return text;
  }
  return {};
}

struct EntityHeaders {
  std::string type;  // lower case; "" when not given
  std::string boundary;
  std::string fileName;     // Content-Disposition's filename
  std::string contentName;  // Content-Type's name
  bool attachment = false;
  bool contentId = false;
};

void TakeField(std::string_view field, EntityHeaders& h) {
  const std::size_t colon = field.find(':');
  // Also covers the empty field that ReadHeaders passes before it has read its first line.
  if (colon == npos) return;
  const std::string_view name = Trim(field.substr(0, colon));
  const std::string_view value = field.substr(colon + 1);
  // A repeated field replaces the earlier one, its parameters included.
  if (EqualNoCase(name, "content-type")) {
    h.type = LowerCopy(MainValue(value));
    h.boundary = Parameter(value, "boundary");
    h.contentName = Parameter(value, "name");
  } else if (EqualNoCase(name, "content-disposition")) {
    h.attachment = EqualNoCase(MainValue(value), "attachment");
    h.fileName = Parameter(value, "filename");
  } else if (EqualNoCase(name, "content-id")) {
    h.contentId = !Trim(value).empty();
  }
}

EntityHeaders ReadHeaders(std::string_view block) {
  EntityHeaders h;
  std::string field;  // the current field, its folded lines joined
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t nl = block.find('\n', pos);
    if (nl == npos) nl = block.size();
    std::string_view line = block.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    if (line.empty()) break;
    // A field is held back until the next unfolded line, since folding may continue it:
    // "Content-Type: multipart/mixed;" followed by " boundary=x" is parsed as one field.
    if ((line.front() == ' ' || line.front() == '\t') && !field.empty()) {
      field += ' ';
      field.append(Trim(line));
      continue;
    }
    TakeField(field, h);
    field.assign(line);
  }
  TakeField(field, h);
  return h;
}

// `body_` views out.body, so that string must be filled before construction and left unchanged
// while splitting; only the text and the parts grow.
class Splitter {
 public:
  explicit Splitter(MessageParts& out) : out_(out), body_(out.body) {}

  // An entity whose header block is `headers` and whose body is [begin, end).
  void Entity(std::string_view headers, std::size_t begin, std::size_t end, int depth) {
    if (out_.parts.size() >= kMaxParts) return;
    const EntityHeaders h = ReadHeaders(headers);
    // The message itself has depth 0, so depths 0 to 7 are split and a multipart at depth 8
    // becomes a leaf. When Multipart returns false it has added nothing, so the leaf below repeats
    // no content.
    if (depth < kMaxNesting && h.type.rfind("multipart/", 0) == 0 && !h.boundary.empty() &&
        Multipart(h.boundary, begin, end, depth))
      return;
    Leaf(h, begin, end);
  }

 private:
  // Splits [begin, end) at the boundary's lines; false when they enclose no
  // part (then the whole is one part, so that nothing in it goes unseen).
  bool Multipart(std::string_view boundary, std::size_t begin, std::size_t end, int depth) {
    std::size_t partStart = npos;
    for (std::size_t pos = begin; pos < end;) {
      // Returns true although the range is unfinished: false would make Entity add one more leaf
      // beyond the limit.
      if (out_.parts.size() >= kMaxParts) return true;
      std::size_t nl = body_.find('\n', pos);
      // A line break past `end` belongs to an enclosing level, so the last line is cut at `end`.
      if (nl == npos || nl > end) nl = end;
      std::string_view line = body_.substr(pos, nl - pos);
      const std::size_t lineStart = pos;
      pos = nl + 1;
      if (line.size() < 2 + boundary.size() || line[0] != '-' || line[1] != '-' ||
          line.substr(2, boundary.size()) != boundary)
        continue;
      // With boundary "ab", "--ab" opens a part and "--ab--" closes the list, while "--abc" leaves
      // "c" and is taken as content.
      std::string_view rest = line.substr(2 + boundary.size());
      const bool closing = rest.size() >= 2 && rest[0] == '-' && rest[1] == '-';
      if (closing) rest.remove_prefix(2);
      if (!Trim(rest).empty()) continue;  // a longer boundary, not this one
      if (partStart != npos) Part(partStart, LineBreakBefore(partStart, lineStart), depth);
      if (closing) return partStart != npos;
      // `pos` is one past `end` when the boundary line has no line break after it.
      partStart = std::min(pos, end);
    }
    if (partStart == npos) return false;
    Part(partStart, end, depth);
    return true;
  }

  // The line break in front of a boundary line belongs to the boundary.
  std::size_t LineBreakBefore(std::size_t partStart, std::size_t lineStart) const {
    // In "--ab\nHi\r\n--ab--" the part starts at 5 and the closing line at 9, so the end moves
    // back to 7 and leaves "Hi". The comparisons with `partStart` keep an empty part from getting
    // an end before its start.
    std::size_t end = lineStart;
    if (end > partStart && body_[end - 1] == '\n') --end;
    if (end > partStart && body_[end - 1] == '\r') --end;
    return end;
  }

  void Part(std::size_t begin, std::size_t end, int depth) {
    const std::string_view entity = body_.substr(begin, end - begin);
    const std::size_t offset = BodyOffset(entity);
    if (offset == npos) {
      // All header and no body: the content is the empty range at `end`.
      Entity(entity, end, end, depth + 1);
    } else {
      Entity(entity.substr(0, offset), begin + offset, end, depth + 1);
    }
  }

  void Leaf(const EntityHeaders& h, std::size_t begin, std::size_t end) {
    MessagePart p;
    p.begin = begin;
    p.end = end;
    p.type = h.type;
    p.name = !h.fileName.empty() ? h.fileName : h.contentName;
    const bool textType = h.type.empty() || h.type == "text/plain" || h.type == "text/html";
    // The order decides: an attachment with a Content-ID stays an attachment, and a text part with
    // a file name falls through to kPartOther.
    if (h.attachment) {
      p.kind = kPartAttachment;
    } else if (h.contentId) {
      p.kind = kPartEmbedded;
    } else if (textType && p.name.empty()) {
      p.kind = kPartText;
      // A flag and not a test for empty text, so that an empty first text part still gets its
      // separator: "" and "b" give "\nb".
      if (anyText_) out_.text += '\n';
      out_.text.append(body_.substr(begin, end - begin));
      anyText_ = true;
    } else {
      p.kind = kPartOther;
    }
    out_.parts.push_back(std::move(p));
  }

  MessageParts& out_;
  std::string_view body_;
  bool anyText_ = false;
};

}  // namespace

MessageParts SplitMessage(std::string_view content) {
  MessageParts out;
  const std::size_t offset = BodyOffset(content);
  const std::string_view headers = offset == npos ? content : content.substr(0, offset);
  if (offset != npos) out.body.assign(content.substr(offset));
  // The body is already in place for the Splitter's view. Parts hold offsets and not pointers, so
  // they stay valid when the result is moved.
  Splitter(out).Entity(headers, 0, out.body.size(), 0);
  return out;
}

}  // namespace refengine
