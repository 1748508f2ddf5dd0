// nbx::Record: the base of every generated record (a message with fixed fields).
//
// A record class derives from Record, declares its fields as ordinary members
// (integers inline, codec objects built on the record's allocator) and names
// them once in a schema:
//
//   class CC_ExecutedRule final : public nbx::Record {
//    public:
//     explicit CC_ExecutedRule(ZEPAllocator* a) : Record(Schema()), rule_id(a) {}
//     nbx::String rule_id;
//     std::int64_t weight_added = 0;
//     static const nbx::RecordSchema& Schema() {
//       static constexpr nbx::FieldDesc kFields[] = {
//           NBX_FIELD(CC_ExecutedRule, rule_id), NBX_FIELD(CC_ExecutedRule, weight_added)};
//       static constexpr nbx::RecordSchema kSchema{"CC_ExecutedRule", kFields};
//       return kSchema;
//     }
//   };
//
// Binary: the fields in declaration order, nothing else. Reading is resumable:
// the phase is the index of the field being read; a field is reset when its
// reading begins, so a record read again after an abandoned read starts clean.
// XML: <name> each field at level + 1 under its name, the closing indentation
// (always), </name>. JSON: {, each field at level + 1 followed by ",", the
// closing indentation, }.
// ResetReadState clears only the record's own state (field values stay).
// Copying is member-wise (the derived class's implicit copy operations).
// Errors: as nbx::Atom; ZEPErrorException(3) from a field that cannot allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "nbx/atom.h"
#include "nbx/value_ops.h"

namespace nbx {

struct FieldDesc {
  const char* name;
  void* (*address)(Atom* record);
  const ValueOps* ops;
};

struct RecordSchema {
  const char* type_name;
  std::span<const FieldDesc> fields;
};

namespace detail {

template <class M>
struct MemberPointer;
template <class C, class T>
struct MemberPointer<T C::*> {
  using Class = C;
  using Type = T;
};

template <auto Member>
void* FieldAddress(Atom* record) {
  using MP = MemberPointer<decltype(Member)>;
  return &(static_cast<typename MP::Class*>(record)->*Member);
}

}  // namespace detail

// The descriptor of one field: its name, where it lives and how it is coded.
template <auto Member>
constexpr FieldDesc Field(const char* name) {
  using MP = detail::MemberPointer<decltype(Member)>;
  return FieldDesc{name, &detail::FieldAddress<Member>, &kValueOps<typename MP::Type>};
}

#define NBX_FIELD(Class, member) ::nbx::Field<&Class::member>(#member)

class Record : public Atom {
 public:
  explicit Record(const RecordSchema& schema) : schema_(&schema) {}
  Record(const Record&) = default;
  Record& operator=(const Record& other) {
    Atom::operator=(other);
    return *this;
  }

  EncodeResult Write(WriteSink sink, void* user) const override;
  DecodeResult Read(const void* data, std::size_t length) override;
  EncodeResult WriteXml(WriteSink sink, void* user, std::int32_t level,
                        const char* name) const override;
  EncodeResult WriteJson(WriteSink sink, void* user, std::int32_t level,
                         const char* name) const override;
  const char* TypeName() const override { return schema_->type_name; }
  virtual DecodeResult ReadXml(const char* data, std::size_t length, std::int32_t level,
                               const char* name);

  const RecordSchema& schema() const { return *schema_; }

 private:
  void* FieldAt(std::size_t i) const {
    return schema_->fields[i].address(const_cast<Record*>(this));
  }

  const RecordSchema* schema_;
};

}  // namespace nbx
