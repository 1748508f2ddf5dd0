// The yra::Exception family: copies, descriptions.
#include <yra/exception.h>

#include <string>

#include <yra/text.h>

namespace yra {

// Holds a source position, a UTF-16 message and an owned clone of another exception, and turns
// them into readable text. UTF-8 input is converted on entry, so the parts are joined as UTF-16.
// GetFullDescription frames what GetDescription returns with the type's name and position.
Exception::Exception(const char* file, int line) : file_(file), line_(line) {}

Exception::Exception(const char* file, int line, string16_t message)
    : file_(file), line_(line), message_(std::move(message)) {}

Exception::Exception(const char* file, int line, std::string_view utf8Message)
    : file_(file), line_(line), message_(text::Utf8ToWideLenient(utf8Message)) {}

Exception& Exception::AppendText(std::string_view utf8) {
  message_.append(text::Utf8ToWideLenient(utf8));
  return *this;
}

Exception::Exception(const Exception& other)
    : std::exception(other),
      file_(other.file_),
      line_(other.line_),
      reserved_(other.reserved_),
      message_(other.message_),
      nested_(other.nested_ ? other.nested_->Clone() : nullptr) {}

Exception& Exception::operator=(const Exception& other) {
  if (this == &other) return *this;
  // Cloning and copying the message can throw, so both come before the other members change. The
  // clone waits in a local, and a failed copy deletes it and leaves the old nested exception in
  // place.
  Exception* nested = other.nested_ ? other.nested_->Clone() : nullptr;
  try {
    message_ = other.message_;
  } catch (...) {
    delete nested;
    throw;
  }
  std::exception::operator=(other);
  file_ = other.file_;
  line_ = other.line_;
  reserved_ = other.reserved_;
  delete nested_;
  nested_ = nested;
  return *this;
}

Exception::~Exception() { delete nested_; }

const char* Exception::what() const noexcept { return std::exception::what(); }

string16_t Exception::GetDescription() const { return message_; }

void Exception::SetNested(const Exception& nested) {
  // Cloning before the delete keeps the old nested exception if Clone throws, and lets the
  // argument be that very exception.
  Exception* copy = nested.Clone();
  delete nested_;
  nested_ = copy;
}

string16_t Exception::GetFullDescription() const {
  const char* name = what();
  string16_t out = text::Utf8ToWideLenient(name != nullptr ? std::string_view(name) : std::string_view());
  out.append(u" - ");
  out.append(GetDescription());
  out.append(u". At ");
  out.append(text::Utf8ToWideLenient(file_ != nullptr ? std::string_view(file_) : std::string_view()));
  out.append(u"(");
  const std::string line = std::to_string(line_);
  for (char c : line) out.push_back(static_cast<char16_t>(c));
  out.append(u") ");
  return out;
}

string16_t ResultCodeException::GetDescription() const {
  string16_t out = Message();
  // The separator belongs to the message: without one, the text starts directly with the code.
  if (!out.empty()) out.append(u": ");
  text::AppendResultCode(out, code_);
  out.append(u" (");
  out.append(ResultCodeText(code_));
  out.append(u")");
  return out;
}

string16_t GetInterfaceException::GetDescription() const {
  string16_t out = ResultCodeException::GetDescription();
  out.append(u": ");
  text::AppendInterfaceId(out, iid_);
  return out;
}

string16_t BadQueryInterfaceException::GetDescription() const {
  string16_t out = Message();
  if (!out.empty()) out.append(u": ");
  text::AppendInterfaceId(out, iid_);
  return out;
}

}  // namespace yra
