/*
 * Gives the codec the field tables of the signature and hash records. Each Schema() returns a
 * reference to a static constant, so one table serves all objects of its class and stays valid
 * after they are gone. Records nest without a length or marker of their own: a reader finds a
 * field only by decoding those before it.
 */
#include "nbx_cc/hash_lookup.h"

namespace nbx {

const RecordSchema& CC_TRVSignature::Schema() {
  // Type 1 with the words 5 and 300 is written 01 02 05 AC 02: type, word count, then each word as
  // a varint.
  static constexpr FieldDesc kFields[] = {
      NBX_FIELD(CC_TRVSignature, type),
      NBX_FIELD(CC_TRVSignature, signature),
  };
  static constexpr RecordSchema kSchema{"CC_TRVSignature", kFields};
  return kSchema;
}

const RecordSchema& CC_TRVSignature2::Schema() {
  static constexpr FieldDesc kFields[] = {
      NBX_FIELD(CC_TRVSignature2, type),
      NBX_FIELD(CC_TRVSignature2, signature),
  };
  static constexpr RecordSchema kSchema{"CC_TRVSignature2", kFields};
  return kSchema;
}

const RecordSchema& CC_FHX2HashesRes::Schema() {
  static constexpr FieldDesc kFields[] = {
      NBX_FIELD(CC_FHX2HashesRes, clid),
      NBX_FIELD(CC_FHX2HashesRes, w),
      NBX_FIELD(CC_FHX2HashesRes, flags),
      NBX_FIELD(CC_FHX2HashesRes, clnum),
  };
  static constexpr RecordSchema kSchema{"CC_FHX2HashesRes", kFields};
  return kSchema;
}

const RecordSchema& CC_FHX2HashesHDR::Schema() {
  static constexpr FieldDesc kFields[] = {
      NBX_FIELD(CC_FHX2HashesHDR, nh),
      NBX_FIELD(CC_FHX2HashesHDR, flags),
      NBX_FIELD(CC_FHX2HashesHDR, nh_real),
  };
  static constexpr RecordSchema kSchema{"CC_FHX2HashesHDR", kFields};
  return kSchema;
}

const RecordSchema& CC_FHX2HashesSet::Schema() {
  // The header's three fields sit inline between the list and sh_ver, so an empty set is five zero
  // bytes.
  static constexpr FieldDesc kFields[] = {
      NBX_FIELD(CC_FHX2HashesSet, hashes),
      NBX_FIELD(CC_FHX2HashesSet, hashes_hdr),
      NBX_FIELD(CC_FHX2HashesSet, sh_ver),
  };
  static constexpr RecordSchema kSchema{"CC_FHX2HashesSet", kFields};
  return kSchema;
}

const RecordSchema& CC_FHX2Request::Schema() {
  static constexpr FieldDesc kFields[] = {
      NBX_FIELD(CC_FHX2Request, fhx2hashes_set),
  };
  static constexpr RecordSchema kSchema{"CC_FHX2Request", kFields};
  return kSchema;
}

const RecordSchema& CC_FHX2Response::Schema() {
  // With status 1 and the rest empty this gives 00 00 01 00.
  static constexpr FieldDesc kFields[] = {
      NBX_FIELD(CC_FHX2Response, hashes_res),
      NBX_FIELD(CC_FHX2Response, hashes_set),
      NBX_FIELD(CC_FHX2Response, status),
      NBX_FIELD(CC_FHX2Response, sh_ver),
  };
  static constexpr RecordSchema kSchema{"CC_FHX2Response", kFields};
  return kSchema;
}

}  // namespace nbx
