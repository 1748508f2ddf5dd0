/*
 * Builds the small pieces the updater works with: the parameter string of a task, the traced form
 * of a result code, the backup folder of a task and the settings each task factory starts from.
 */
#include <string>

#include <updater/updater.h>
#include <yra/path.h>
#include <yra/to_string.h>
#include <yra/update_result.h>

namespace updater {

void AppendUpdateParameter(std::string& stream, const yra::string16_t& name, const yra::string16_t& value) {
  // The separator goes before each entry but the first, so none trails: arch "a" and os "b" give
  // "arch=a:os=b".
  if (!stream.empty()) stream += ':';
  stream += qm_sdk::ToUtf8(name);
  stream += '=';
  stream += qm_sdk::ToUtf8(value);
}

void WriteUpdateResult(yra::TraceStream& stream, yra::result_t code) {
  stream << yra::AsResultCode{code} << " (" << UpdateResultDescription(code) << ")";
}

std::string MakeTaskBackupFolder(const std::string& engineBackupFolder) {
  // The folder goes through the wide path form and back, as every path the
  // library is given does.
  yra::string16_t wide = qm_sdk::ToWideFromStdString(engineBackupFolder);
  yra::filesystem::AppendPath(wide, yra::string16_t(u"zepsdk6"));
  yra::filesystem::AppendPath(wide, yra::string16_t(u"backup"));
  return qm_sdk::ToUtf8(wide);
}

update::UpdaterSettings MakeDefaultUpdaterSettings() {
  update::UpdaterSettings settings;
  // One blank source stands in the list; code that adds its own sources must clear it first.
  settings.sources.push_back(update::UpdateSource{});
  settings.mode = 0;
  settings.baseFolder = u"%BaseFolder%";
  settings.dataFolder = u"%DataFolder%";
  settings.tempFolder = u"%DataFolder%/temp/";
  settings.indexFile = u"index/u0607g.xml";
  settings.configFile = u"bases/upd/updcfg.xml";
  settings.reserved424 = 0;
  return settings;
}

}  // namespace updater
