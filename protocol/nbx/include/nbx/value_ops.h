// nbx::ValueOps: the type-erased form of Codec<T>, one constant table per value
// type (kValueOps<T>). Records and choices keep pointers to these tables in
// their schemas, so a message class is a declaration of members and names.
//
// create / clone allocate the value's block from the given allocator and throw
// ZEPErrorException(3) when it cannot be had (a block whose construction throws
// is freed before the exception goes on); destroy runs the destructor and frees
// the block through the same allocator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nbx/codec.h"
#include "wutils/error.h"

namespace nbx {

struct ValueOps {
  EncodeResult (*write)(const void* value, WriteSink sink, void* user);
  DecodeResult (*read)(void* value, const void* data, std::size_t length);
  EncodeResult (*write_xml)(const void* value, WriteSink sink, void* user, std::int32_t level,
                            const char* name);
  EncodeResult (*write_json)(const void* value, WriteSink sink, void* user, std::int32_t level,
                             const char* name);
  DecodeResult (*read_xml)(void* value, const char* data, std::size_t length, std::int32_t level,
                           const char* name);
  void (*reset)(void* value);
  void* (*create)(ZEPAllocator* allocator);
  void* (*clone)(const void* value, ZEPAllocator* allocator);
  void (*destroy)(void* value, ZEPAllocator* allocator);
};

namespace detail {

template <class T>
struct OpsOf {
  static EncodeResult Write(const void* v, WriteSink sink, void* user) {
    return Codec<T>::Write(*static_cast<const T*>(v), sink, user);
  }
  static DecodeResult Read(void* v, const void* data, std::size_t length) {
    return Codec<T>::Read(*static_cast<T*>(v), data, length);
  }
  static EncodeResult WriteXml(const void* v, WriteSink sink, void* user, std::int32_t level,
                               const char* name) {
    return Codec<T>::WriteXml(*static_cast<const T*>(v), sink, user, level, name);
  }
  static EncodeResult WriteJson(const void* v, WriteSink sink, void* user, std::int32_t level,
                                const char* name) {
    return Codec<T>::WriteJson(*static_cast<const T*>(v), sink, user, level, name);
  }
  static DecodeResult ReadXml(void* v, const char* data, std::size_t length, std::int32_t level,
                              const char* name) {
    return Codec<T>::ReadXml(*static_cast<T*>(v), data, length, level, name);
  }
  static void Reset(void* v) { Codec<T>::Reset(*static_cast<T*>(v)); }
  static void* Create(ZEPAllocator* allocator) {
    void* block = ZEPAllocator_alloc(allocator, sizeof(T));
    if (block == nullptr) throw ZEPErrorException(ZEP_ERROR_NO_MEMORY);
    try {
      Codec<T>::Construct(block, allocator);
    } catch (...) {
      ZEPAllocator_free(allocator, block);
      throw;
    }
    return block;
  }
  static void* Clone(const void* v, ZEPAllocator* allocator) {
    void* block = ZEPAllocator_alloc(allocator, sizeof(T));
    if (block == nullptr) throw ZEPErrorException(ZEP_ERROR_NO_MEMORY);
    try {
      new (block) T(*static_cast<const T*>(v));
    } catch (...) {
      ZEPAllocator_free(allocator, block);
      throw;
    }
    return block;
  }
  static void Destroy(void* v, ZEPAllocator* allocator) {
    static_cast<T*>(v)->~T();
    ZEPAllocator_free(allocator, v);
  }
};

}  // namespace detail

template <class T>
inline constexpr ValueOps kValueOps = {
    &detail::OpsOf<T>::Write,     &detail::OpsOf<T>::Read,  &detail::OpsOf<T>::WriteXml,
    &detail::OpsOf<T>::WriteJson, &detail::OpsOf<T>::ReadXml, &detail::OpsOf<T>::Reset,
    &detail::OpsOf<T>::Create,    &detail::OpsOf<T>::Clone, &detail::OpsOf<T>::Destroy,
};

}  // namespace nbx
