// nbx::SequenceOF<T>: a counted list of values of one type.
//
// Storage: nbx::array<T> (ordo::array with inline room for 256 bytes); object
// elements are built on the sequence's allocator.
// Binary: varint count, then each element by its own coding. Reading is
// resumable; elements are added one at a time as their bytes arrive (a count
// larger than the input only makes the reader ask for more); reading again
// replaces the content.
// XML: <name> each element at level + 1 under its default tag ("uint64-t",
// "String", "RAW_MD5Signature", or the element's TypeName), the closing
// indentation when not empty, </name>. JSON: {, per element the indentation of
// level + 1, the element without a name and ",", the closing indentation when
// not empty, }. TypeName "SequenceOF".
// ResetReadState drops the elements. Running out of memory throws
// ZEPErrorException(3). One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "nbx/atom.h"
#include "nbx/codec.h"
#include "nbx/text.h"
#include "nbx/varint.h"
#include "ordo/array.h"

namespace nbx {

template <class T>
using array = ordo::array<T, const T&, ordo::detail::ResizeTraits<1>>;

template <class T>
class SequenceOF : public Atom {
 public:
  using value_type = T;

  explicit SequenceOF(ZEPAllocator* allocator) : items_(allocator), allocator_(allocator) {}
  SequenceOF(const SequenceOF& other) = default;
  SequenceOF(SequenceOF&& other) noexcept(std::is_nothrow_move_constructible_v<array<T>>)
      : Atom(other), items_(std::move(other.items_)), allocator_(other.allocator_) {}
  SequenceOF& operator=(const SequenceOF& other) {
    if (this != &other) {
      const std::int32_t rc = items_.assign(other.items_);
      if (rc != ZEP_OK) throw ZEPErrorException(rc);
    }
    return *this;
  }

  array<T>& items() { return items_; }
  const array<T>& items() const { return items_; }
  std::size_t count() const { return items_.count(); }
  bool empty() const { return items_.empty(); }
  T& operator[](std::size_t index) { return items_[index]; }
  const T& operator[](std::size_t index) const { return items_[index]; }
  // Appends a copy; 0 or the array's code (3 when memory runs out).
  std::int32_t push_back(const T& value) { return items_.push_back(value); }
  ZEPAllocator* allocator() const { return allocator_; }

  EncodeResult Write(WriteSink sink, void* user) const override {
    const EncodeResult head = WriteVarint(items_.count(), sink, user);
    if (head.status != kDone) return {kError, 0};
    std::size_t total = head.count;
    for (const T& item : items_) {
      const EncodeResult r = Codec<T>::Write(item, sink, user);
      if (r.status != kDone) return {kError, total};
      total += r.count;
    }
    return {kDone, total};
  }

  DecodeResult Read(const void* data, std::size_t length) override {
    if (data == nullptr) return {kError, 0};
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::size_t used = 0;
    if (state_.phase == 0) {
      std::uint64_t n = 0;
      const DecodeResult r = ReadVarint(&n, p, length);
      if (r.status != kDone) return r;
      used = r.count;
      items_.clear();
      state_.phase = 1;
      state_.count = 0;
      state_.expected = n > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(n);
    }
    while (state_.expected > 0 && used < length) {
      if (items_.count() == state_.count) AppendEmpty();
      const DecodeResult r = Codec<T>::Read(items_[items_.count() - 1], p + used, length - used);
      used += r.count;
      if (r.status != kDone) return {r.status, used};
      --state_.expected;
      ++state_.count;
    }
    if (state_.expected > 0) return {kMore, used};
    ClearReadState();
    return {kDone, used};
  }

  EncodeResult WriteXml(WriteSink sink, void* user, std::int32_t level,
                        const char* name) const override {
    if (name == nullptr) name = TypeName();
    detail::Emitter out(sink, user);
    if (level > 0) out.Indent(level);
    out.Decorated("<", name, ">");
    // A refused piece ends the writing: no element is offered to the sink
    // after it (the emitter already skips the decorations).
    for (const T& item : items_) {
      if (!out.ok() || !out.Add(Codec<T>::WriteXml(item, sink, user, level + 1, nullptr))) break;
    }
    if (!items_.empty()) out.Indent(level);
    out.Decorated("</", name, ">");
    return out.Result();
  }

  EncodeResult WriteJson(WriteSink sink, void* user, std::int32_t level,
                         const char* name) const override {
    detail::Emitter out(sink, user);
    if (level > 0) out.Indent(level);
    out.Key(name);
    out.Put("{", 1);
    for (const T& item : items_) {
      if (!out.Indent(level + 1) || !out.Add(Codec<T>::WriteJson(item, sink, user, 0, nullptr))) break;
      out.Put(",", 1);
    }
    if (!items_.empty()) out.Indent(level);
    out.Put("}", 1);
    return out.Result();
  }

  void ResetReadState() override {
    items_.clear();
    ClearReadState();
  }

  const char* TypeName() const override { return "SequenceOF"; }

  virtual DecodeResult ReadXml(const char* data, std::size_t length, std::int32_t level,
                               const char* name) {
    if (data == nullptr) return {kError, 0};
    if (name == nullptr) name = TypeName();
    const DecodeResult open = detail::ReadOpenTag(data, length, level, name, nullptr, nullptr);
    if (open.status != kDone) return open;
    std::size_t pos = open.count;
    items_.clear();
    for (;;) {
      // The next tag is either an element or the sequence's closing tag.
      std::size_t lt = pos;
      while (lt < length && data[lt] != '<') ++lt;
      if (lt + 1 >= length) return {kMore, length};
      if (data[lt + 1] == '/') break;
      AppendEmpty();
      const DecodeResult r =
          Codec<T>::ReadXml(items_[items_.count() - 1], data + pos, length - pos, level + 1, nullptr);
      if (r.status != kDone) return {r.status == kMore ? kMore : kError, pos};
      if (r.count == 0) return {kError, pos};
      pos += r.count;
    }
    const DecodeResult close = detail::ReadCloseTag(data + pos, length - pos, level);
    return {close.status, pos + close.count};
  }

 private:
  void AppendEmpty() {
    if constexpr (std::is_base_of_v<Atom, T>) {
      items_.emplace_back_or_throw(allocator_);
    } else {
      items_.emplace_back_or_throw();
    }
  }

  array<T> items_;
  ZEPAllocator* allocator_;
};

}  // namespace nbx
