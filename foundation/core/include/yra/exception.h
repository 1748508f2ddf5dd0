#pragma once
// The yra::Exception family: what code inside a module raises when it cannot
// go on. Exceptions never cross a module boundary; at a boundary they become
// result codes (yra/exception_catch.h).
//
// Every exception carries a source file (a literal, not copied), a line, a
// reserved value (0), a UTF-16 message and an optional nested exception, owned
// and cloned on copy. Classes derived from ResultCodeException carry a result
// code as well.
//
// Descriptions:
// - Exception, CheckFailedException, RuntimeError: the message.
// - ResultCodeException and derived: message, ": " (when the message is not
//   empty), "0x" + 8 lower-case hex digits, " (" + the code's text + ")".
// - GetInterfaceException: that, then ": iid = 0x" + 8 hex digits.
// - BadQueryInterfaceException: message, ": " (when not empty), "iid = 0x" + 8
//   hex digits.
// GetFullDescription(): what(), " - ", description, ". At ", file, "(", line,
// ") " — what() and the file read as UTF-8 (narrow text is UTF-8 whatever the
// process locale; a byte that starts no sequence becomes U+FFFD), so a
// description never depends on LANG or LC_ALL.
//
// Building a description may throw std::bad_alloc.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>

#include <yra/object.h>
#include <yra/result.h>
#include <yra/string.h>

namespace yra {

class Exception : public std::exception {
 public:
  Exception(const char* file, int line);
  Exception(const char* file, int line, string16_t message);
  // A UTF-8 message (invalid sequences are not expected in literals; such a
  // message is kept as far as it converts).
  Exception(const char* file, int line, std::string_view utf8Message);
  Exception(const char* file, int line, const char* utf8Message)
      : Exception(file, line, std::string_view(utf8Message ? utf8Message : "")) {}
  Exception(const char* file, int line, const char16_t* message) : Exception(file, line, string16_t(message)) {}
  Exception(const Exception& other);
  Exception& operator=(const Exception& other);
  ~Exception() override;

  // The class name of each concrete class; Exception itself keeps the
  // standard base's text.
  const char* what() const noexcept override;
  virtual string16_t GetDescription() const;
  [[noreturn]] virtual void Rethrow() const = 0;
  virtual Exception* Clone() const = 0;

  string16_t GetFullDescription() const;

  const char* File() const noexcept { return file_; }
  std::int32_t Line() const noexcept { return line_; }
  std::int32_t Reserved() const noexcept { return reserved_; }
  const string16_t& Message() const noexcept { return message_; }
  const Exception* Nested() const noexcept { return nested_; }
  // Keeps a clone of `nested` (replacing any held before).
  void SetNested(const Exception& nested);

  // Message builders for texts assembled in steps ("file '" + path + "' is
  // too large"): append a fixed UTF-8 text, or the closing quote.
  Exception& AppendText(std::string_view utf8);
  Exception& AppendQuote() { return AppendText("'"); }

 private:
  const char* file_;
  std::int32_t line_;
  std::int32_t reserved_ = 0;
  string16_t message_;
  Exception* nested_ = nullptr;
};

// Implements Rethrow and Clone for the concrete class `Derived`.
template <class Derived, class Base>
class ExceptionBase : public Base {
 public:
  using Base::Base;
  [[noreturn]] void Rethrow() const override { throw static_cast<const Derived&>(*this); }
  Exception* Clone() const override { return new Derived(static_cast<const Derived&>(*this)); }
};

class ResultCodeException : public ExceptionBase<ResultCodeException, Exception> {
 public:
  ResultCodeException(const char* file, int line, string16_t message, result_t code)
      : ExceptionBase(file, line, std::move(message)), code_(code) {}
  ResultCodeException(const char* file, int line, std::string_view utf8Message, result_t code)
      : ExceptionBase(file, line, utf8Message), code_(code) {}
  ResultCodeException(const char* file, int line, const char* utf8Message, result_t code)
      : ExceptionBase(file, line, utf8Message), code_(code) {}
  ResultCodeException(const char* file, int line, const char16_t* message, result_t code)
      : ExceptionBase(file, line, message), code_(code) {}
  ResultCodeException(const char* file, int line, result_t code) : ExceptionBase(file, line), code_(code) {}

  const char* what() const noexcept override { return "ResultCodeException"; }
  string16_t GetDescription() const override;
  result_t GetResult() const noexcept { return code_; }

 private:
  result_t code_;
};

// A checked call returned a failure code.
class CheckResultFailedException : public ExceptionBase<CheckResultFailedException, ResultCodeException> {
 public:
  using ExceptionBase::ExceptionBase;
  const char* what() const noexcept override { return "CheckResultFailedException"; }
};

// A service locator could not give an interface.
class GetInterfaceException : public ExceptionBase<GetInterfaceException, ResultCodeException> {
 public:
  GetInterfaceException(iid_t iid, result_t code) : ExceptionBase("objclient", 110, code), iid_(iid) {}
  const char* what() const noexcept override { return "GetInterfaceException"; }
  string16_t GetDescription() const override;
  iid_t GetIid() const noexcept { return iid_; }

