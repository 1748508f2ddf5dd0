// The record of one failed field of a binary serialisation, chained one per
// nesting level (innermost first).
#pragma once

#include <cstdint>

#include <storage/binary_serializer.h>
#include <yra/object_root.h>

namespace storage {

class SerializationErrorImpl : public ISerializationError, public ISerializationErrorInfo {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  using Object = yra::Object<SerializationErrorImpl, yra::SimpleObjectFactory>;

  SerializationErrorImpl(result_t result, const MetaInfo* meta, const FieldDescriptor* field,
                         std::uint32_t arrayIndex);
  ~SerializationErrorImpl();

  // Makes one and chains it behind the sink's first error (or into the
  // empty sink).
  static void Record(Object** sink, result_t result, const MetaInfo* meta, const FieldDescriptor* field,
                     std::uint32_t arrayIndex);
  // Stores `position` into every error of the chain.
  static void SetPositions(Object* first, std::uint32_t position) noexcept;

  result_t GetResult(std::int32_t* result) override;
  result_t GetDescription(yra::string16_t* text) override;
  result_t GetPosition(std::uint32_t* position) override;
  result_t GetFieldInfo(FieldErrorInfo* out) override;
  result_t GetNext(ISerializationErrorInfo** out) override;

  void* FindInterface(yra::iid_t iid) noexcept;

 private:
  result_t result_;
  FieldErrorInfo info_;
  std::uint32_t position_ = 0;
  Object* next_ = nullptr;
};

}  // namespace storage
