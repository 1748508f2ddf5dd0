// Engine error codes and the exception that carries one.
//
// ZEPErrorException is deliberately not a std::exception: module boundaries catch
// it with a handler of its own (or a catch-all). name() maps the code through a
// constant table; codes outside it give "ZEP_ERROR_???". Thread-safe (constant
// table, no state).
#pragma once

#include <cstdint>

enum ZepErrorCode : std::int32_t {
  ZEP_OK = 0,
  ZEP_ERROR_INVALID_ARGUMENT = 1,
  ZEP_ERROR_INVALID_DATA = 2,
  ZEP_ERROR_NO_MEMORY = 3,
  ZEP_ERROR_READ = 4,
  ZEP_ERROR_WRITE = 5,
  ZEP_ERROR_BASE_CREATE = 6,
  ZEP_ERROR_BASE_READ = 7,
  ZEP_ERROR_BASE_WRITE = 8,
  ZEP_ERROR_BASE_SAVE = 9,
  ZEP_ERROR_DNS_RESOLVER = 10,
  ZEP_ERROR_CF = 12,
  ZEP_ERROR_TRV = 13,
  ZEP_ERROR_PDB_COMPILER = 14,
  ZEP_ERROR_PDB_INTERPRETER = 15,
  ZEP_ERROR_INTERNAL = 16,
  ZEP_ERROR_DB_COMPILER = 17,
  ZEP_ERROR_LIB_ARCHIVE = 18,
  ZEP_ERROR_TRV_INIT = 19,
  ZEP_ERROR_FHX_INIT = 20,
  ZEP_ERROR_CF_INIT = 21,
  ZEP_ERROR_FHX = 22,
  ZEP_ERROR_DNS_INIT = 23,
  ZEP_ERROR_FILE_DELETE = 24,
  ZEP_ERROR_SHARED_LOADER = 25,
  ZEP_ERROR_PROFILES_INIT = 26,
  ZEP_ERROR_MESSAGE_FORMAT = 27,
  ZEP_ERROR_ENGINE_INIT = 28,
  ZEP_ERROR_LUA = 29,
  ZEP_ERROR_CLOUD = 30,
  ZEP_ERROR_UNSPECIFIED = 255,
};

// The constant name of a code ("ZEP_ERROR_???" for codes outside the table).
const char* zep_error_name(std::int32_t code);

class ZEPErrorException {
 public:
  explicit ZEPErrorException(std::int32_t code) : code_(code) {}
  ZEPErrorException(const ZEPErrorException&) = default;
  ZEPErrorException& operator=(const ZEPErrorException&) = default;
  virtual ~ZEPErrorException() = default;

  virtual const char* name() const { return zep_error_name(code_); }
  std::int32_t code() const { return code_; }

 private:
  std::int32_t code_;
};
