/*
 * Turns trace settings into the tracer's output: a formatter in front of a console, syslog or file
 * sink, and a level. Apply compares the wanted settings with those last applied, so an output that
 * still fits stays open across repeated calls. UpdateSink chooses and opens the output,
 * InstallFormatter hooks it into the tracer, and the level is set last. An empty sink_ after a
 * change means that there is no output, and tracing is switched off. Before a log folder is taken
 * into use, logs of ended processes can be removed from it.
 */
#include <zepsdk/trace_manager.h>

#include <cerrno>
#include <cstdint>

#include <platform/file.h>
#include <platform/process.h>
#include <yra/exception.h>
#include <yra/file_error.h>
#include <yra/find_handle.h>
#include <yra/interface_query.h>
#include <yra/path.h>
#include <yra/to_string.h>
#include <yra/trace_stream.h>

namespace zepsdk {

namespace {
constexpr const char* kSource = "trace_mgr";
constexpr const char* kHeader = "trace_mgr.h";

// Plain ASCII is copied unit by unit. The first other unit hands the whole text to ToUtf8, whose
// result replaces what was gathered; if that throws, the ASCII part before the unit is returned,
// so a trace line can still show the start of the name.
std::string Narrow(const yra::string16_t& text) {
  std::string out;
  for (char16_t u : text) {
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else {
      try {
        return qm_sdk::ToUtf8(text);
      } catch (...) {
        return out;
      }
    }
  }
  return out;
}
}  // namespace

std::string ProcessIdText(std::int64_t pid) { return std::to_string(pid); }

// The part after the last dot decides: "zep_120.log" and "zep_120.enc1" match, "zep_120.log.bak"
// does not. RemoveOldLogs deletes by this answer, so a wider match would put other files at risk.
bool IsOldLogName(std::u16string_view name) {
  if (name.substr(0, 4) != u"zep_") return false;
  const std::size_t dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos) return false;
  const std::u16string_view extension = name.substr(dot + 1);
  if (extension.find(u'\\') != std::u16string_view::npos || extension.find(u'/') != std::u16string_view::npos)
    return false;
  return extension == u"log" || extension == u"enc1";
}

// Reads the digits right after the prefix and ignores what follows: "zep_4321_a.log" gives 4321.
// No digits, or a number too large, gives 0, which RemoveOldLogs takes as a log without an owner.
std::int64_t LogNameProcessId(std::u16string_view name) {
  if (name.substr(0, 4) != u"zep_") return 0;
  std::int64_t pid = 0;
  std::size_t i = 4;
  for (; i < name.size() && name[i] >= u'0' && name[i] <= u'9'; ++i) {
    // Checked before the multiplication, so that pid * 10 + 9 still fits: the largest value let
    // through, 922337203685477579, grows to at most 9223372036854775799.
    if (pid > (INT64_MAX - 9) / 10) return 0;
    pid = pid * 10 + (name[i] - u'0');
  }
  return i == 4 ? 0 : pid;
}

TraceManager::TraceManager(yra::IServiceLocator* locator, void* servicesModule)
    : services_(locator), module_(servicesModule), prefix_("zep_"), pid_(platform::CurrentProcessId()) {}

TraceManager::~TraceManager() {
  try {
    yra::ref_ptr<yra::ITraceControl> control = Control();
    control->SetSink(nullptr);
  } catch (...) {
    // The tracer went first; nothing of ours is installed in it then.
  }
}

// The query returns a reference of its own, which adopt takes over without adding another; the
// caller's ref_ptr releases it.
yra::ref_ptr<yra::ITraceControl> TraceManager::Control() {
  yra::ITracer* tracer = services_.GetCachedTracer();
  return yra::ref_ptr<yra::ITraceControl>::adopt(
      yra::QueryInterfaceCast<yra::ITraceControl>(tracer, yra::ITraceControl::kIid, __LINE__));
}

// The caller owns the returned reference and has to adopt it. The pointer is untyped, so it must
// be cast to exactly the interface that iid names.
void* TraceManager::CreateObject(yra::clsid_t clsid, yra::iid_t iid) {
  void* object = nullptr;
  const yra::result_t r = yra::CreateObjectFromModule(module_, services_.GetServiceLocator(), iid, clsid, &object);
  if (yra::Failed(r)) throw yra::CheckResultFailedException(kHeader, 239, r);
  return object;
}

yra::string16_t TraceManager::LogFilePath(const yra::string16_t& folder) const {
  yra::string16_t path = folder;
  // The process id has to follow the prefix directly, and the prefix has to stay "zep_":
  // IsOldLogName and LogNameProcessId recognise logs by that form. Process 4321 with an empty
  // suffix gets "zep_4321.log".
  yra::filesystem::AppendPath(path, qm_sdk::ToWideFromStdString(prefix_ + ProcessIdText(pid_) + suffix_ + ".log"));
  yra::NormalizeWidePath(path);
  return path;
}

