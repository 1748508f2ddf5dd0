// The table of library functions bound to libzepsdk.so itself.
#pragma once

#include <zepfilter/engine_api.h>

namespace zepfilter {

const EngineApi& ZepsdkEngineApi();

}  // namespace zepfilter
