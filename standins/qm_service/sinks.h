// Trace output objects: the prefix formatter, the console on standard error,
// the plain and the size-limited file, the system log, and the factories of
// the two file kinds.
//
// Contract
// - Records come from every thread that traces, and no record waits for
//   another: the formatter builds each line on the calling thread (its
//   prefix from a cached process id, the thread's own id and a per-thread
//   local time) and hands it on without a lock; the console and the files
//   write each line with its line feed in one write call (to an appending
//   descriptor for the files), which the system keeps whole and apart from
//   the lines of other threads. Nothing is held in a buffer: a line is in
//   the file (the system's cache) when Write returns, so a crash of the
//   process loses none.
// - A size-limited file renames itself to "<base>.1.log" (older backups move
//   up to max_backups) when the next line would take it past the limit. One
//   thread renames; lines written meanwhile go whole to the old file or to
//   the new one, so a file may pass its limit by the lines in flight while
//   it was renamed (at most one per writing thread). A renaming that cannot
//   be finished (the name of the first backup taken, no descriptor free for
//   the new file) loses no line: lines go on to the file in use (the current
//   one, or the one just renamed), past the limit, and each later line that
//   finds the file full tries the step that failed again, so the log comes
//   back to its limit once the cause has gone.
// - SetFormat and SetNext of the formatter may run while lines are written;
//   they return once no line uses what they replaced, or after
//   kReaderWaitBound while a line blocks in its write; what that line uses
//   is then kept for the life of the process (reader_gate.h).
// - The system log keeps its lock (the system's log connection is one per
//   process).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <platform/trace_output.h>
#include <yra/trace_output.h>

#include "reader_gate.h"
#include "ref_object.h"

namespace qm_service {

class PrefixFormatter final
    : public RefObject<PrefixFormatter, yra::ITraceFormatter, yra::ITraceSink> {
 public:
  yra::result_t GetNext(yra::ITraceSink** out) override;
  yra::result_t SetFormat(const char* format) override;
  yra::result_t GetFormat(char* buffer, size_t size, size_t* length) override;
  yra::result_t SetNext(yra::ITraceSink* next) override;
  yra::result_t Write(int32_t level, const char* text, size_t length) override;
  yra::result_t Flush() override;
  void* Lookup(uint32_t iid);

  // Expands `format` for the calling thread at the current time, appending
  // to `out`.
  static void Expand(const std::string& format, std::string& out);

 private:
  ~PrefixFormatter() override;
  // Serialises the setters and getters.
  std::mutex mutex_;
  // Read by every line under a pass of readers_; replaced by the setters.
  std::atomic<const std::string*> format_{nullptr};
  std::atomic<yra::ITraceSink*> next_{nullptr};  // one reference
  ReaderGate readers_;
};

class ConsoleSink final : public RefObject<ConsoleSink, yra::IConsoleSink> {
 public:
  yra::result_t Write(int32_t level, const char* text, size_t length) override;
  yra::result_t Flush() override;
  void* Lookup(uint32_t iid);

 private:
  ~ConsoleSink() override = default;
};

class SyslogSink final : public RefObject<SyslogSink, yra::ISyslogSink, yra::ITraceSink> {
 public:
  yra::result_t Open(const char* ident) override;
  yra::result_t Close() override;
  yra::result_t Write(int32_t level, const char* text, size_t length) override;
  yra::result_t Flush() override;
  void* Lookup(uint32_t iid);

 private:
  ~SyslogSink() override;
  std::mutex mutex_;
  bool open_ = false;
};

// Plain or size-limited file. With a limit of 0 it never rotates.
class FileSink final : public RefObject<FileSink, yra::ITraceSink> {
 public:
  // Opens the file; returns the failure code or 0.
  static yra::result_t Open(const std::string& folder, const std::string& base_name,
                            const std::string& path, uint64_t size_limit,
                            uint32_t max_backups, bool append, yra::ITraceSink** out);
  yra::result_t Write(int32_t level, const char* text, size_t length) override;
  yra::result_t Flush() override;
  void* Lookup(uint32_t iid);

 private:
  FileSink() = default;
  ~FileSink() override = default;
  // Makes room for a line of `line` bytes: true when it fits the file.
  bool Reserve(uint64_t line);
  // Renames the files when a line of `line` bytes still does not fit:
  // true when there may be room now, false when the renaming could not be
  // finished (the current file stays in use and the next line tries again).
  bool RotateIfFull(uint64_t line);
  std::string BackupName(uint32_t n) const;

  platform::AppendFile file_;
  std::string path_;
  std::string folder_;
  std::string base_name_;
  // Bytes in the current file as counted by the writers (size limit only).
  std::atomic<uint64_t> size_{0};
  uint64_t size_limit_ = 0;
  uint32_t max_backups_ = 1;
  // Taken only to rename the files; guards the two steps below.
  std::mutex rotate_mutex_;
  // The steps of a renaming that a failed later step leaves done, so that
  // the next try goes on from there and moves no backup twice: the backups
  // have made way for the current file; the current file is the first
  // backup and a new one is still to be opened.
  bool backups_moved_ = false;
  bool renamed_away_ = false;
};

class FileSinkFactory final : public RefObject<FileSinkFactory, yra::IFileSinkFactory> {
 public:
  yra::result_t Create(const char16_t* path, yra::ITraceSink** out) override;
  void* Lookup(uint32_t iid);

 private:
  ~FileSinkFactory() override = default;
};

class RotatingFileSinkFactory final
    : public RefObject<RotatingFileSinkFactory, yra::IRotatingFileSinkFactory> {
 public:
  yra::result_t Create(const yra::RotatingFileSinkParams* params, yra::ITraceSink** out) override;
  void* Lookup(uint32_t iid);

 private:
  ~RotatingFileSinkFactory() override = default;
};

}  // namespace qm_service
