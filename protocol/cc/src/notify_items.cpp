/*
 * Defines the layout of an executed rule and the alternatives of a notify2 item. The rule is a
 * record, so position identifies its fields; the item is a choice, so a code written ahead of the
 * value identifies what follows.
 */
#include "nbx_cc/notify_items.h"

namespace nbx {

const RecordSchema& CC_ExecutedRule::Schema() {
  static constexpr FieldDesc kFields[] = {
      NBX_FIELD(CC_ExecutedRule, rule_id),
      NBX_FIELD(CC_ExecutedRule, weight_added),
  };
  static constexpr RecordSchema kSchema{"CC_ExecutedRule", kFields};
  return kSchema;
}

const ChoiceSchema& CC_Notify2Item::Schema() {
  // The type in each entry must agree with the type its accessor passes to Get, and the names are
  // the text-form names, independent of the enumerator spelling.
  static constexpr AltDesc kAlts[] = {
      Alt<SequenceOF<std::uint64_t>>(kSenderIp, "sender_ip"),
      Alt<SequenceOF<std::uint64_t>>(kBSenderIp, "b_sender_ip"),
      Alt<std::uint64_t>(kStatus, "status"),
      Alt<std::uint64_t>(kMethod, "method"),
      Alt<std::int64_t>(kRate, "rate"),
      Alt<std::uint64_t>(kApplicationId, "application_id"),
      Alt<std::uint64_t>(kApplicationVersionMaj, "application_version_maj"),
      Alt<std::uint64_t>(kApplicationVersionMin, "application_version_min"),
      Alt<std::uint64_t>(kApplicationVersionBuild, "application_version_build"),
      Alt<String>(kSystemOs, "system_os"),
      Alt<SequenceOF<CC_ExecutedRule>>(kRules, "rules"),
      Alt<StringMap>(kLuaNotifyStrings, "lua_notify_strings"),
  };
  static constexpr ChoiceSchema kSchema{"CC_Notify2Item", kAlts};
  return kSchema;
}

}  // namespace nbx
