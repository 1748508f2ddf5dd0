// What the two anti-phishing engines share: their paths are UTF-8 whatever
// the process locale, their trace lines are assembled from pieces, and both
// are made the same way (created through the locator, constructed through
// their constructor face, handed out as their check face).
#pragma once

#include <string>
#include <string_view>

#include <yra/exception.h>
#include <yra/exception_catch.h>
#include <yra/object_root.h>
#include <yra/ref_ptr.h>
#include <yra/text.h>
#include <yra/trace_stream.h>

namespace zepsdk::antiphishing {

// The UTF-16 form of a UTF-8 path; yra::CheckResultFailedException with the
// conversion's code (0x80000046) when it is not UTF-8.
inline yra::string16_t WidePath(const std::string& utf8, const char* source) {
  yra::string16_t wide;
  const yra::result_t r = yra::text::Utf8RangeToWide(utf8.data(), utf8.data() + utf8.size(), wide);
  if (yra::Failed(r)) throw yra::CheckResultFailedException(source, __LINE__, "not a UTF-8 path: " + utf8, r);
  return wide;
}

inline void TraceLine(yra::ITracer* tracer, std::int32_t level, std::string_view a, std::string_view b = {},
                      std::string_view c = {}) {
  yra::TraceRecord record(tracer, level);
  if (!record) return;
  yra::TraceStream s(record);
  s << a << b << c;
  s.Commit();
}

// Texts of the three steps of making an engine.
struct MakeTexts {
  const char* source;
  const char* create;     // "failed to create ... engine"
  const char* face;       // "failed to get I...Constructor interface"
  const char* construct;  // "failed to construct ... engine"
};

// Creates Impl through the locator, constructs it with `argument` through its
// Constructor face and hands out its Face; on any failure releases it and
// returns the code without a trace (the construction traced its own).
template <class Impl, class Face, class Constructor, class Argument>
yra::result_t MakeEngine(yra::IServiceLocator* locator, Argument argument, Face** out, const MakeTexts& texts) noexcept {
  if (out == nullptr) return yra::kInvalidArgument;
  yra::Object<Impl, yra::LocatorObjectFactory>* object = nullptr;
  try {
    yra::result_t r = yra::LocatorObjectFactory::Create<Impl>(locator, &object, locator);
    if (yra::Failed(r) || object == nullptr)
      throw yra::CheckResultFailedException(texts.source, __LINE__, texts.create, yra::Failed(r) ? r : yra::kUnexpected);
    yra::ref_ptr<Constructor> constructor;
    r = object->QueryInterface(Constructor::kIid, constructor.put_void());
    if (yra::Failed(r)) throw yra::CheckResultFailedException(texts.source, __LINE__, texts.face, r);
    r = constructor->Construct(argument);
    if (yra::Failed(r)) throw yra::CheckResultFailedException(texts.source, __LINE__, texts.construct, r);
    *out = static_cast<Face*>(object);
    return yra::kOk;
  } catch (...) {
    if (object != nullptr) object->Release();
    return yra::ResultFromCurrentException();
  }
}

}  // namespace zepsdk::antiphishing
