/*
 * Carries trace lines to their destination: a formatter puts a prefix before the text and passes
 * it to the next sink, and the end sinks write to standard error, the system log or a file.
 * Formatter lines do not take the formatter's mutex; they hold a pass of readers_ while using its
 * two atomic pointers, and the setters swap a pointer first, then wait for such lines before
 * giving up the old value. File sinks with a size limit reserve room in an atomic counter before
 * writing and rotate under a mutex when a line does not fit.
 */
#include "sinks.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <platform/console.h>
#include <platform/trace_output.h>

#include "text.h"

namespace qm_service {
namespace {

// Digits come out lowest first, so they are collected in a buffer and copied backwards after the
// zero padding. 7 with two digits gives "07", while 305 with two digits stays "305". A 64-bit
// value has at most 20 digits, which fits the buffer.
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

// Takes a non-zero errno: zero would fall to the default and come back as an error code, so
// callers test for success first. Write errors of the console and file sinks are mapped here too,
// not just failures to open.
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

// The calling thread's line, reused from line to line; a line made while
// another is being made on the same thread (a formatter behind a formatter)
// gets its own.
class LineBuffer {
 public:
  // Both initializers read t_busy before the body sets it, so text_ and shared_ agree on which
  // buffer was taken. A nested line must not use t_line: the text it was given may lie in that
  // very string, and clear() would destroy it.
  LineBuffer() : text_(t_busy ? own_ : t_line), shared_(!t_busy) {
    t_busy = true;
    text_.clear();
  }
  ~LineBuffer() {
    // A nested line leaves the flag alone, since the outer line is still using t_line.
    if (!shared_) return;
    t_busy = false;
    // One very long line does not keep its room on the thread for good.
    if (t_line.capacity() > kKeptCapacity) std::string().swap(t_line);
  }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  std::string& text() { return text_; }

 private:
  static constexpr size_t kKeptCapacity = 64 * 1024;
  static thread_local std::string t_line;
  static thread_local bool t_busy;
  std::string own_;
  std::string& text_;
  bool shared_;
};
thread_local std::string LineBuffer::t_line;
thread_local bool LineBuffer::t_busy = false;

}  // namespace

// ---- prefix formatter ------------------------------------------------------

PrefixFormatter::~PrefixFormatter() {
  if (yra::ITraceSink* next = next_.load(); next != nullptr) next->Release();
  delete format_.load();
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
  // The lock keeps SetNext from swapping the sink out and releasing it between the load and the
  // AddRef.
  std::lock_guard<std::mutex> lock(mutex_);
  *out = next_.load();
  if (*out != nullptr) (*out)->AddRef();
  return kOk;
}

yra::result_t PrefixFormatter::SetFormat(const char* format) {
  if (format == nullptr) return kInvalidArgument;
  const std::string* copy = new (std::nothrow) std::string(format);
  if (copy == nullptr) return kOutOfMemory;
  const std::string* old = nullptr;
  bool unused = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap has to come before the wait: lines that start later load the new format, so just
    // those already under way can still hold the old one. Waiting under mutex_ also keeps
    // GetFormat and other setters out until the wait ends.
    old = format_.exchange(copy, std::memory_order_seq_cst);
    unused = readers_.WaitForReaders(kReaderWaitBound);
  }
  if (unused)
    delete old;
  else
    KeepForGood(old);  // a line that blocks still reads it
  return kOk;
}

yra::result_t PrefixFormatter::GetFormat(char* buffer, size_t size, size_t* length) {
  if (length == nullptr) return kInvalidArgument;
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string* format = format_.load();
  const std::string empty;
  const std::string& text = format != nullptr ? *format : empty;
  *length = text.size();
  // The terminator needs one byte more than the length. For the format "%X " the length is 3, so a
  // size of 3 is refused and 4 is enough. A null buffer gets the same code, with *length already
  // set, which lets a caller ask for the length first.
  if (buffer == nullptr || size <= text.size()) return kBufferTooSmall;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return kOk;
}

