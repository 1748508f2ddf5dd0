/*
 * Codec of a value without content: no bytes in binary, a self-closing tag in XML, an empty string
 * in JSON.
 */
#include "nbx/atom.h"

#include "nbx/text.h"

namespace nbx {

// Zero bytes count as a complete encoding, so Read also finishes at once and ignores its input,
// even null.
EncodeResult Atom::Write(WriteSink, void*) const { return {kDone, 0}; }

DecodeResult Atom::Read(const void*, std::size_t) { return {kDone, 0}; }

EncodeResult Atom::WriteXml(WriteSink sink, void* user, std::int32_t level, const char* name) const {
  detail::Emitter out(sink, user);
  if (level > 0) out.Indent(level);
  out.Decorated("<", name != nullptr ? name : TypeName(), "/>");
  return out.Result();
}

EncodeResult Atom::WriteJson(WriteSink sink, void* user, std::int32_t level, const char* name) const {
  return WriteJsonValue("\"\"", 2, sink, user, level, name);
}

void Atom::ResetReadState() { ClearReadState(); }

const char* Atom::TypeName() const { return "Atom"; }

}  // namespace nbx
