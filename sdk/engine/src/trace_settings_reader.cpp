/*
 * Reads the logging configuration from XML into a settings object that the trace manager can
 * apply. LoadFile opens the document, ReadChecked adds the file's path to errors, and Read takes
 * the values node by node, with helpers that add the node's place to a failure. Relative log
 * folders are resolved against the program folder. ReadStartupTraceSettings loads once and then
 * dumps the values to the tracer.
 */
#include <zepsdk/trace_settings_reader.h>

#include <yra/exception.h>
#include <yra/path.h>
#include <yra/program_folder.h>
#include <yra/ref_ptr.h>
#include <yra/text.h>
#include <yra/to_string.h>
#include <yra/trace_stream.h>
#include <yra/xml_config.h>

namespace zepsdk {

namespace {

std::string NodeTextUtf8(yra::IStorage* node) { return qm_sdk::ToUtf8(qm_sdk::XmlConfig::GetString(node)); }

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// A framework failure about one node, told again with the node's place.
[[noreturn]] void RethrowAtNode(const yra::Exception& e, yra::IStorage* node) {
  // File and line stay those of the first failure, so the error still points to where it arose;
  // only the text grows.
  yra::string16_t description = e.GetDescription();
  description += u" ";
  description += yra::text::Utf8ToWideLenient(qm_sdk::XmlConfig::DescribeNode(node));
  throw yra::CheckFailedException(e.File(), e.Line(), std::move(description));
}

bool ReadBool(yra::IStorage* node) {
  try {
    return qm_sdk::XmlConfig::ParseBool(NodeTextUtf8(node));
  } catch (const yra::Exception& e) {
    RethrowAtNode(e, node);
  }
}

std::int32_t ReadLevel(yra::IStorage* node) {
  try {
    // Lowered first, so "DBG" and "dbg" both give 800. Numbers are not accepted, although
    // TraceLevelName can print them.
    const std::string text = Lower(NodeTextUtf8(node));
    if (text == "dbg") return 800;
    if (text == "err") return 300;
    if (text == "wrn") return 500;
    if (text == "inf") return 700;
    if (text == "non") return 0;
    throw yra::RuntimeError(YRA_SOURCE, __LINE__, "Invalid WriteLog value");
  } catch (const yra::Exception& e) {
    RethrowAtNode(e, node);
  }
}

std::string Utf8Lenient(const yra::string16_t& text) {
  std::string out;
  // A failed conversion may leave part of the text in out, so it is cleared: the result is the
  // whole text or nothing.
  if (yra::text::Utf16RangeToUtf8(text.data(), text.data() + text.size(), out) != 0) out.clear();
  return out;
}

}  // namespace

std::string LogConfigPath() { return yra::MakePathAbsoluteToExeDir(kLogConfigName); }

yra::string16_t MakeLogDirAbsolute(const yra::string16_t& dir, const yra::string16_t& programFolder) {
  if (yra::filesystem::IsAbsolutePath(dir)) return dir;
  yra::string16_t relative = dir;
  yra::filesystem::UseSlashSeparators(relative);
  // Tested again because a path written with backslashes may count as absolute only once its
  // separators are slashes. A relative "logs\a" under "/opt/app" becomes "/opt/app/logs/a".
  if (yra::filesystem::IsAbsolutePath(relative)) return relative;
  yra::string16_t path = programFolder;
  yra::filesystem::AppendPath(path, relative);
  yra::NormalizeWidePath(path);
  return path;
}

yra::string16_t TraceSettingsReader::ProgramFolder() const {
  // A folder given to the constructor wins over the executable's directory. If that directory
  // cannot be found, the result is empty and nothing is thrown.
  if (programFolder_) return *programFolder_;
  yra::string16_t folder;
  if (yra::Failed(yra::GetExecutableDirectory(folder))) folder.clear();
  return folder;
}

// Fields are filled in as they are read, so an exception midway leaves the earlier ones set.
// OutputToConsole and SaveMIMEs may be absent; the nodes fetched with GetChild are used without
// such a test.
void TraceSettingsReader::Read(yra::IStorage* root) {
  yra::ref_ptr<yra::IStorage> node;
  qm_sdk::XmlConfig::GetChild(root, node, "Dir");
  settings.folder = qm_sdk::XmlConfig::GetString(node.get());

  qm_sdk::XmlConfig::GetChild(root, node, "Level");
  settings.level = ReadLevel(node.get());

  qm_sdk::XmlConfig::GetChild(root, node, "SizeLimit");
  settings.sizeLimit = qm_sdk::XmlConfig::GetUInt32(node.get());

  qm_sdk::XmlConfig::GetChild(root, node, "CleanOld");
  settings.cleanOld = ReadBool(node.get());

  qm_sdk::XmlConfig::GetChild(root, node, "WriteToSyslog");
  const bool toSyslog = ReadBool(node.get());

  bool toConsole = false;
  if (qm_sdk::XmlConfig::FindChild(root, "OutputToConsole", node)) toConsole = ReadBool(node.get());

  // Syslog wins over console, and a file is the choice when both are off.
  settings.destination = toSyslog ? kTraceToSyslog : (toConsole ? kTraceToConsole : kTraceToFile);
  settings.folder = MakeLogDirAbsolute(settings.folder, ProgramFolder());
  // Has to follow the choice above: level "non" with WriteToSyslog on still ends as kTraceToNone,
  // which makes TraceManager drop its output.
  if (settings.level == 0) settings.destination = kTraceToNone;

  if (qm_sdk::XmlConfig::FindChild(root, "SaveMIMEs", node)) {
    yra::ref_ptr<yra::IStorage> child;
    // A SaveMIMEs node without Enable counts as switched off; without the node itself, saveMimes
    // keeps what it held.
    bool enabled = false;
    if (qm_sdk::XmlConfig::FindChild(node.get(), "Enable", child)) enabled = ReadBool(child.get());
    settings.saveMimes.enabled = enabled;
    if (qm_sdk::XmlConfig::FindChild(node.get(), "MIMEFolder", child))
      settings.saveMimes.folder = qm_sdk::XmlConfig::GetString(child.get());
  }
}

void TraceSettingsReader::ReadChecked(yra::IStorage* root, const std::string& path) {
  try {
    Read(root);
  } catch (const yra::Exception& e) {
    yra::string16_t description = yra::text::Utf8ToWideLenient("Error in configuration file '" + path + "': ");
    description += e.GetDescription();
    throw yra::CheckFailedException(e.File(), e.Line(), std::move(description));
  }
}

bool TraceSettingsReader::LoadFile(yra::IServiceLocator* locator, const std::string& path) {
  yra::ref_ptr<yra::IStorage> root;
  // When Load answers false, the settings stay untouched and the caller gets false, not an
  // exception.
  if (!qm_sdk::XmlConfig::Load(root, locator, path.c_str())) return false;
  ReadChecked(root.get(), path);
  return true;
}

void TraceSettingsReader::Dump(yra::ITracer* tracer) const {
  auto line = [tracer](const char* key, const std::string& value) {
    // Each setting gets a record of its own, so each makes a separate trace line.
    yra::TraceRecord record(tracer, yra::kTraceSettings);
    if (!record) return;
    yra::TraceStream stream(record);
    stream << "LOGGING" << ": " << key << ": " << value;
  };
  line("Dir", Utf8Lenient(settings.folder));
  line("WriteLog", TraceLevelName(settings.level));
  line("SizeLimit", std::to_string(settings.sizeLimit) + " MiB");
  line("CleanOld", settings.cleanOld ? "yes" : "no");
  line("Destination", TraceDestinationName(settings.destination));
  line("SaveMIMEs/Enabled", settings.saveMimes.enabled ? "yes" : "no");
  line("SaveMIMEs/MIMEFolder", Utf8Lenient(settings.saveMimes.folder));
}

void ReadStartupTraceSettings(TraceSettingsReader& reader, yra::IServiceLocator* locator, const std::string& path,
                              yra::ITracer* tracer) {
  try {
    // The result is not looked at: after a false the dump still runs and shows the values the
    // reader already held.
    reader.LoadFile(locator, path);
  } catch (const yra::Exception&) {
    return;  // no dump after a loading failure
  }
  try {
    reader.Dump(tracer);
  } catch (const yra::Exception&) {
  }
}

}  // namespace zepsdk
