// Statistics notification items of the cloud protocol.
//
//  - CC_ExecutedRule: a rule that fired and the weight it added (record).
//  - CC_Notify2Item: one fact about a judged message (choice); a notify2
//    packet body is a list of them.
//
// Integer alternatives are created 0; the others empty on the item's
// allocator. Codec behaviour is that of nbx::Record and nbx::Choice; the
// lua_notify_strings map has no XML reader, so an item holding it cannot be
// read back from XML (-1).
// Errors: running out of memory throws ZEPErrorException(3); nothing else
// throws. One thread at a time per object.
#pragma once

#include <cstdint>

#include "nbx/nbx.h"

namespace nbx {

using StringMap = MapOF<String, String>;

class CC_ExecutedRule final : public Record {
 public:
  explicit CC_ExecutedRule(ZEPAllocator* allocator) : Record(Schema()), rule_id(allocator) {}

  String rule_id;
  std::int64_t weight_added = 0;

  static const RecordSchema& Schema();
};

class CC_Notify2Item final : public Choice {
 public:
  enum Code : std::int32_t {
    kSenderIp = 1,
    kBSenderIp = 2,
    kStatus = 3,
    kMethod = 4,
    kRate = 5,
    kApplicationId = 6,
    kApplicationVersionMaj = 7,
    kApplicationVersionMin = 8,
    kApplicationVersionBuild = 9,
    kSystemOs = 10,
    kRules = 11,
    kLuaNotifyStrings = 12,
  };

  explicit CC_Notify2Item(ZEPAllocator* allocator) : Choice(allocator, Schema()) {}

  SequenceOF<std::uint64_t>* sender_ip() const { return Get<SequenceOF<std::uint64_t>>(kSenderIp); }
  SequenceOF<std::uint64_t>* b_sender_ip() const { return Get<SequenceOF<std::uint64_t>>(kBSenderIp); }
  std::uint64_t* status() const { return Get<std::uint64_t>(kStatus); }
  std::uint64_t* method() const { return Get<std::uint64_t>(kMethod); }
  std::int64_t* rate() const { return Get<std::int64_t>(kRate); }
  std::uint64_t* application_id() const { return Get<std::uint64_t>(kApplicationId); }
  std::uint64_t* application_version_maj() const { return Get<std::uint64_t>(kApplicationVersionMaj); }
  std::uint64_t* application_version_min() const { return Get<std::uint64_t>(kApplicationVersionMin); }
  std::uint64_t* application_version_build() const {
    return Get<std::uint64_t>(kApplicationVersionBuild);
  }
  String* system_os() const { return Get<String>(kSystemOs); }
  SequenceOF<CC_ExecutedRule>* rules() const { return Get<SequenceOF<CC_ExecutedRule>>(kRules); }
  StringMap* lua_notify_strings() const { return Get<StringMap>(kLuaNotifyStrings); }

  static const ChoiceSchema& Schema();
};

}  // namespace nbx
