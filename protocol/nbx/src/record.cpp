/*
 * Encodes and decodes a message by walking its schema's fields in order and calling each field's
 * operations on the member that FieldAt gives. The binary form is the fields back to back, with no
 * count, tags or total length, so both sides need the same field order. Binary reading can stop
 * and resume inside a field; XML reading saves no position and begins again at the opening tag.
 */
#include "nbx/record.h"

#include "nbx/text.h"

namespace nbx {

EncodeResult Record::Write(WriteSink sink, void* user) const {
  std::size_t total = 0;
  for (std::size_t i = 0; i < schema_->fields.size(); ++i) {
    const EncodeResult r = schema_->fields[i].ops->write(FieldAt(i), sink, user);
    // The count covers whole fields only; what the failing field had already passed to the sink is
    // left out.
    if (r.status != kDone) return {kError, total};
    total += r.count;
  }
  return {kDone, total};
}

DecodeResult Record::Read(const void* data, std::size_t length) {
  if (data == nullptr) return {kError, 0};
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t used = 0;
  const auto fields = schema_->fields;
  // phase is the index of the current field and count tells whether it has been entered. If input
  // ends inside the second field, phase stays 1 and count 1, so the next call continues that field
  // without resetting it.
  while (state_.phase >= 0 && static_cast<std::size_t>(state_.phase) < fields.size()) {
    const FieldDesc& f = fields[static_cast<std::size_t>(state_.phase)];
    void* field = FieldAt(static_cast<std::size_t>(state_.phase));
    if (state_.count == 0) {  // entering the field: drop any half-done read of it
      f.ops->reset(field);
      state_.count = 1;
    }
    const DecodeResult r = f.ops->read(field, p + used, length - used);
    used += r.count;
    if (r.status != kDone) return {r.status, used};
    ++state_.phase;
    state_.count = 0;
  }
  ClearReadState();
  return {kDone, used};
}

EncodeResult Record::WriteXml(WriteSink sink, void* user, std::int32_t level,
                              const char* name) const {
  if (name == nullptr) name = TypeName();
  detail::Emitter out(sink, user);
  if (level > 0) out.Indent(level);
  out.Decorated("<", name, ">");
  for (std::size_t i = 0; i < schema_->fields.size() && out.ok(); ++i) {
    const FieldDesc& f = schema_->fields[i];
    out.Add(f.ops->write_xml(FieldAt(i), sink, user, level + 1, f.name));
  }
  out.Indent(level);
  out.Decorated("</", name, ">");
  return out.Result();
}

EncodeResult Record::WriteJson(WriteSink sink, void* user, std::int32_t level,
                               const char* name) const {
  detail::Emitter out(sink, user);
  if (level > 0) out.Indent(level);
  out.Key(name);
  out.Put("{", 1);
  for (std::size_t i = 0; i < schema_->fields.size() && out.ok(); ++i) {
    const FieldDesc& f = schema_->fields[i];
    out.Add(f.ops->write_json(FieldAt(i), sink, user, level + 1, f.name));
    out.Put(",", 1);
  }
  out.Indent(level);
  out.Put("}", 1);
  return out.Result();
}

DecodeResult Record::ReadXml(const char* data, std::size_t length, std::int32_t level,
                             const char* name) {
  if (data == nullptr) return {kError, 0};
  if (name == nullptr) name = TypeName();
  const DecodeResult open = detail::ReadOpenTag(data, length, level, name, nullptr, nullptr);
  if (open.status != kDone) return open;
  std::size_t pos = open.count;
  for (std::size_t i = 0; i < schema_->fields.size(); ++i) {
    const FieldDesc& f = schema_->fields[i];
    // Fields are matched by position, so a missing or reordered element fails here. Fields read
    // before the failure keep their new values.
    const DecodeResult r = f.ops->read_xml(FieldAt(i), data + pos, length - pos, level + 1, f.name);
    if (r.status != kDone) return {r.status == kMore ? kMore : kError, pos};
    pos += r.count;
  }
  const DecodeResult close = detail::ReadCloseTag(data + pos, length - pos, level);
  return {close.status, pos + close.count};
}

}  // namespace nbx
