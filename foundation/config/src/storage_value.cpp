// The value variant of the settings storage library: ownership by tag.
#include <yra/storage_value.h>

#include <cstring>

#include <yra/allocate.h>

namespace yra {

// Ownership follows the tag alone: it picks what is destroyed, how a copy is made and how a move
// is done. Objects, both string kinds, described objects and byte vectors need real work, while
// the other kinds and the reference forms are handled as plain bytes. Copies go through Set, which
// builds the new payload before releasing the old one; moves fill a value that owns nothing yet. A
// new owning kind needs a case in the release and copy switches, and in the move switch unless its
// bytes can simply be relocated.
bool StorageValue::IsValidTag(std::uint32_t tag) noexcept {
  const std::uint32_t kind = tag & ~kRefFlag;
  // Compares the whole tag, not the kind: 0x4000 also strips to kind 0 but must be refused.
  if (tag == kEmpty) return true;
  if (kind == kByteVector) return true;
  if (kind >= kBool && kind <= kDescribedObject) return true;
  return false;
}

void StorageValue::Reset() noexcept {
  switch (tag_) {
    case kObject: {
      IObject* o = *std::launder(reinterpret_cast<IObject**>(payload_.raw));
      if (o) o->Release();
      break;
    }
    case kString:
      std::launder(reinterpret_cast<string8_t*>(payload_.raw))->~string8_t();
      break;
    case kWideString:
      std::launder(reinterpret_cast<string16_t*>(payload_.raw))->~string16_t();
      break;
    case kDescribedObject: {
      DescribedObject& d = *std::launder(reinterpret_cast<DescribedObject*>(payload_.raw));
      if (d.object != nullptr && d.allocator != nullptr) {
        if (d.meta != nullptr && d.meta->operations != nullptr) d.meta->operations->Destroy(d.object);
        // The object is destroyed before its block is freed, and the allocator reference goes last
        // because the allocator must outlive both steps.
        d.allocator->Free(d.object);
      }
      if (d.allocator) d.allocator->Release();
      break;
    }
    case kByteVector:
      std::launder(reinterpret_cast<ByteVector*>(payload_.raw))->~ByteVector();
      break;
    default:
      break;
  }
  tag_ = kEmpty;
  payload_.raw[0] = 0;
}

DescribedObject StorageValue::CopyDescribed(const DescribedObject& source) {
  DescribedObject copy;
  copy.meta = source.meta;
  if (source.object != nullptr) {
    if (source.meta == nullptr || source.meta->operations == nullptr) ThrowBadAllocation();
    copy.object = source.meta->operations->Create(source.object, source.allocator);
    if (copy.object == nullptr) ThrowBadAllocation();
  }
  copy.allocator = source.allocator;
  // The reference is taken only after Create has succeeded, so a throw above leaves the
  // allocator's count unchanged.
  if (copy.allocator) copy.allocator->AddRef();
  return copy;
}

// Takes over the caller's allocator reference without adding one; Reset later gives it back.
void StorageValue::AdoptDescribed(const DescribedObject& object) noexcept {
  Reset();
  new (payload_.raw) DescribedObject(object);
  tag_ = kDescribedObject;
}

void StorageValue::AdoptObject(IObject* object) noexcept {
  Reset();
  new (payload_.raw) IObject*(object);
  tag_ = kObject;
}

void StorageValue::CopyFrom(const StorageValue& other) {
  switch (other.tag_) {
    case kObject:
      Set<kObject>(*other.Get<kObject>());
      return;
    case kString:
      Set<kString>(*other.Get<kString>());
      return;
    case kWideString:
      Set<kWideString>(*other.Get<kWideString>());
      return;
    case kDescribedObject:
      Set<kDescribedObject>(*other.Get<kDescribedObject>());
      return;
    case kByteVector:
      Set<kByteVector>(*other.Get<kByteVector>());
      return;
    // Reference tags such as 0x400E land here too, so only the pointer is copied and both values
    // refer to the same variable.
    default:
      Reset();
      std::memcpy(payload_.raw, other.payload_.raw, sizeof(payload_.raw));
      tag_ = other.tag_;
      return;
  }
}

// Overwrites the payload without releasing it, so callers must make sure this value owns nothing
// first.
void StorageValue::MoveFrom(StorageValue& other) noexcept {
  switch (other.tag_) {
    case kString:
      new (payload_.raw) string8_t(std::move(*other.Get<kString>()));
      break;
    case kWideString:
      new (payload_.raw) string16_t(std::move(*other.Get<kWideString>()));
      break;
    case kByteVector:
      new (payload_.raw) ByteVector(std::move(*other.Get<kByteVector>()));
      break;
    default:
      // Plain payloads, object references and described objects move by
      // their bytes; the source then owns nothing.
      std::memcpy(payload_.raw, other.payload_.raw, sizeof(payload_.raw));
      tag_ = other.tag_;
      other.tag_ = kEmpty;
      other.payload_.raw[0] = 0;
      return;
  }
  tag_ = other.tag_;
  // The moved-from string or vector is still a constructed object; Reset runs its destructor and
  // empties the tag.
  other.Reset();
}

StorageValue::StorageValue(const StorageValue& other) {
  payload_.raw[0] = 0;
  CopyFrom(other);
}

StorageValue::StorageValue(StorageValue&& other) noexcept {
  payload_.raw[0] = 0;
  MoveFrom(other);
}

StorageValue& StorageValue::operator=(const StorageValue& other) {
  if (this != &other) {
    // A copy that throws does so here, before the old content is released, so the target keeps its
    // value.
    StorageValue copy(other);
    Reset();
    MoveFrom(copy);
  }
  return *this;
}

StorageValue& StorageValue::operator=(StorageValue&& other) noexcept {
  if (this != &other) {
    Reset();
    MoveFrom(other);
  }
  return *this;
}

}  // namespace yra
