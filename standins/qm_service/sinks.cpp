#include "sinks.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <platform/file.h>
#include <platform/trace_output.h>

#include "text.h"

namespace qm_service {
namespace {

void AppendNumber(std::string& out, uint64_t v, int min_digits) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < min_digits; ++i) out.push_back('0');
  while (n > 0) out.push_back(digits[--n]);
}

yra::result_t ResultFromOpenErrno(int e) {
  switch (e) {
    case ENOENT: return yra::MakeResult(0x80010103u);  // path not found
    case ENOTDIR: return yra::MakeResult(0x80010103u);
    case EACCES: case EPERM: case EROFS: return yra::MakeResult(0x80000045u);
    case ENOSPC: return yra::MakeResult(0x80000062u);
    case ENAMETOOLONG: return yra::MakeResult(0x80010109u);
    default: return yra::MakeResult(0x80010100u);
  }
}

bool WriteAll(std::FILE* f, const char* text, size_t length) {
  if (length != 0 && std::fwrite(text, 1, length, f) != length) return false;
  return std::fputc('\n', f) != EOF;
}

}  // namespace

// ---- prefix formatter ------------------------------------------------------

PrefixFormatter::~PrefixFormatter() {
  if (next_ != nullptr) next_->Release();
}

void* PrefixFormatter::Lookup(uint32_t iid) {
  switch (iid) {
    case 0:
    case yra::ITraceFormatter::kIid:
      return static_cast<yra::ITraceFormatter*>(this);
    case yra::ITraceSink::kIid:
      return static_cast<yra::ITraceSink*>(this);
    default:
      return nullptr;
  }
}

yra::result_t PrefixFormatter::GetNext(yra::ITraceSink** out) {
  if (out == nullptr) return kInvalidArgument;
  std::lock_guard<std::mutex> lock(mutex_);
  *out = next_;
  if (next_ != nullptr) next_->AddRef();
  return kOk;
}

yra::result_t PrefixFormatter::SetFormat(const char* format) {
  if (format == nullptr) return kInvalidArgument;
  std::string copy(format);
  std::lock_guard<std::mutex> lock(mutex_);
  format_.swap(copy);
  return kOk;
}

yra::result_t PrefixFormatter::GetFormat(char* buffer, size_t size, size_t* length) {
  if (length == nullptr) return kInvalidArgument;
  std::lock_guard<std::mutex> lock(mutex_);
  *length = format_.size();
  if (buffer == nullptr || size <= format_.size()) return kBufferTooSmall;
  std::memcpy(buffer, format_.c_str(), format_.size() + 1);
  return kOk;
}

yra::result_t PrefixFormatter::SetNext(yra::ITraceSink* next) {
  if (next != nullptr) next->AddRef();
  yra::ITraceSink* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = next_;
    next_ = next;
  }
  if (old != nullptr) old->Release();
  return kOk;
}

std::string PrefixFormatter::Expand(const std::string& format) {
  std::string out;
  platform::TraceLocalTime t{};
  bool have_time = false;
  auto time = [&]() -> const platform::TraceLocalTime& {
    if (!have_time) {
      if (!platform::CurrentLocalTime(&t)) t = {};
      have_time = true;
    }
    return t;
  };
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char token = format[++i];
    switch (token) {
      case 'Y': AppendNumber(out, static_cast<uint64_t>(time().year), 4); break;
      case 'm': AppendNumber(out, static_cast<uint64_t>(time().month), 2); break;
      case 'd': AppendNumber(out, static_cast<uint64_t>(time().day), 2); break;
      case 'H': AppendNumber(out, static_cast<uint64_t>(time().hour), 2); break;
      case 'M': AppendNumber(out, static_cast<uint64_t>(time().minute), 2); break;
      case 'S': AppendNumber(out, static_cast<uint64_t>(time().second), 2); break;
      case 'X':
        AppendNumber(out, static_cast<uint64_t>(time().hour), 2);
        out.push_back(':');
        AppendNumber(out, static_cast<uint64_t>(time().minute), 2);
        out.push_back(':');
        AppendNumber(out, static_cast<uint64_t>(time().second), 2);
        break;
      case 'p': AppendNumber(out, static_cast<uint64_t>(platform::CurrentProcessId()), 1); break;
      case 'I': AppendNumber(out, platform::TraceThreadId(), 1); break;
      case '%': out.push_back('%'); break;
      default:
        out.push_back('%');
        out.push_back(token);
        break;
    }
  }
  return out;
}