yra::result_t PrefixFormatter::SetNext(yra::ITraceSink* next) {
  // Counted before the swap, because a line on another thread may call the new sink as soon as it
  // is visible. It also keeps the sink alive when it is set again in its own place.
  if (next != nullptr) next->AddRef();
  yra::ITraceSink* old = nullptr;
  bool unused = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = next_.exchange(next, std::memory_order_seq_cst);
    unused = readers_.WaitForReaders(kReaderWaitBound);
  }
  if (old != nullptr) {
    if (unused)
      old->Release();
    else
      KeepForGood(old);  // a line that blocks still writes to it
  }
  return kOk;
}

// Reads the clock at the first time token and at most once per call, so the fields of one prefix
// belong to the same moment. If the clock cannot be read, the fields are zero and %Y gives "0000".
// At 9:05:07, "%H:%M:%S " becomes "09:05:07 ". A percent sign at the end and an unknown token such
// as %q are copied as they stand.
void PrefixFormatter::Expand(const std::string& format, std::string& out) {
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
      case 'p': AppendNumber(out, static_cast<uint64_t>(platform::TraceProcessId()), 1); break;
      case 'I': AppendNumber(out, platform::TraceThreadId(), 1); break;
      case '%': out.push_back('%'); break;
      default:
        out.push_back('%');
        out.push_back(token);
        break;
    }
  }
}

yra::result_t PrefixFormatter::Write(int32_t level, const char* text, size_t length) {
  if (text == nullptr && length != 0) return kInvalidArgument;
  // The pass keeps the format and the next sink from being given up while
  // this line uses them.
  ReaderGate::Pass pass(readers_);
  yra::ITraceSink* next = next_.load(std::memory_order_seq_cst);
  // Without a next sink the line is dropped and still counts as success.
  if (next == nullptr) return kOk;
  const std::string* format = format_.load(std::memory_order_seq_cst);
  try {
    LineBuffer line;
    if (format != nullptr) Expand(*format, line.text());
    line.text().append(text, length);
    // The next sink gets a pointer into this line's buffer, valid just until the call returns.
    // Exceptions leaving that sink are also caught below and reported as kOutOfMemory.
    return next->Write(level, line.text().data(), line.text().size());
  } catch (...) {
    return kOutOfMemory;
  }
}

yra::result_t PrefixFormatter::Flush() {
  ReaderGate::Pass pass(readers_);
  yra::ITraceSink* next = next_.load(std::memory_order_seq_cst);
  return next != nullptr ? next->Flush() : kOk;
}

// ---- console ---------------------------------------------------------------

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
  const int error = platform::WriteLine(platform::kStandardError, text, length);
  return error == 0 ? kOk : ResultFromOpenErrno(error);
}

yra::result_t ConsoleSink::Flush() { return kOk; }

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
  // Held through the write so that Close on another thread cannot end the log between the check
  // and the write.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_) return kNotInitialized;
  // The bounds are inclusive: 300 is an error, 301 to 500 a warning, 501 to 700 information, and
  // 701 upwards debug output.
  platform::SyslogPriority p = level <= 300   ? platform::SyslogPriority::kError
                               : level <= 500 ? platform::SyslogPriority::kWarning
                               : level <= 700 ? platform::SyslogPriority::kInfo
                                              : platform::SyslogPriority::kDebug;
  platform::SyslogWrite(p, text, length);
  return kOk;
}

yra::result_t SyslogSink::Flush() { return kOk; }

// ---- files -------------------------------------------------------------------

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
  auto* sink = new (std::nothrow) FileSink();
  if (sink == nullptr) return kOutOfMemory;
  if (const platform::Error error = sink->file_.Open(path, !append); error != 0) {
    sink->Release();
    return ResultFromOpenErrno(error);
  }
  sink->path_ = path;
  sink->folder_ = folder;
  sink->base_name_ = base_name;
  sink->size_limit_ = size_limit;
  // Rotation renames the current file to backup 1 in any case, so a count of zero is raised to
  // one.
  sink->max_backups_ = max_backups == 0 ? 1 : max_backups;
  // Starts from the size of the opened file, so that what an appended file already holds counts
  // towards the limit.
  sink->size_.store(sink->file_.Size(), std::memory_order_relaxed);
  *out = static_cast<yra::ITraceSink*>(sink);
  return kOk;
}

