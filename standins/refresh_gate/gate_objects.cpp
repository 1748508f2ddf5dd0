/*
 * Constructing the settings object finishes an interrupted run, while the filter provider reloads
 * the control data on each call and records the outcome.
 */
#include "gate_objects.h"

#include <yra/exception_catch.h>
#include <yra/text.h>

#include "control.h"
#include "tasks.h"

namespace refresh {

GateSettings::GateSettings(yra::IServiceLocator* locator, yra::clsid_t, yra::iid_t) noexcept {
  FinishEarlierRunAtLoad(locator);
}

yra::result_t TargetFilterProvider::GetTargetFilter(yra::string16_t* filter) {
  yra::result_t r = yra::kOk;
  Control control;
  std::string text;
  try {
    control = Control::Load();
    text = control.Get("target").value_or("");
    // A forced failure wins even over a null filter.
    if (std::optional<yra::result_t> forced = control.Failure("GetTargetFilter"))
      r = *forced;
    else if (filter == nullptr)
      r = yra::kInvalidArgument;
    else
      r = yra::text::Utf8RangeToWide(text.data(), text.data() + text.size(), *filter);
  } catch (...) {
    r = yra::ResultFromCurrentException();
  }
  // A separate try keeps a failed record from changing the result; if loading threw, this writes
  // with a default Control and empty text.
  try {
    CallRecord("GetTargetFilter").Add("target", text).AddCode("result", r).Write(control);
  } catch (...) {
  }
  return r;
}

}  // namespace refresh
