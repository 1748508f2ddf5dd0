/*
 * Holds at most one value, picked by an integer code from the alternatives of a schema, and
 * converts it to and from binary and XML and out to JSON. The binary form is the code and then,
 * unless the code is kNone, a body length and the body. Code and value must change together,
 * because the code finds the operations that free the value. The binary reader keeps its progress
 * in state_ between calls, while the XML reader starts afresh each time.
 */
#include "nbx/choice.h"

#include <cstring>

#include "nbx/text.h"
#include "nbx/varint.h"

namespace nbx {

Choice::Choice(const Choice& other)
    : Atom(other), allocator_(other.allocator_), schema_(other.schema_), code_(other.code_) {
  const AltDesc* alt = Find(code_);
  if (alt != nullptr && other.value_ != nullptr) value_ = alt->ops->clone(other.value_, allocator_);
}

Choice& Choice::operator=(const Choice& other) {
  // Without this check, self-assignment would free the value it is about to clone.
  if (this == &other) return *this;
  ResetReadState();
  const AltDesc* alt = other.Find(other.code_);
  if (alt != nullptr && other.value_ != nullptr) {
    value_ = alt->ops->clone(other.value_, allocator_);  // may throw: stays empty
  }
  // Set last: if clone throws, the code is still kNone and agrees with the missing value.
  code_ = other.code_;
  return *this;
}

Choice::~Choice() { FreeValue(); }

const AltDesc* Choice::Find(std::int32_t code) const {
  for (const AltDesc& a : schema_->alts)
    if (a.tag == code) return &a;
  return nullptr;
}

const AltDesc* Choice::FindByName(const char* name, std::size_t length) const {
  for (const AltDesc& a : schema_->alts)
    if (std::strlen(a.name) == length && std::memcmp(a.name, name, length) == 0) return &a;
  return nullptr;
}

void Choice::FreeValue() {
  if (value_ != nullptr) {
    const AltDesc* alt = Find(code_);
    if (alt != nullptr) alt->ops->destroy(value_, allocator_);
    value_ = nullptr;
  }
}

void Choice::ResetReadState() {
  // The value must go before code_ changes, since FreeValue uses the code to find the matching
  // destroy.
  FreeValue();
  code_ = kNone;
  ClearReadState();
}

// Drops any earlier value, even for the same code. An unknown code is kept with a null value,
// which Write sends as an empty body.
void Choice::Select(std::int32_t code) {
  ResetReadState();
  const AltDesc* alt = Find(code);
  if (alt != nullptr) value_ = alt->ops->create(allocator_);  // throws before the code is set
  code_ = code;
}

EncodeResult Choice::Write(WriteSink sink, void* user) const {
  // Sign extension makes -1 a ten-byte varint, while 5 takes one byte; ReadInt32 keeps the low 32
  // bits and so restores both.
  const EncodeResult head =
      WriteVarint(static_cast<std::uint64_t>(static_cast<std::int64_t>(code_)), sink, user);
  if (head.status != kDone) return {kError, 0};
  if (code_ == kNone) return {kDone, head.count};
  const AltDesc* alt = Find(code_);
  if (alt == nullptr || value_ == nullptr) {
    // A code without an alternative carries an empty body, so that what is
    // written can always be read back (a reader takes a length after it).
    const EncodeResult len = WriteVarint(0, sink, user);
    if (len.status != kDone) return {kError, head.count};
    return {kDone, head.count + len.count};
  }
  // Size pass; with no sink it is also the whole answer, so sizing a nested
  // value never walks it more than once per level.
  const EncodeResult size = alt->ops->write(value_, nullptr, nullptr);
  if (size.status != kDone) return {kError, head.count};
  // With code 1 and a 200-byte body the count is 1 + 2 + 200 = 203, as a varint carries seven bits
  // per byte.
  const std::size_t length_bytes = VarintSize(size.count);
  if (sink == nullptr) return {kDone, head.count + length_bytes + size.count};
  const EncodeResult len = WriteVarint(size.count, sink, user);
  if (len.status != kDone) return {kError, head.count};
  const EncodeResult body = alt->ops->write(value_, sink, user);
  if (body.status != kDone) return {kError, head.count + len.count};
  return {kDone, head.count + len.count + body.count};
}

// Phase 0 reads the code, phase 1 the body length, phase 2 the body. After kMore the caller
// continues from just past the returned count, and the saved phase resumes there.
DecodeResult Choice::Read(const void* data, std::size_t length) {
  if (data == nullptr) return {kError, 0};
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t used = 0;
  if (state_.phase == 0) {
    std::int32_t code = 0;
    const DecodeResult r = ReadInt32(&code, p, length);
    if (r.status != kDone) return r;
    used = r.count;
    Select(code);
    // Must follow Select, which clears the read state. kNone has no length after it, so phase 1 is
    // skipped.
    state_.phase = code == kNone ? 2 : 1;
  }
  if (state_.phase == 1) {
    std::uint64_t declared = 0;
    const DecodeResult r = ReadVarint(&declared, p + used, length - used);
    if (r.status != kDone) return {r.status, used};
    used += r.count;
    state_.expected = declared > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(declared);
    state_.phase = 2;
  }
  if (state_.phase != 2) return {kMore, 0};
  const AltDesc* alt = Find(code_);
  if (alt != nullptr && value_ != nullptr) {
    const DecodeResult r = alt->ops->read(value_, p + used, length - used);
    used += r.count;
    state_.expected -= r.count < state_.expected ? r.count : state_.expected;
    if (r.status != kDone) return {r.status, used};
  } else if (code_ != kNone) {
    // Steps over the body of an unknown code, across calls if needed: with 10 bytes declared and 4
    // at hand it consumes 4, keeps 6 in expected and asks for more.
    const std::size_t left = length - used;
    const std::size_t n = state_.expected < left ? state_.expected : left;
    used += n;
    state_.expected -= n;
    if (state_.expected > 0) return {kMore, used};
  }
  ClearReadState();
  return {kDone, used};
}

EncodeResult Choice::WriteXml(WriteSink sink, void* user, std::int32_t level,
                              const char* name) const {
  if (name == nullptr) name = TypeName();
  detail::Emitter out(sink, user);
  if (level > 0) out.Indent(level);
  out.Decorated("<", name, ">");
  const AltDesc* alt = Find(code_);
  // The alternative writes straight to the sink, not through out, so ok() is checked first;
  // otherwise bytes would follow a refused piece.
  if (alt != nullptr && value_ != nullptr && out.ok())
    out.Add(alt->ops->write_xml(value_, sink, user, level + 1, alt->name));
  if (code_ != kNone) out.Indent(level);
  out.Decorated("</", name, ">");
  return out.Result();
}

EncodeResult Choice::WriteJson(WriteSink sink, void* user, std::int32_t level,
                               const char* name) const {
  detail::Emitter out(sink, user);
  if (level > 0) out.Indent(level);
  out.Key(name);
  out.Put("{", 1);
  const AltDesc* alt = Find(code_);
  if (alt != nullptr && value_ != nullptr && out.ok())
    out.Add(alt->ops->write_json(value_, sink, user, level + 1, alt->name));
  if (code_ != kNone) out.Indent(level);
  out.Put("}", 1);
  return out.Result();
}

DecodeResult Choice::ReadXml(const char* data, std::size_t length, std::int32_t level,
                             const char* name) {
  if (data == nullptr) return {kError, 0};
  if (name == nullptr) name = TypeName();
  const DecodeResult open = detail::ReadOpenTag(data, length, level, name, nullptr, nullptr);
  if (open.status != kDone) return open;
  std::size_t pos = open.count;
  // No child element: an empty choice (its closing tag follows at once) or a
  // code without an alternative (only the closing indentation stands between).
  std::size_t q = pos;
  // Only q looks ahead; pos stays before the indentation, which ReadCloseTag or the child's reader
  // takes itself.
  if (q < length && data[q] == '\n') {
    ++q;
    while (q < length && data[q] == ' ') ++q;
  }
  if (length - q >= 2 && data[q] == '<' && data[q + 1] == '/') {
    ResetReadState();
    const DecodeResult close = detail::ReadCloseTag(data + pos, length - pos, level);
    return {close.status, pos + close.count};
  }
  const std::size_t skip = XmlIndentSize(level + 1);
  // Keeps the subtraction below from wrapping. At level 0 the child's indentation is a newline and
  // 4 spaces, so skip is 5.
  if (length - pos <= skip) return {kMore, length};
  const char* tag = nullptr;
  const DecodeResult child = ReadDecorated("<", &tag, ">", data + pos + skip, length - pos - skip);
  if (child.status != kDone) return {child.status, pos + skip + child.count};
  const std::size_t child_end = pos + skip + child.count;  // just past the child's '>'
  // For a child named ab, tag points at the a and child_end - 1 at the closing bracket, giving 2.
  const std::size_t tag_length = static_cast<std::size_t>(data + child_end - 1 - tag);
  const AltDesc* alt = FindByName(tag, tag_length);
  if (alt != nullptr) {
    Select(alt->tag);
    // Starts at pos, not child_end, because the alternative reads its own indentation and opening
    // tag.
    const DecodeResult r = alt->ops->read_xml(value_, data + pos, length - pos, level + 1, alt->name);
    if (r.status != kDone) return {r.status == kMore ? kMore : kError, pos};
    pos += r.count;
  } else {
    ResetReadState();
    const std::size_t at = detail::FindEndTag(data + child_end, length - child_end, tag, tag_length);
    if (at == length - child_end) return {kMore, length};
    pos = child_end + at + tag_length + 3;
  }
  const DecodeResult close = detail::ReadCloseTag(data + pos, length - pos, level);
  return {close.status, pos + close.count};
}

}  // namespace nbx