void TraceManager::Apply(const TraceSettings& next) {
  const TraceSettings current = current_;
  ApplySettings(next, current);
  // Reached only when ApplySettings did not throw. After a failure current_ keeps the earlier
  // values, so the next Apply compares with those and tries the change again.
  current_.destination = next.destination;
  current_.folder = next.folder;
  current_.level = next.level;
  current_.sizeLimit = next.sizeLimit;
  current_.cleanOld = next.cleanOld;
}

void TraceManager::ApplySettings(const TraceSettings& next, const TraceSettings& current) {
  std::string format;
  bool changed;
  if (next.destination == kTraceToNone) {
    changed = current.destination != kTraceToNone;
    // Logging switched off: the old output goes, so that nothing is written
    // to it any more (kept, it would receive every record without prefix).
    if (changed) sink_.reset();
  } else {
    changed = UpdateSink(next, current, format);
  }
  std::int32_t level = next.level;
  yra::ref_ptr<yra::ITraceControl> control = Control();
  if (changed) {
    if (sink_) {
      InstallFormatter(format);
    } else {
      const yra::result_t r = control->SetSink(nullptr);
      if (yra::Failed(r)) throw yra::CheckResultFailedException(kSource, 236, r);
      // Without a sink the wanted level is overridden, so the tracer does not go on producing
      // records that have nowhere to go.
      level = 0;
    }
  }
  std::int32_t tracerLevel = 0;
  const yra::result_t got = control->GetLevel(&tracerLevel);
  if (yra::Failed(got)) throw yra::CheckResultFailedException(kSource, 249, got);
  // The comparison is with the tracer's own level, not with the last applied one, so a level set
  // elsewhere is put back at the next Apply even when the output stays the same.
  if (changed || level != tracerLevel) {
    const yra::result_t set = control->SetLevel(level);
    if (yra::Failed(set)) throw yra::CheckResultFailedException(kSource, 256, set);
    yra::TraceRecord record(services_.GetCachedTracer(), yra::kTraceBanner);
    if (record) {
      yra::TraceStream stream(record);
      stream << "Trace level is now '" << TraceLevelName(level) << "'";
    }
  }
}

void TraceManager::InstallFormatter(const std::string& format) {
  yra::ref_ptr<yra::ITraceFormatter> formatter = yra::ref_ptr<yra::ITraceFormatter>::adopt(
      static_cast<yra::ITraceFormatter*>(CreateObject(yra::ITraceFormatter::kClassId, yra::ITraceFormatter::kIid)));
  yra::result_t r = formatter->SetFormat(format.c_str());
  if (yra::Failed(r)) throw yra::CheckResultFailedException(kSource, 291, r);
  // Records pass from the tracer through the formatter to sink_. Format and next sink are set
  // before SetSink, so the tracer is not given a half-built chain.
  r = formatter->SetNext(sink_.get());
  if (yra::Failed(r)) throw yra::CheckResultFailedException(kSource, 292, r);
  yra::ref_ptr<yra::ITraceSink> head = yra::ref_ptr<yra::ITraceSink>::adopt(
      yra::QueryInterfaceCast<yra::ITraceSink>(formatter.get(), yra::ITraceSink::kIid, __LINE__));
  const yra::result_t set = Control()->SetSink(head.get());
  if (yra::Failed(set)) throw yra::CheckResultFailedException(kSource, 236, set);
}

// Answers whether the tracer needs its output installed anew. True with an empty sink_ is a valid
// result: ApplySettings then detaches the output and sets level 0.
bool TraceManager::UpdateSink(const TraceSettings& next, const TraceSettings& current, std::string& format) {
  if (next.level == 0) return current.level != 0;
  format = kTraceFileFormat;
  if (next.destination == kTraceToConsole) {
    if (current.destination == kTraceToConsole) return false;
    OpenConsole();
    return true;
  }
  if (next.destination == kTraceToSyslog) {
    if (current.destination == kTraceToSyslog) return false;
    OpenSyslog();
    format = kTraceSyslogFormat;
    return true;
  }
  const bool sameFolder = current.destination == kTraceToFile && current.folder == next.folder;
  // The folder is not made here: a missing folder turns tracing off. Without
  // an output from the last application (the folder was missing, or the log
  // could not be opened) the same folder is taken into use again at every
  // application, so that a folder made later takes effect at the next
  // reload instead of never.
  const bool takeIntoUse = !sameFolder || !sink_;
  if (takeIntoUse) {
    // Called even when cleanOld is false, since it also tells whether the folder can be listed.
    if (!RemoveOldLogs(next.folder, next.cleanOld)) {
      sink_.reset();
      return true;
    }
  }
  // A changed size limit alone reopens the log without another cleaning: going from 10 to 20 in
  // the same folder skips RemoveOldLogs and opens a rotating file with the new limit.
  if (!takeIntoUse && current.sizeLimit == next.sizeLimit) return false;
  if (next.sizeLimit != 0)
    OpenRotatingFile(next.folder, next.sizeLimit);
  else
    OpenFile(next.folder);
  return true;
}

