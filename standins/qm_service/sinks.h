// Trace output objects: the prefix formatter, the console on standard error,
// the plain and the size-limited file, the system log, and the factories of
// the two file kinds. Each sink serialises its own writes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include <yra/trace_output.h>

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

  // Expands `format` for the calling thread at the current time.
  static std::string Expand(const std::string& format);

 private:
  ~PrefixFormatter() override;
  std::mutex mutex_;
  std::string format_;
  yra::ITraceSink* next_ = nullptr;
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
  ~FileSink() override;
  yra::result_t Rotate();
  std::string BackupName(uint32_t n) const;

  std::mutex mutex_;
  std::FILE* file_ = nullptr;
  std::string path_;
  std::string folder_;
  std::string base_name_;
  uint64_t size_ = 0;
  uint64_t size_limit_ = 0;
  uint32_t max_backups_ = 1;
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
