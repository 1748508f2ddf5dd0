// The module's factory lookup, behind its "yraGetObjectFactory" export.
//
// Contract
// - GetRatingCoreFactory(clsid, out): class 0x479496BA gives the module's one
//   factory (a static object whose AddRef and Release do nothing; the same
//   object on every call) and 0; any other class id sets *out to null and
//   gives 0x80000043. The factory answers 0 and 0x80077A33; its
//   CreateInstance builds a RatingCore by the module's object rule, answers
//   the asked id and drops the creation reference.
// - The factory is built on first use under the module's spin lock (4000
//   immediate retries, then a 1 ms pause before each further one). It holds
//   nothing, so it needs no destruction: no exit handler stays behind when
//   the module is unloaded.
// Threading: safe from any thread.
#pragma once

#include <cstdint>

#include <yra/object.h>

namespace ratingcore {

yra::result_t GetRatingCoreFactory(yra::clsid_t clsid, yra::IObjectFactory** out) noexcept;

}  // namespace ratingcore
