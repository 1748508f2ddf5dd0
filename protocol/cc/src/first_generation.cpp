/*
 * Describes the three first-generation bodies to the codec, one static table per class. A table's
 * order is both the binary layout and the order of the XML elements and JSON keys, so moving a
 * line changes the format. The binary form carries no field names or numbers, which means both
 * ends must agree on the order.
 */
#include "nbx_cc/first_generation.h"

namespace nbx {

const RecordSchema& CC_Request::Schema() {
  // Eight fields take one byte each when empty and the digest takes 16, so an empty request is 24
  // bytes.
  static constexpr FieldDesc kFields[] = {
      NBX_FIELD(CC_Request, sender_ip),
      NBX_FIELD(CC_Request, b_sender_ip),
      NBX_FIELD(CC_Request, sender_email_md5),
      NBX_FIELD(CC_Request, urls),
      NBX_FIELD(CC_Request, trv_signatures),
      NBX_FIELD(CC_Request, categories),
      NBX_FIELD(CC_Request, attachments_names_md5_summs),
      NBX_FIELD(CC_Request, fhx2requests),
      NBX_FIELD(CC_Request, lua_strings),
  };
  static constexpr RecordSchema kSchema{"CC_Request", kFields};
  return kSchema;
}

const RecordSchema& CC_Response::Schema() {
  static constexpr FieldDesc kFields[] = {
      NBX_FIELD(CC_Response, answer_strings),
      NBX_FIELD(CC_Response, fhx2responses),
  };
  static constexpr RecordSchema kSchema{"CC_Response", kFields};
  return kSchema;
}

const RecordSchema& CC_Notify::Schema() {
  // Positions count from 0 in the read state's phase: a read cut inside system_os stops at phase
  // 9.
  static constexpr FieldDesc kFields[] = {
      NBX_FIELD(CC_Notify, sender_ip),
      NBX_FIELD(CC_Notify, b_sender_ip),
      NBX_FIELD(CC_Notify, status),
      NBX_FIELD(CC_Notify, method),
      NBX_FIELD(CC_Notify, rate),
      NBX_FIELD(CC_Notify, application_id),
      NBX_FIELD(CC_Notify, application_version_maj),
      NBX_FIELD(CC_Notify, application_version_min),
      NBX_FIELD(CC_Notify, application_version_build),
      NBX_FIELD(CC_Notify, system_os),
      NBX_FIELD(CC_Notify, rules),
      NBX_FIELD(CC_Notify, lua_notify_strings),
  };
  static constexpr RecordSchema kSchema{"CC_Notify", kFields};
  return kSchema;
}

}  // namespace nbx