yra::result_t PrefixFormatter::Write(int32_t level, const char* text, size_t length) {
  if (text == nullptr && length != 0) return kInvalidArgument;
  std::string format;
  yra::ITraceSink* next = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    format = format_;
    next = next_;
    if (next != nullptr) next->AddRef();
  }
  if (next == nullptr) return kOk;
  yra::result_t rc;
  try {
    std::string line = Expand(format);
    line.append(text, length);
    rc = next->Write(level, line.data(), line.size());
  } catch (...) {
    rc = kOutOfMemory;
  }
  next->Release();
  return rc;
}

yra::result_t PrefixFormatter::Flush() {
  yra::ITraceSink* next = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    next = next_;
    if (next != nullptr) next->AddRef();
  }
  if (next == nullptr) return kOk;
  yra::result_t rc = next->Flush();
  next->Release();
  return rc;
}

// ---- console ---------------------------------------------------------------

namespace {
std::mutex& ConsoleMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

void* ConsoleSink::Lookup(uint32_t iid) {
  switch (iid) {
    case 0:
    case yra::IConsoleSink::kIid:
      return static_cast<yra::IConsoleSink*>(this);
    case yra::ITraceSink::kIid:
      return static_cast<yra::ITraceSink*>(this);
    default:
      return nullptr;
  }
}

yra::result_t ConsoleSink::Write(int32_t, const char* text, size_t length) {
  if (text == nullptr && length != 0) return kInvalidArgument;
  // Standard error only: a program's standard output may be its protocol.
  std::lock_guard<std::mutex> lock(ConsoleMutex());
  bool ok = WriteAll(stderr, text, length);
  std::fflush(stderr);
  return ok ? kOk : ResultFromOpenErrno(errno);
}

yra::result_t ConsoleSink::Flush() {
  std::lock_guard<std::mutex> lock(ConsoleMutex());
  std::fflush(stderr);
  return kOk;
}

// ---- system log --------------------------------------------------------------

SyslogSink::~SyslogSink() {
  if (open_) platform::SyslogClose();
}

void* SyslogSink::Lookup(uint32_t iid) {
  switch (iid) {
    case 0:
    case yra::ISyslogSink::kIid:
      return static_cast<yra::ISyslogSink*>(this);
    case yra::ITraceSink::kIid:
      return static_cast<yra::ITraceSink*>(this);
    default:
      return nullptr;
  }
}

yra::result_t SyslogSink::Open(const char* ident) {
  if (ident == nullptr) return kInvalidArgument;
  std::lock_guard<std::mutex> lock(mutex_);
  platform::SyslogOpen(ident);
  open_ = true;
  return kOk;
}

yra::result_t SyslogSink::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_) return kNotInitialized;
  platform::SyslogClose();
  open_ = false;
  return kOk;
}

yra::result_t SyslogSink::Write(int32_t level, const char* text, size_t length) {
  if (text == nullptr && length != 0) return kInvalidArgument;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_) return kNotInitialized;
  platform::SyslogPriority p = level <= 300   ? platform::SyslogPriority::kError
                               : level <= 500 ? platform::SyslogPriority::kWarning
                               : level <= 700 ? platform::SyslogPriority::kInfo
                                              : platform::SyslogPriority::kDebug;
  platform::SyslogWrite(p, text, length);
  return kOk;
}

yra::result_t SyslogSink::Flush() { return kOk; }

// ---- files -------------------------------------------------------------------

FileSink::~FileSink() {
  if (file_ != nullptr) std::fclose(file_);
}

void* FileSink::Lookup(uint32_t iid) {
  switch (iid) {
    case 0:
    case yra::ITraceSink::kIid:
      return static_cast<yra::ITraceSink*>(this);
    default:
      return nullptr;
  }
}