void TraceManager::OpenConsole() {
  auto* console = static_cast<yra::IConsoleSink*>(CreateObject(yra::IConsoleSink::kClassId, yra::IConsoleSink::kIid));
  sink_ = yra::ref_ptr<yra::ITraceSink>::adopt(console);
}

void TraceManager::OpenSyslog() {
  yra::ref_ptr<yra::ISyslogSink> syslog = yra::ref_ptr<yra::ISyslogSink>::adopt(
      static_cast<yra::ISyslogSink*>(CreateObject(yra::ISyslogSink::kClassId, yra::ISyslogSink::kIid)));
  // Opened before sink_ is assigned, so a failure here leaves the previous sink in place.
  const yra::result_t r = syslog->Open(kSyslogIdent);
  if (yra::Failed(r)) throw yra::CheckResultFailedException(kSource, 304, r);
  sink_ = yra::ref_ptr<yra::ITraceSink>::adopt(
      yra::QueryInterfaceCast<yra::ITraceSink>(syslog.get(), yra::ITraceSink::kIid, __LINE__));
}

void TraceManager::OpenFile(const yra::string16_t& folder) {
  yra::ref_ptr<yra::IFileSinkFactory> factory = yra::ref_ptr<yra::IFileSinkFactory>::adopt(
      static_cast<yra::IFileSinkFactory*>(CreateObject(yra::IFileSinkFactory::kClassId, yra::IFileSinkFactory::kIid)));
  const yra::string16_t path = LogFilePath(folder);
  yra::ITraceSink* created = nullptr;
  factory->Create(path.c_str(), &created);  // a null sink turns tracing off
  sink_ = yra::ref_ptr<yra::ITraceSink>::adopt(created);
}

void TraceManager::OpenRotatingFile(const yra::string16_t& folder, std::uint32_t sizeLimit) {
  yra::ref_ptr<yra::IRotatingFileSinkFactory> factory = yra::ref_ptr<yra::IRotatingFileSinkFactory>::adopt(
      static_cast<yra::IRotatingFileSinkFactory*>(
          CreateObject(yra::IRotatingFileSinkFactory::kClassId, yra::IRotatingFileSinkFactory::kIid)));
  yra::RotatingFileSinkParams params{};
  // The base name carries no extension, unlike the full path that LogFilePath builds for the plain
  // file.
  params.baseName = qm_sdk::ToWideFromStdString(prefix_ + ProcessIdText(pid_) + suffix_);
  params.folder = folder;
  params.maxBackups = 0;
  params.sizeLimit = SizeLimitBytes(sizeLimit);
  params.reserved0 = 0;
  params.reserved1 = 0;
  params.append = 1;
  yra::ITraceSink* created = nullptr;
  factory->Create(&params, &created);
  sink_ = yra::ref_ptr<yra::ITraceSink>::adopt(created);
}

// False means only that the folder could not be opened. A file that cannot be removed is traced
// and passed over, and the answer stays true, so one stuck log does not turn tracing off.
bool TraceManager::RemoveOldLogs(const yra::string16_t& folder, bool cleanOld) {
  yra::filesystem::FindHandle listing;
  if (yra::Failed(listing.Open(folder))) return false;
  if (!cleanOld) {
    listing.Close();
    return true;
  }
  for (;;) {
    const yra::string16_t name = listing.GetFileName();
    const std::u16string_view view(name.data(), name.size());
    if (IsOldLogName(view)) {
      const std::int64_t owner = LogNameProcessId(view);
      // Linux lets a file be removed while it is open: never take the log
      // of this process or of another process that still writes it.
      const bool live = owner != 0 && (owner == pid_ || platform::IsProcessAlive(owner));
      if (!live) {
        yra::string16_t path = folder;
        yra::filesystem::AppendPath(path, name);
        yra::NormalizeWidePath(path);
        std::string utf8;
        const platform::Error e = yra::filesystem::PathToUtf8(path, utf8) == 0 ? platform::RemoveFile(utf8) : EINVAL;
        if (e != 0) {
          const yra::result_t code = yra::ResultFromFileError(e);
          // Built for its description and not thrown, so the loop goes on to the next file.
          const yra::CheckResultFailedException failure(kSource, __LINE__, code);
          yra::TraceRecord record(services_.GetCachedTracer(), yra::kTraceError);
          if (record) {
            std::string description;
            try {
              description = qm_sdk::ToUtf8(failure.GetFullDescription());
            } catch (...) {
            }
            yra::TraceStream stream(record);
            stream << "Failed to remove old log file " << Narrow(name) << ": " << description;
          }
        }
      }
    }
    if (listing.FindNext() != 0) break;
  }
  return true;
}

}  // namespace zepsdk
