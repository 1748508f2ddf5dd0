// First-generation bodies of the cloud packet: one record per message that
// carries every field at once (request, response, notify).
//
// Fields in declaration order, built on the record's allocator: integers 0,
// strings, sequences and maps empty, the digest zeroed. Codec behaviour is that
// of nbx::Record. The digest sender_email_md5 has no XML reader, so a
// CC_Request can be written as XML but never read back from it (-1); the maps
// have no XML reader either (CC_Response, CC_Notify give -1 as well).
// Errors: running out of memory throws ZEPErrorException(3); nothing else
// throws. One thread at a time per object.
#pragma once

#include <cstdint>

#include "nbx/nbx.h"
#include "nbx_cc/hash_lookup.h"
#include "nbx_cc/notify_items.h"

namespace nbx {

class CC_Request final : public Record {
 public:
  explicit CC_Request(ZEPAllocator* allocator)
      : Record(Schema()),
        sender_ip(allocator),
        b_sender_ip(allocator),
        urls(allocator),
        trv_signatures(allocator),
        categories(allocator),
        attachments_names_md5_summs(allocator),
        fhx2requests(allocator),
        lua_strings(allocator) {}

  SequenceOF<std::uint64_t> sender_ip;
  SequenceOF<std::uint64_t> b_sender_ip;
  RAW_MD5Signature sender_email_md5;
  SequenceOF<String> urls;
  SequenceOF<CC_TRVSignature> trv_signatures;
  String categories;
  SequenceOF<RAW_MD5Signature> attachments_names_md5_summs;
  SequenceOF<CC_FHX2Request> fhx2requests;
  StringMap lua_strings;

  static const RecordSchema& Schema();
};

class CC_Response final : public Record {
 public:
  explicit CC_Response(ZEPAllocator* allocator)
      : Record(Schema()), answer_strings(allocator), fhx2responses(allocator) {}

  StringMap answer_strings;
  SequenceOF<CC_FHX2Response> fhx2responses;

  static const RecordSchema& Schema();
};

class CC_Notify final : public Record {
 public:
  explicit CC_Notify(ZEPAllocator* allocator)
      : Record(Schema()),
        sender_ip(allocator),
        b_sender_ip(allocator),
        system_os(allocator),
        rules(allocator),
        lua_notify_strings(allocator) {}

  SequenceOF<std::uint64_t> sender_ip;
  SequenceOF<std::uint64_t> b_sender_ip;
  std::uint64_t status = 0;
  std::uint64_t method = 0;
  std::int64_t rate = 0;
  std::uint64_t application_id = 0;
  std::uint64_t application_version_maj = 0;
  std::uint64_t application_version_min = 0;
  std::uint64_t application_version_build = 0;
  String system_os;
  SequenceOF<CC_ExecutedRule> rules;
  StringMap lua_notify_strings;

  static const RecordSchema& Schema();
};

}  // namespace nbx
