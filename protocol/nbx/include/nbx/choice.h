// nbx::Choice: the base of every generated choice (a message that holds at most
// one of several alternatives, told apart by a 32-bit code).
//
// A choice class derives from Choice and lists its alternatives once:
//
//   class ResponseAnswer final : public nbx::Choice {
//    public:
//     explicit ResponseAnswer(ZEPAllocator* a) : Choice(a, Schema()) {}
//     bool* p_none() const { return Get<bool>(0); }
//     static const nbx::ChoiceSchema& Schema() {
//       static constexpr nbx::AltDesc kAlts[] = {nbx::Alt<bool>(0, "p_none"), ...};
//       static constexpr nbx::ChoiceSchema kSchema{"ResponseAnswer", kAlts};
//       return kSchema;
//     }
//   };
//
// State: code -1 (empty), a known code with exactly one value (allocated from
// the choice's allocator), or an unknown code without a value.
// Select(code): frees the current value; for a known code creates its empty
// value first and only then stores the code, so running out of memory
// (ZEPErrorException(3)) leaves the choice empty.
// Binary: varint of the code sign-extended to 64 bits; for a known code the
// varint length of the value, then the value. -1 writes the code alone; a code
// without an alternative writes the code and a zero length (a reader always
// takes a length after a code other than -1). Reading is resumable; the length does not bound a known value; an
// unknown code's body is skipped by its length and the code is kept.
// XML: <name> the value at level + 1 under its alternative's name, the closing
// indentation unless the code is -1, </name>. JSON: {, the value under its name,
// the closing indentation unless the code is -1, }. The XML reader selects the
// alternative whose name equals the child element's whole tag.
// Copying is deep (a new value of the same alternative); assignment re-creates
// the value on the target's allocator. Accessors return null unless their
// alternative is the selected one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "nbx/atom.h"
#include "nbx/value_ops.h"

namespace nbx {

struct AltDesc {
  std::int32_t tag;
  const char* name;
  const ValueOps* ops;
};

template <class T>
constexpr AltDesc Alt(std::int32_t tag, const char* name) {
  return AltDesc{tag, name, &kValueOps<T>};
}

struct ChoiceSchema {
  const char* type_name;
  std::span<const AltDesc> alts;
};

class Choice : public Atom {
 public:
  static constexpr std::int32_t kNone = -1;

  Choice(ZEPAllocator* allocator, const ChoiceSchema& schema)
      : allocator_(allocator), schema_(&schema) {}
  Choice(const Choice& other);
  // Takes the value; the source is left empty.
  Choice(Choice&& other) noexcept
      : Atom(other), allocator_(other.allocator_), schema_(other.schema_), code_(other.code_),
        value_(other.value_) {
    other.value_ = nullptr;
    other.code_ = kNone;
  }
  Choice& operator=(const Choice& other);
  ~Choice() override;

  EncodeResult Write(WriteSink sink, void* user) const override;
  DecodeResult Read(const void* data, std::size_t length) override;
  EncodeResult WriteXml(WriteSink sink, void* user, std::int32_t level,
                        const char* name) const override;
  EncodeResult WriteJson(WriteSink sink, void* user, std::int32_t level,
                         const char* name) const override;
  // Frees the value, code -1, read state cleared.
  void ResetReadState() override;
  const char* TypeName() const override { return schema_->type_name; }

  virtual std::int32_t GetType() const { return code_; }
  virtual void Select(std::int32_t code);
  virtual bool IsEmpty() const { return code_ == kNone; }
  virtual DecodeResult ReadXml(const char* data, std::size_t length, std::int32_t level,
                               const char* name);

  ZEPAllocator* allocator() const { return allocator_; }
  const ChoiceSchema& schema() const { return *schema_; }
  // The alternative of the current code, or null (empty or unknown code).
  const AltDesc* selected() const { return Find(code_); }

  // The selected value when the code is tag and its type is T; else null.
  template <class T>
  T* Get(std::int32_t tag) const {
    if (code_ != tag || value_ == nullptr) return nullptr;
    const AltDesc* alt = Find(tag);
    return alt != nullptr && alt->ops == &kValueOps<T> ? static_cast<T*>(value_) : nullptr;
  }

 private:
  const AltDesc* Find(std::int32_t code) const;
  const AltDesc* FindByName(const char* name, std::size_t length) const;
  void FreeValue();

  ZEPAllocator* allocator_;
  const ChoiceSchema* schema_;
  std::int32_t code_ = kNone;
  void* value_ = nullptr;
};

}  // namespace nbx
