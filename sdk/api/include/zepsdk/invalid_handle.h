// zepsdk::XInvalidHandle: raised for any handle that names nothing (engine,
// message, result, scan and event handles). It is a plain std::runtime_error
// with the text "Invalid handle", not a framework exception, and carries no
// result code; every export that resolves handles catches it first and
// answers ZEP_E_BAD_PARAMETER.
#pragma once

#include <stdexcept>

namespace zepsdk {

class XInvalidHandle : public std::runtime_error {
 public:
  XInvalidHandle() : std::runtime_error("Invalid handle") {}
};

}  // namespace zepsdk
