// The class objects of the serializers, the registry storage, the object
// store and the values-free adapter, by class id, for the library's
// class-id entry to hand out.
//
// Contract
// - For 0x79131E29 (storage serializer), 0x7BBEDF0D (binary serializer),
//   0x66053A85 (storage serializer factory), 0xA5FD79B7 (binary serializer
//   factory), 0x0707FE14 and 0x6DF6C1D8 (registry storage factory),
//   0x3138F78D (object store factory) and 0x51EFB850 (values-free adapter
//   class object): a new factory object (process heap, one reference) whose
//   CreateInstance builds the class on the locator it is given and answers
//   the asked interface id (0x80000001, and no object left alive, for an id
//   the class does not answer). The factory answers 0 and 0x80077A33 only.
// - Any other id: null and 0x80000043.
// - Any thread.
#pragma once

#include <cstdint>

#include <yra/object.h>

namespace storage {

yra::result_t GetSerializerStorageObjectFactory(yra::IServiceLocator* locator, std::uint32_t classId,
                                                yra::IObjectFactory** out) noexcept;

}  // namespace storage
