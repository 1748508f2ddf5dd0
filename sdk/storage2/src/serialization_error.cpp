// Field errors of the binary serializer.
#include "serialization_error.h"

#include "serializer_parts.h"

namespace storage {

// Keeps one failed field as a reference-counted error and links errors into a list in the order
// they were recorded. Record builds an error and puts it at the end of the sink's list,
// SetPositions stamps one position into the errors linked so far, and the getters hand the stored
// data out. An error holds the reference to the one behind it and gives it back when destroyed.
SerializationErrorImpl::SerializationErrorImpl(result_t result, const MetaInfo* meta, const FieldDescriptor* field,
                                               std::uint32_t arrayIndex)
    : result_(result), info_(DescribeFailedField(meta, field, arrayIndex)) {}

SerializationErrorImpl::~SerializationErrorImpl() {
  if (next_) next_->Release();
}

void SerializationErrorImpl::Record(Object** sink, result_t result, const MetaInfo* meta, const FieldDescriptor* field,
                                    std::uint32_t arrayIndex) {
  Object* error = yra::SimpleObjectFactory::New<SerializationErrorImpl>(result, meta, field, arrayIndex);
  if (*sink == nullptr) {
    *sink = error;
    return;
  }
  Object* last = *sink;
  while (last->next_ != nullptr) last = last->next_;
  // No AddRef here: the previous error takes over the new object's reference, which its destructor
  // releases.
  last->next_ = error;
}

void SerializationErrorImpl::SetPositions(Object* first, std::uint32_t position) noexcept {
  for (Object* e = first; e != nullptr; e = e->next_) e->position_ = position;
}

result_t SerializationErrorImpl::GetResult(std::int32_t* result) {
  if (result == nullptr) return yra::kInvalidArgument;
  *result = result_;
  return yra::kOk;
}

result_t SerializationErrorImpl::GetDescription(yra::string16_t* text) {
  if (text == nullptr) return yra::kInvalidArgument;
  // Assigning the text can throw, for instance when memory runs out; the exception becomes a
  // result code instead of leaving the method.
  try {
    if (result_ == yra::kInvalidArgument) {
      *text = u"Invalid descriptor or buffer pointer passed";
    } else if (result_ == yra::kUnspecifiedError) {
      *text = u"Serializer can't deserialize specified object with specified descriptor";
    } else {
      *text = yra::FormatResultCode(result_);
    }
    return yra::kOk;
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

result_t SerializationErrorImpl::GetPosition(std::uint32_t* position) {
  if (position == nullptr) return yra::kInvalidArgument;
  *position = position_;
  return yra::kOk;
}

result_t SerializationErrorImpl::GetFieldInfo(FieldErrorInfo* out) {
  if (out == nullptr) return yra::kInvalidArgument;
  try {
    *out = info_;
    return yra::kOk;
  } catch (...) {
    return yra::ResultFromCurrentException();
  }
}

result_t SerializationErrorImpl::GetNext(ISerializationErrorInfo** out) {
  if (out == nullptr) return yra::kInvalidArgument;
  if (next_ == nullptr) {
    *out = nullptr;
    return yra::kFalse;
  }
  // The caller gets a reference of its own and has to release it.
  next_->AddRef();
  *out = static_cast<ISerializationErrorInfo*>(next_);
  return yra::kOk;
}

void* SerializationErrorImpl::FindInterface(yra::iid_t iid) noexcept {
  // Cast before the conversion to void*: the two interface bases lie at different addresses in the
  // object.
  if (iid == 0 || iid == kIidSerializationError) return static_cast<ISerializationError*>(this);
  if (iid == kIidSerializationErrorInfo) return static_cast<ISerializationErrorInfo*>(this);
  return nullptr;
}

}  // namespace storage
