// The value kinds of plain field type codes, and field copies.
#include <storage/field_meta.h>

#include <array>
#include <cstdio>

namespace storage {
namespace {

// Builds the table from type code to value tag. Codes without an assignment keep the 0 of the
// initializer. Several codes may share a tag: 0x06 and 0x26 both give 2.
constexpr std::array<std::uint8_t, kTypeCodeCount> MakeTable() {
  std::array<std::uint8_t, kTypeCodeCount> t{};
  t[0x06] = 2;
  t[0x26] = 2;
  t[0x07] = 3;
  t[0x0F] = 3;
  t[0x11] = 4;
  t[0x0D] = 5;
  t[0x12] = 5;
  t[0x35] = 5;
  t[0x36] = 5;
  t[0x13] = 6;
  t[0x02] = 7;
  t[0x03] = 8;
  t[0x08] = 8;
  t[0x04] = 9;
  t[0x0B] = 9;
  t[0x0E] = 9;
  // The end is inclusive, so ten codes in a row get tag 9.
  for (std::uint32_t c = 0x14; c <= 0x1D; ++c) t[c] = 9;
  t[0x3D] = 9;
  t[0x3E] = 9;
  t[0x3F] = 9;
  t[0x05] = 10;
  t[0x1E] = 10;
  t[0x3C] = 10;
  t[0x20] = 11;
  t[0x27] = 12;
  t[0x21] = 14;
  t[0x41] = 14;
  t[0x29] = 16;
  t[0x40] = 15;
  return t;
}

constexpr std::array<std::uint8_t, kTypeCodeCount> kTypeTable = MakeTable();

}  // namespace

// A code past the table gives 0, the same answer as an unassigned code inside it.
std::uint32_t TypeCodeToValueTag(std::uint32_t typeCode) noexcept {
  return typeCode < kTypeCodeCount ? kTypeTable[typeCode] : 0;
}

// Copies the extension too and points the copied descriptor at it, so that SetEffectiveFlags
// changes this copy and not the shared original. The descriptor then holds the address of a
// member, so the object must stay where it was built.
FieldCopy::FieldCopy(const FieldDescriptor* field) noexcept : field_(*field) {
  if (const FieldExtension* e = ExtensionOf(field)) {
    extension_ = *e;
    field_.vector_ops = reinterpret_cast<const ArrayAccessor*>(&extension_);
  }
}

// Extended fields carry their effective flags in the extension, others in the descriptor.
void FieldCopy::SetEffectiveFlags(std::uint32_t flags) noexcept {
  if (IsExtendedField(&field_)) {
    extension_.flags = flags;
  } else {
    field_.flags = flags;
  }
}

}  // namespace storage