yra::result_t FileSink::Open(const std::string& folder, const std::string& base_name,
                             const std::string& path, uint64_t size_limit, uint32_t max_backups,
                             bool append, yra::ITraceSink** out) {
  if (out == nullptr) return kInvalidArgument;
  *out = nullptr;
  // "e": the descriptor is closed on exec.
  std::FILE* f = std::fopen(path.c_str(), append ? "abe" : "wbe");
  if (f == nullptr) return ResultFromOpenErrno(errno);
  auto* sink = new (std::nothrow) FileSink();
  if (sink == nullptr) {
    std::fclose(f);
    return kOutOfMemory;
  }
  sink->file_ = f;
  sink->path_ = path;
  sink->folder_ = folder;
  sink->base_name_ = base_name;
  sink->size_limit_ = size_limit;
  sink->max_backups_ = max_backups == 0 ? 1 : max_backups;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    long pos = std::ftell(f);
    sink->size_ = pos > 0 ? static_cast<uint64_t>(pos) : 0;
  }
  *out = static_cast<yra::ITraceSink*>(sink);
  return kOk;
}

std::string FileSink::BackupName(uint32_t n) const {
  std::string name = folder_;
  if (!name.empty() && name.back() != '/') name.push_back('/');
  name += base_name_;
  name.push_back('.');
  AppendNumber(name, n, 1);
  name += ".log";
  return name;
}

yra::result_t FileSink::Rotate() {
  std::fclose(file_);
  file_ = nullptr;
  std::remove(BackupName(max_backups_).c_str());
  for (uint32_t n = max_backups_; n > 1; --n)
    std::rename(BackupName(n - 1).c_str(), BackupName(n).c_str());
  std::rename(path_.c_str(), BackupName(1).c_str());
  file_ = std::fopen(path_.c_str(), "wbe");
  size_ = 0;
  return file_ != nullptr ? kOk : ResultFromOpenErrno(errno);
}

yra::result_t FileSink::Write(int32_t, const char* text, size_t length) {
  if (text == nullptr && length != 0) return kInvalidArgument;
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t line = static_cast<uint64_t>(length) + 1;
  if (size_limit_ != 0 && size_ != 0 && size_ + line > size_limit_) {
    yra::result_t rc = Rotate();
    if (rc < 0) return rc;
  }
  if (file_ == nullptr) return kInvalidState;
  if (!WriteAll(file_, text, length)) return ResultFromOpenErrno(errno);
  std::fflush(file_);
  size_ += line;
  return kOk;
}

yra::result_t FileSink::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ != nullptr) std::fflush(file_);
  return kOk;
}

void* FileSinkFactory::Lookup(uint32_t iid) {
  return iid == 0 || iid == yra::IFileSinkFactory::kIid ? static_cast<yra::IFileSinkFactory*>(this)
                                                        : nullptr;
}

yra::result_t FileSinkFactory::Create(const char16_t* path, yra::ITraceSink** out) {
  if (path == nullptr || out == nullptr) return kInvalidArgument;
  *out = nullptr;
  std::string narrow;
  yra::result_t rc = Utf8FromUtf16(path, &narrow);
  if (rc < 0) return rc;
  if (narrow.empty()) return kInvalidArgument;
  return FileSink::Open(std::string(), std::string(), narrow, 0, 1, true, out);
}

void* RotatingFileSinkFactory::Lookup(uint32_t iid) {
  return iid == 0 || iid == yra::IRotatingFileSinkFactory::kIid
             ? static_cast<yra::IRotatingFileSinkFactory*>(this)
             : nullptr;
}

yra::result_t RotatingFileSinkFactory::Create(const yra::RotatingFileSinkParams* params,
                                              yra::ITraceSink** out) {
  if (params == nullptr || out == nullptr) return kInvalidArgument;
  *out = nullptr;
  std::string base;
  std::string folder;
  yra::result_t rc = Utf8FromUtf16(params->baseName, &base);
  if (rc >= 0) rc = Utf8FromUtf16(params->folder, &folder);
  if (rc < 0) return rc;
  // The base name is a bare file name: it may not lead out of the folder.
  if (base.empty() || base == "." || base == ".." || base.find('/') != std::string::npos ||
      base.find('\\') != std::string::npos)
    return kInvalidArgument;
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += base;
  path += ".log";
  return FileSink::Open(folder, base, path, params->sizeLimit, params->maxBackups,
                        params->append != 0, out);
}

}  // namespace qm_service
