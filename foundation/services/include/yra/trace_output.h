// Trace output objects of the services library and the tracer's control
// interface.
//
// Contract
// - ITraceSink (0x029286C5) takes finished lines: Write(level, text, length)
//   gets the UTF-8 text of one record without line ending; the sink adds its
//   own ending. Write is called from any thread; each sink serialises its own
//   output, so lines never interleave.
// - ITraceControl (0xFA0CE748, asked from the tracer by QueryInterface):
//   SetSink installs the sink that receives every kept record (null: none;
//   records are then not kept); SetLevel/GetLevel set and read the level
//   filter (a record is kept when its level is not above the configured level
//   and the configured level is not 0). SetSink and SetLevel are safe against
//   records written at the same time on other threads.
// - Objects created from the library by class id:
//   prefix formatter (class 0x46295B21, iid 0x3D3C6B28), system log (class
//   0xFFE4F9EC, iid 0xE7E1F030), size-limited file factory (class 0x9AEB6639,
//   iid 0xC916B7E2), plain file factory (class 0x140002B4, iid 0x50BCFEFB),
//   console on standard error (class 0x029286C5, iid 0x45D26B24).
// - The formatter puts the expansion of its format in front of each line and
//   passes it to its next sink. Tokens: %Y year, %m month, %d day, %H hour,
//   %M minute, %S second, %X time (HH:MM:SS), %p process id, %I thread id,
//   %% a percent sign; any other "%c" is copied as it is. Local time.
// - Failures are result codes: a null argument 0x80000046, a file that cannot
//   be opened the mapped system error, an unopened system log 0x8000006B.
#pragma once

#include <cstddef>
#include <cstdint>

#include <yra/object.h>
#include <yra/string.h>

namespace yra {

struct ITraceSink : IObject {
  static constexpr iid_t kIid = 0x029286C5u;
  virtual result_t Write(int32_t level, const char* text, size_t length) = 0;
  virtual result_t Flush() = 0;

 protected:
  ~ITraceSink() = default;
};

struct ITraceControl : IObject {
  static constexpr iid_t kIid = 0xFA0CE748u;
  virtual result_t SetSink(ITraceSink* sink) = 0;
  // *out receives the installed sink, AddRef'd, or null.
  virtual result_t GetSink(ITraceSink** out) = 0;
  virtual result_t SetLevel(int32_t level) = 0;
  virtual result_t GetLevel(int32_t* out) = 0;

 protected:
  ~ITraceControl() = default;
};

struct ITraceFormatter : IObject {
  static constexpr iid_t kIid = 0x3D3C6B28u;
  static constexpr clsid_t kClassId = 0x46295B21u;
  virtual result_t GetNext(ITraceSink** out) = 0;
  virtual result_t SetFormat(const char* format) = 0;
  // Copies the format (NUL-terminated) into buffer when it fits; *length
  // receives the format's length. 0x80000044 when the buffer is too small.
  virtual result_t GetFormat(char* buffer, size_t size, size_t* length) = 0;
  virtual result_t SetNext(ITraceSink* next) = 0;

 protected:
  ~ITraceFormatter() = default;
};

struct ISyslogSink : IObject {
  static constexpr iid_t kIid = 0xE7E1F030u;
  static constexpr clsid_t kClassId = 0xFFE4F9ECu;
  virtual result_t Open(const char* ident) = 0;
  virtual result_t Close() = 0;

 protected:
  ~ISyslogSink() = default;
};

// Parameters of a size-limited file: lines go to "<folder>/<baseName>.log";
// when a write would take the file past sizeLimit bytes, the file is renamed
// to "<baseName>.1.log" (older ones move up, at most maxBackups are kept,
// 0 meaning 1) and a new file is begun. sizeLimit 0 means no limit. append 1
// continues an existing file, 0 truncates it.
struct RotatingFileSinkParams {
  basic_string_t<char16_t> baseName;  // 0x00
  basic_string_t<char16_t> folder;    // 0x30
  uint32_t maxBackups;                // 0x60
  uint64_t sizeLimit;                 // 0x68
  uint32_t reserved0;                 // 0x70
  uint64_t reserved1;                 // 0x78
  uint8_t append;                     // 0x80
};
static_assert(sizeof(basic_string_t<char16_t>) == 48);
static_assert(offsetof(RotatingFileSinkParams, baseName) == 0x00);
static_assert(offsetof(RotatingFileSinkParams, folder) == 0x30);
static_assert(offsetof(RotatingFileSinkParams, maxBackups) == 0x60);
static_assert(offsetof(RotatingFileSinkParams, sizeLimit) == 0x68);
static_assert(offsetof(RotatingFileSinkParams, reserved0) == 0x70);
static_assert(offsetof(RotatingFileSinkParams, reserved1) == 0x78);
static_assert(offsetof(RotatingFileSinkParams, append) == 0x80);

struct IRotatingFileSinkFactory : IObject {
  static constexpr iid_t kIid = 0xC916B7E2u;
  static constexpr clsid_t kClassId = 0x9AEB6639u;
  virtual result_t Create(const RotatingFileSinkParams* params, ITraceSink** out) = 0;

 protected:
  ~IRotatingFileSinkFactory() = default;
};

struct IFileSinkFactory : IObject {
  static constexpr iid_t kIid = 0x50BCFEFBu;
  static constexpr clsid_t kClassId = 0x140002B4u;
  // Appends to the file at `path` (UTF-16, created when missing).
  virtual result_t Create(const char16_t* path, ITraceSink** out) = 0;

 protected:
  ~IFileSinkFactory() = default;
};

// The console sink is itself the sink: its interface starts with ITraceSink's.
struct IConsoleSink : ITraceSink {
  static constexpr iid_t kIid = 0x45D26B24u;
  static constexpr clsid_t kClassId = 0x029286C5u;

 protected:
  ~IConsoleSink() = default;
};

}  // namespace yra
