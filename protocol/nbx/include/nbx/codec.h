// nbx::Codec<T>: how one value type is written, read and created, whatever it
// is (a scalar field, a digest, a string, a record, a choice or a container).
// The composites (records, choices, sequences) are written over this table, so
// adding a message type never adds codec code.
//
// For every T: Write, Read, WriteXml, WriteJson, ReadXml (results as the Atom
// slots), Reset (clear a half-done read: ResetReadState for objects, nothing
// for scalars) and Construct (build the empty value that a choice's Select or a
// sequence's reader creates: objects on the allocator, integers 0, booleans
// true, digests zero).
// A null XML name means the type's default tag ("uint64-t", "int64-t", "bool",
// "RAW_MD5Signature", or TypeName()); a null JSON name writes no key except for
// the types that have a default key (booleans and digests).
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>

#include "nbx/atom.h"
#include "nbx/text.h"
#include "nbx/varint.h"
#include "wutils/allocator.h"

namespace nbx {

template <class T, class Enable = void>
struct Codec;

// Codec values derived from Atom: the object's own slots.
template <class T>
struct Codec<T, std::enable_if_t<std::is_base_of_v<Atom, T>>> {
  static EncodeResult Write(const T& v, WriteSink sink, void* user) { return v.Write(sink, user); }
  static DecodeResult Read(T& v, const void* data, std::size_t length) { return v.Read(data, length); }
  static EncodeResult WriteXml(const T& v, WriteSink sink, void* user, std::int32_t level,
                               const char* name) {
    return v.WriteXml(sink, user, level, name);
  }
  static EncodeResult WriteJson(const T& v, WriteSink sink, void* user, std::int32_t level,
                                const char* name) {
    return v.WriteJson(sink, user, level, name);
  }
  static DecodeResult ReadXml(T& v, const char* data, std::size_t length, std::int32_t level,
                              const char* name) {
    return v.ReadXml(data, length, level, name);
  }
  static void Reset(T& v) { v.ResetReadState(); }
  static void Construct(void* where, ZEPAllocator* allocator) { new (where) T(allocator); }
};

template <>
struct Codec<std::uint64_t> {
  static EncodeResult Write(std::uint64_t v, WriteSink sink, void* user) { return WriteUInt64(v, sink, user); }
  static DecodeResult Read(std::uint64_t& v, const void* data, std::size_t length) {
    return ReadUInt64(&v, data, length);
  }
  static EncodeResult WriteXml(std::uint64_t v, WriteSink sink, void* user, std::int32_t level,
                               const char* name) {
    return WriteXmlUInt64(v, sink, user, level, name);
  }
  static EncodeResult WriteJson(std::uint64_t v, WriteSink sink, void* user, std::int32_t level,
                                const char* name) {
    return WriteJsonUInt64(v, sink, user, level, name);
  }
  static DecodeResult ReadXml(std::uint64_t& v, const char* data, std::size_t length,
                              std::int32_t level, const char* name) {
    return ReadXmlUInt64(&v, data, length, level, name);
  }
  static void Reset(std::uint64_t&) {}
  static void Construct(void* where, ZEPAllocator*) { new (where) std::uint64_t(0); }
};

template <>
struct Codec<std::int64_t> {
  static EncodeResult Write(std::int64_t v, WriteSink sink, void* user) { return WriteInt64(v, sink, user); }
  static DecodeResult Read(std::int64_t& v, const void* data, std::size_t length) {
    return ReadInt64(&v, data, length);
  }
  static EncodeResult WriteXml(std::int64_t v, WriteSink sink, void* user, std::int32_t level,
                               const char* name) {
    return WriteXmlInt64(v, sink, user, level, name);
  }
  static EncodeResult WriteJson(std::int64_t v, WriteSink sink, void* user, std::int32_t level,
                                const char* name) {
    return WriteJsonInt64(v, sink, user, level, name);
  }
  static DecodeResult ReadXml(std::int64_t& v, const char* data, std::size_t length,
                              std::int32_t level, const char* name) {
    return ReadXmlInt64(&v, data, length, level, name);
  }
  static void Reset(std::int64_t&) {}
  static void Construct(void* where, ZEPAllocator*) { new (where) std::int64_t(0); }
};

// 32-bit unsigned: varint of the zero-extended value; text as an unsigned
// decimal, reading keeps the low 32 bits.
template <>
struct Codec<std::uint32_t> {
  static EncodeResult Write(std::uint32_t v, WriteSink sink, void* user) { return WriteUInt32(v, sink, user); }
  static DecodeResult Read(std::uint32_t& v, const void* data, std::size_t length) {
    return ReadUInt32(&v, data, length);
  }
  static EncodeResult WriteXml(std::uint32_t v, WriteSink sink, void* user, std::int32_t level,
                               const char* name) {
    return WriteXmlUInt64(v, sink, user, level, name);
  }
  static EncodeResult WriteJson(std::uint32_t v, WriteSink sink, void* user, std::int32_t level,
                                const char* name) {
    return WriteJsonUInt64(v, sink, user, level, name);
  }
  static DecodeResult ReadXml(std::uint32_t& v, const char* data, std::size_t length,
                              std::int32_t level, const char* name) {
    std::uint64_t wide = 0;
    const DecodeResult r = ReadXmlUInt64(&wide, data, length, level, name);
    if (r.status == kDone) v = static_cast<std::uint32_t>(wide);
    return r;
  }
  static void Reset(std::uint32_t&) {}
  static void Construct(void* where, ZEPAllocator*) { new (where) std::uint32_t(0); }
};

// 32-bit signed: varint of the sign-extended value; text as a signed decimal.
template <>
struct Codec<std::int32_t> {
  static EncodeResult Write(std::int32_t v, WriteSink sink, void* user) { return WriteInt32(v, sink, user); }
  static DecodeResult Read(std::int32_t& v, const void* data, std::size_t length) {
    return ReadInt32(&v, data, length);
  }
  static EncodeResult WriteXml(std::int32_t v, WriteSink sink, void* user, std::int32_t level,
                               const char* name) {
    return WriteXmlInt64(v, sink, user, level, name);
  }
  static EncodeResult WriteJson(std::int32_t v, WriteSink sink, void* user, std::int32_t level,
                                const char* name) {
    return WriteJsonInt64(v, sink, user, level, name);
  }
  static DecodeResult ReadXml(std::int32_t& v, const char* data, std::size_t length,
                              std::int32_t level, const char* name) {
    std::int64_t wide = 0;
    const DecodeResult r = ReadXmlInt64(&wide, data, length, level, name);
    if (r.status == kDone) v = static_cast<std::int32_t>(wide);
    return r;
  }
  static void Reset(std::int32_t&) {}
  static void Construct(void* where, ZEPAllocator*) { new (where) std::int32_t(0); }
};

// Booleans: one varint byte; created true (the value a selected flag carries).
template <>
struct Codec<bool> {
  static EncodeResult Write(bool v, WriteSink sink, void* user) { return WriteBool(v, sink, user); }
  static DecodeResult Read(bool& v, const void* data, std::size_t length) { return ReadBool(&v, data, length); }
  static EncodeResult WriteXml(bool v, WriteSink sink, void* user, std::int32_t level, const char* name) {
    return WriteXmlBool(v, sink, user, level, name);
  }
  static EncodeResult WriteJson(bool v, WriteSink sink, void* user, std::int32_t level, const char* name) {
    return WriteJsonBool(v, sink, user, level, name);
  }
  static DecodeResult ReadXml(bool& v, const char* data, std::size_t length, std::int32_t level,
                              const char* name) {
    return ReadXmlBool(&v, data, length, level, name);
  }
  static void Reset(bool&) {}
  static void Construct(void* where, ZEPAllocator*) { new (where) bool(true); }
};

// Digests: 16 raw bytes; no XML reader.
template <>
struct Codec<RAW_MD5Signature> {
  static EncodeResult Write(const RAW_MD5Signature& v, WriteSink sink, void* user) {
    return WriteRaw(v.bytes, sizeof v.bytes, sink, user);
  }
  static DecodeResult Read(RAW_MD5Signature& v, const void* data, std::size_t length) {
    return ReadRaw(v.bytes, sizeof v.bytes, data, length, &AcceptAnyDigest);
  }
  static EncodeResult WriteXml(const RAW_MD5Signature& v, WriteSink sink, void* user,
                               std::int32_t level, const char* name) {
    return WriteXmlDigest(v, sink, user, level, name);
  }
  static EncodeResult WriteJson(const RAW_MD5Signature& v, WriteSink sink, void* user,
                                std::int32_t level, const char* name) {
    return WriteJsonDigest(v, sink, user, level, name);
  }
  static DecodeResult ReadXml(RAW_MD5Signature& v, const char* data, std::size_t length,
                              std::int32_t level, const char* name) {
    return ReadXmlRaw(v.bytes, sizeof v.bytes, data, length, level, name);
  }
  static void Reset(RAW_MD5Signature&) {}
  static void Construct(void* where, ZEPAllocator*) { new (where) RAW_MD5Signature(); }
};

}  // namespace nbx