 private:
  iid_t iid_;
};

// A failed system call, with the mapped code.
class SystemException : public ExceptionBase<SystemException, ResultCodeException> {
 public:
  using ExceptionBase::ExceptionBase;
  const char* what() const noexcept override { return "SystemException"; }
};

// Raised by the settings storage library.
class InvalidResultException : public ExceptionBase<InvalidResultException, ResultCodeException> {
 public:
  using ExceptionBase::ExceptionBase;
  const char* what() const noexcept override { return "InvalidResultException"; }
};
class InvalidArgumentException : public ExceptionBase<InvalidArgumentException, ResultCodeException> {
 public:
  using ExceptionBase::ExceptionBase;
  const char* what() const noexcept override { return "InvalidArgumentException"; }
};

// A checked condition was false; carries no code.
class CheckFailedException : public ExceptionBase<CheckFailedException, Exception> {
 public:
  using ExceptionBase::ExceptionBase;
  const char* what() const noexcept override { return "CheckFailedException"; }
};

// A run-time failure without a code.
class RuntimeError : public ExceptionBase<RuntimeError, Exception> {
 public:
  using ExceptionBase::ExceptionBase;
  const char* what() const noexcept override { return "RuntimeError"; }
};

// An object did not answer a required interface.
class BadQueryInterfaceException : public ExceptionBase<BadQueryInterfaceException, Exception> {
 public:
  BadQueryInterfaceException(iid_t iid, int line) : ExceptionBase("query_interface_cast", line), iid_(iid) {}
  const char* what() const noexcept override { return "BadQueryInterfaceException"; }
  string16_t GetDescription() const override;
  iid_t GetIid() const noexcept { return iid_; }

 private:
  iid_t iid_;
};

namespace datetime {
// Date and time helpers' failure; copies come out as SystemException.
class TimeSystemError : public SystemException {
 public:
  using SystemException::SystemException;
  const char* what() const noexcept override { return "TimeSystemError"; }
};
}  // namespace datetime

namespace contract {
// Never raised by this system; recognised when exceptions become codes.
class RequireViolation : public ExceptionBase<RequireViolation, Exception> {
 public:
  using ExceptionBase::ExceptionBase;
  const char* what() const noexcept override { return "RequireViolation"; }
};
class InvariantViolation : public ExceptionBase<InvariantViolation, Exception> {
 public:
  using ExceptionBase::ExceptionBase;
  const char* what() const noexcept override { return "InvariantViolation"; }
};
class EnsureViolation : public ExceptionBase<EnsureViolation, Exception> {
 public:
  using ExceptionBase::ExceptionBase;
  const char* what() const noexcept override { return "EnsureViolation"; }
};
}  // namespace contract

namespace detail {

// The short name of a source file: its path without the folders and without
// the extension ("directory" for ".../files/src/directory.cpp"). Made while
// compiling, so the folders the library was built in never reach an
// exception, a trace line or the binary.
template <std::size_t N>
struct SourceName {
  consteval SourceName(const char (&path)[N]) {  // NOLINT: made from __FILE__
    std::size_t begin = 0;
    for (std::size_t i = 0; i + 1 < N; ++i)
      if (path[i] == '/' || path[i] == '\\') begin = i + 1;
    std::size_t end = N - 1;
    for (std::size_t i = N - 1; i > begin; --i) {
      if (path[i - 1] == '.') {
        end = i - 1;
        break;
      }
    }
    for (std::size_t i = begin; i < end; ++i) text[i - begin] = path[i];
  }
  char text[N] = {};
};

template <SourceName kName>
constexpr const char* ShortSourceName() noexcept {
  return kName.text;
}

}  // namespace detail
}  // namespace yra

// The source name that exceptions record: the short name of this file.
#define YRA_SOURCE (::yra::detail::ShortSourceName<__FILE__>())

// Raise helpers that record the source location of the raise.
#define YRA_THROW_RESULT(code, message) throw ::yra::ResultCodeException(YRA_SOURCE, __LINE__, (message), (code))

#define YRA_CHECK_RESULT(expr)                                                   \
  do {                                                                           \
    const ::yra::result_t yra_check_result_ = (expr);                            \
    if (::yra::Failed(yra_check_result_))                                        \
      throw ::yra::CheckResultFailedException(YRA_SOURCE, __LINE__, yra_check_result_); \
  } while (0)

#define YRA_CHECK_RESULT_MSG(expr, message)                                      \
  do {                                                                           \
    const ::yra::result_t yra_check_result_ = (expr);                            \
    if (::yra::Failed(yra_check_result_))                                        \
      throw ::yra::CheckResultFailedException(YRA_SOURCE, __LINE__, (message), yra_check_result_); \
  } while (0)

#define YRA_CHECK(cond)                                                          \
  do {                                                                           \
    if (!(cond)) throw ::yra::CheckFailedException(YRA_SOURCE, __LINE__);          \
  } while (0)

#define YRA_CHECK_MSG(cond, message)                                             \
  do {                                                                           \
    if (!(cond)) throw ::yra::CheckFailedException(YRA_SOURCE, __LINE__, (message)); \
  } while (0)