// Folder "logs", base name "app" and number 2 give "logs/app.2.log"; an empty folder leaves a
// relative name.
std::string FileSink::BackupName(uint32_t n) const {
  std::string name = folder_;
  if (!name.empty() && name.back() != '/') name.push_back('/');
  name += base_name_;
  name.push_back('.');
  AppendNumber(name, n, 1);
  name += ".log";
  return name;
}

// Claims room before the line is written, without a lock. With a limit of 100 and 90 bytes in use,
// a line of 10 fits and one of 11 does not. An empty file takes a line of whatever length, or one
// longer than the limit would ask for rotation without end. When another writer changes the
// counter first, the exchange reloads size and the limit is tested again.
bool FileSink::Reserve(uint64_t line) {
  uint64_t size = size_.load(std::memory_order_relaxed);
  do {
    if (size != 0 && size + line > size_limit_) return false;
  } while (!size_.compare_exchange_weak(size, size + line, std::memory_order_relaxed));
  return true;
}

// Returns true when the caller should try Reserve again, and false when the line must go to the
// file in use. It reserves nothing itself. The two flags remember how far an unfinished rotation
// got, so the next attempt resumes there: shifting the backups again on each failed rename would
// push out one more old file every time.
bool FileSink::RotateIfFull(uint64_t line) {
  std::lock_guard<std::mutex> lock(rotate_mutex_);
  // Another writer may have made room while this one waited.
  const uint64_t size = size_.load(std::memory_order_relaxed);
  if (size == 0 || size + line <= size_limit_) return true;
  if (!renamed_away_) {
    if (!backups_moved_) {
      // The oldest backup goes first, then the rest move up from the highest number down, so that
      // a rename does not overwrite a backup not yet moved. With three backups: 3 is removed, 2
      // becomes 3, 1 becomes 2, and name 1 is free for the current file.
      std::remove(BackupName(max_backups_).c_str());
      for (uint32_t n = max_backups_; n > 1; --n)
        std::rename(BackupName(n - 1).c_str(), BackupName(n).c_str());
      backups_moved_ = true;
    }
    // A current file that is still in place (the name of the first backup
    // is taken by something it cannot replace) stays in use; one that has
    // gone from its name is left to the new file.
    if (std::rename(path_.c_str(), BackupName(1).c_str()) != 0 && errno != ENOENT) return false;
    backups_moved_ = false;
    renamed_away_ = true;
  }
  // Until a new file opens (no descriptor free, say), lines go on to the
  // file just renamed.
  if (file_.Replace(path_, true) != 0) return false;
  renamed_away_ = false;
  // Reset once the new file is in place. Until then, lines that do not fit keep failing in
  // Reserve, wait for rotate_mutex_ and find the room at the check above.
  size_.store(0, std::memory_order_relaxed);
  return true;
}

yra::result_t FileSink::Write(int32_t, const char* text, size_t length) {
  if (text == nullptr && length != 0) return kInvalidArgument;
  // The extra byte counts the line end.
  const uint64_t line = static_cast<uint64_t>(length) + 1;
  if (size_limit_ != 0) {
    // Room made by a rotation is not kept for this line: other writers may take it first, so
    // Reserve is tried again until it succeeds or rotation gives up.
    while (!Reserve(line)) {
      if (!RotateIfFull(line)) {
        // Not renamed this time: the line goes to the file in use, past
        // its limit, and the next line tries again.
        size_.fetch_add(line, std::memory_order_relaxed);
        break;
      }
    }
  }
  const platform::Error error = file_.AppendLine(text, length);
  return error == 0 ? kOk : ResultFromOpenErrno(error);
}

// Every line is with the system when Write returns.
yra::result_t FileSink::Flush() { return kOk; }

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
  // A limit of zero turns off counting and rotation in Write, so the folder and base name, needed
  // just for backup names, stay empty.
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
  // Folder "logs" and base name "app" give "logs/app.log", with or without a slash at the folder's
  // end. BackupName joins the same parts, which puts the backups beside the current file.
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += base;
  path += ".log";
  return FileSink::Open(folder, base, path, params->sizeLimit, params->maxBackups,
                        params->append != 0, out);
}

}  // namespace qm_service
