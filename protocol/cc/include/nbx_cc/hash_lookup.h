// Hash-lookup (FHX) and message-signature (TRV) records of the cloud protocol.
//
// The codec carries every field without giving it a meaning; each class is a
// record (nbx::Record): its fields in declaration order, nothing else, in the
// binary form; the field names below are the XML element names and JSON keys.
// Integer fields start at 0, sequences and the byte string empty, all built on
// the allocator given at construction (the two integer-only records take it
// and do not use it). Copies are deep.
// Errors: running out of memory throws ZEPErrorException(3); nothing else
// throws. One thread at a time per object.
#pragma once

#include <cstdint>

#include "nbx/nbx.h"

namespace nbx {

// First-generation signature: a type and a list of 64-bit words.
class CC_TRVSignature final : public Record {
 public:
  explicit CC_TRVSignature(ZEPAllocator* allocator) : Record(Schema()), signature(allocator) {}

  std::uint64_t type = 0;
  SequenceOF<std::uint64_t> signature;

  static const RecordSchema& Schema();
};

// Second-generation signature: a type and a byte string.
class CC_TRVSignature2 final : public Record {
 public:
  explicit CC_TRVSignature2(ZEPAllocator* allocator) : Record(Schema()), signature(allocator) {}

  std::uint64_t type = 0;
  OctetString signature;

  static const RecordSchema& Schema();
};

class CC_FHX2HashesRes final : public Record {
 public:
  explicit CC_FHX2HashesRes(ZEPAllocator*) : Record(Schema()) {}

  std::uint64_t clid = 0;
  std::uint64_t w = 0;
  std::uint64_t flags = 0;
  std::uint64_t clnum = 0;

  static const RecordSchema& Schema();
};

class CC_FHX2HashesHDR final : public Record {
 public:
  explicit CC_FHX2HashesHDR(ZEPAllocator*) : Record(Schema()) {}

  std::uint64_t nh = 0;
  std::uint64_t flags = 0;
  std::uint64_t nh_real = 0;

  static const RecordSchema& Schema();
};

class CC_FHX2HashesSet final : public Record {
 public:
  explicit CC_FHX2HashesSet(ZEPAllocator* allocator)
      : Record(Schema()), hashes(allocator), hashes_hdr(allocator) {}

  SequenceOF<std::uint64_t> hashes;
  CC_FHX2HashesHDR hashes_hdr;
  std::uint64_t sh_ver = 0;

  static const RecordSchema& Schema();
};

class CC_FHX2Request final : public Record {
 public:
  explicit CC_FHX2Request(ZEPAllocator* allocator) : Record(Schema()), fhx2hashes_set(allocator) {}

  SequenceOF<CC_FHX2HashesSet> fhx2hashes_set;

  static const RecordSchema& Schema();
};

class CC_FHX2Response final : public Record {
 public:
  explicit CC_FHX2Response(ZEPAllocator* allocator)
      : Record(Schema()), hashes_res(allocator), hashes_set(allocator) {}

  SequenceOF<CC_FHX2HashesRes> hashes_res;
  SequenceOF<CC_FHX2HashesSet> hashes_set;
  std::int64_t status = 0;
  std::uint64_t sh_ver = 0;

  static const RecordSchema& Schema();
};

}  // namespace nbx
