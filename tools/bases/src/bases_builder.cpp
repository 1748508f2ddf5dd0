#include "zep/bases_builder.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include <platform/dynlib.h>

#include "loader/records/plugin_info_builder.h"
#include "loader/records/plugin_records.h"
#include "zep/bundle_writer.h"
#include "zep/fsh1_writer.h"
#include "zep/sqze_writer.h"
#include "zep/url_lists.h"

// The heuristic anti-phishing library stand-in's own rules reader.
#include "rules.h"

namespace zep::bases {
namespace {

namespace fs = std::filesystem;
using zep_engine::loader::PluginEntrySpec;
using zep_engine::loader::PluginItemSpec;

constexpr std::uint32_t kRulesSection = 0x400001;
constexpr std::uint32_t kDateSection = 0x400002;

bool Bare(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Temporary file in the target's folder, then rename over the target.
bool WriteAtomically(const fs::path& target, const std::string& bytes, std::string* error) {
  std::random_device rd;
  const fs::path temp = target.parent_path() / (".tmp-" + std::to_string(rd()) + "-" + target.filename().string());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      *error = "cannot write " + temp.string();
      std::error_code ec;
      fs::remove(temp, ec);
      return false;
    }
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) {
    *error = "cannot rename into " + target.string() + ": " + ec.message();
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

std::string Str(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::vector<PluginItemSpec> LibraryItems(const std::string& name, const std::string& squeezed, const Version& v) {
  std::vector<PluginItemSpec> items = {PluginItemSpec::Kind(nbx::ZepDllInfoId::kLoader)};
  if (!squeezed.empty()) items.push_back(PluginItemSpec::SqueezeName(squeezed));
  items.push_back(PluginItemSpec::UnsqueezeName(name));
  items.push_back(PluginItemSpec::Version(nbx::ZepDllInfoItem::kLoaderMajorVersion, v.major));
  items.push_back(PluginItemSpec::Version(nbx::ZepDllInfoItem::kLoaderMinorVersion, v.minor));
  items.push_back(PluginItemSpec::Version(nbx::ZepDllInfoItem::kLoaderCrFixVersion, v.fix));
  items.push_back(PluginItemSpec::Version(nbx::ZepDllInfoItem::kLoaderBuildVersion, v.build));
  return items;
}

// The heuristic anti-phishing rules checked line by line with the library's
// own reader, before anything is written: a line it would refuse is refused
// here, naming the line, instead of being packed into bases that then do
// not start.
bool CheckPhishscanRules(const PhishscanOptions& o, std::string* error) {
  if (o.library.empty()) return true;
  std::vector<phishscan::Rule> rules;
  std::string why;
  if (phishscan::ParseRules(o.rules, &rules, &why) != 0) {
    *error = "phishscan rules: " + why;
    return false;
  }
  return true;
}

// The heuristic anti-phishing library and its packed rules into `core`.
bool WritePhishscan(const fs::path& core, const PhishscanOptions& o, std::string* error) {
  if (o.library.empty()) return true;
  std::string library;
  if (!ReadFile(o.library, &library)) {
    *error = "cannot read " + o.library;
    return false;
  }
  fs::create_directories(core);
  const std::vector<std::uint8_t> rules(o.rules.begin(), o.rules.end());
  return WriteAtomically(core / "phishscan.so", library, error) &&
         WriteAtomically(core / "mrx14.dat", Str(zep::bundle::Pack(rules, zep::bundle::Method::kZlib)), error);
}

constexpr char kUrlListsBase[] = "mrx-lists.dat";

// The URL lists compiled, before anything is written, so that a bad line
// leaves no half-made folder behind.
bool CompileLists(const std::optional<std::string>& lists, std::vector<std::uint8_t>* packed, std::string* error) {
  if (!lists) return true;
  std::vector<std::uint8_t> database;
  if (!CompileUrlLists(*lists, &database, error)) {
    *error = "URL lists: " + *error;
    return false;
  }
  *packed = zep::bundle::Pack(database, zep::bundle::Method::kZlib);
  return true;
}

// The packed URL-mask base and the list naming it, into `core`.
bool WriteUrlLists(const fs::path& core, const std::optional<std::string>& lists,
                   const std::vector<std::uint8_t>& packed, std::string* error) {
  if (!lists) return true;
  fs::create_directories(core);
  return WriteAtomically(core / kUrlListsBase, Str(packed), error) &&
         WriteAtomically(core / "mrx.set", std::string(kUrlListsBase) + "\n", error);
}

}  // namespace

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

int BuildBases(const BasesOptions& o, std::string* error) {
  try {
    if (o.folder.empty() || !Bare(o.libraryName)) {
      *error = "a folder and a bare library name are needed";
      return 1;
    }
    std::string library;
    if (!ReadFile(o.library, &library)) {
      *error = "cannot read " + o.library;
      return 1;
    }
    if (!CheckPhishscanRules(o.phishscan, error)) return 1;
    std::vector<std::uint8_t> lists;
    if (!CompileLists(o.urlLists, &lists, error)) return 1;
    const fs::path folder = fs::absolute(o.folder).lexically_normal();
    const fs::path plugins = folder / "plugins";
    fs::create_directories(plugins);
    // The records keep the library's name; its file is the one that name
    // loads ("engine.dll" loads "engine.so").
    const fs::path libraryFile = plugins / platform::ModuleFileName(o.libraryName);
    if (!WriteAtomically(libraryFile, library, error)) return 1;
    fs::permissions(libraryFile, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    if (!WritePhishscan(folder / "core", o.phishscan, error)) return 1;
    if (!WriteUrlLists(folder / "core", o.urlLists, lists, error)) return 1;

    const std::vector<std::uint8_t> records = zep_engine::loader::EncodePluginInfo(
        {PluginEntrySpec::WorkingDir(plugins.string()),
         PluginEntrySpec::Library(LibraryItems(o.libraryName, o.libraryName + ".qbf", o.version))});
    const std::string date = std::to_string(o.date);
    const int rc = zep::fsh1::WriteFile((folder / "db.fs").string(), 1,
                                        {zep::fsh1::Section{zep::fsh1::kPluginInfoSection, records},
                                         zep::fsh1::Section{kRulesSection, {o.rules.begin(), o.rules.end()}},
                                         zep::fsh1::Section{kDateSection, {date.begin(), date.end()}}});
    if (rc != 0) {
      *error = "cannot write db.fs (errno " + std::to_string(rc) + ")";
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    *error = e.what();
    return 1;
  } catch (...) {
    *error = "failure while building the bases";
    return 1;
  }
}

int BuildUpdate(const UpdateOptions& o, std::string* error) {
  try {
    if (o.folder.empty() || !Bare(o.libraryName) || !Bare(o.squeezedName)) {
      *error = "a folder and bare library names are needed";
      return 1;
    }
    std::string library;
    if (!ReadFile(o.library, &library)) {
      *error = "cannot read " + o.library;
      return 1;
    }
    if (!CheckPhishscanRules(o.phishscan, error)) return 1;
    std::vector<std::uint8_t> lists;
    if (!CompileLists(o.urlLists, &lists, error)) return 1;
    const fs::path folder = fs::absolute(o.folder).lexically_normal();
    fs::create_directories(folder);
    if (!WritePhishscan(folder, o.phishscan, error)) return 1;
    if (!WriteUrlLists(folder, o.urlLists, lists, error)) return 1;
    const std::vector<std::uint8_t> list = zep_engine::loader::EncodePluginInfo(
        {PluginEntrySpec::Library(LibraryItems(o.libraryName, o.squeezedName, o.version))});
    const std::string dateText = o.dateLabel + " " + std::to_string(o.date);
    // One file at a time: GCC's flow analysis lost track of the temporaries
    // of one long chain and warned of them in instrumented builds.
    if (!WriteAtomically(folder / "ubllist_win.set.qbf", Str(zep::sqze::Squeeze({{"ubllist_win.set", list}})), error))
      return 1;
    const std::vector<std::uint8_t> libraryBytes(library.begin(), library.end());
    if (!WriteAtomically(folder / o.squeezedName, Str(zep::sqze::Squeeze({{o.libraryName, libraryBytes}})), error))
      return 1;
    if (!WriteAtomically(folder / "antispam-rules.txt", o.rules, error)) return 1;
    const std::vector<std::uint8_t> dateBytes(dateText.begin(), dateText.end());
    return WriteAtomically(folder / "data.set.idn.qbf", Str(zep::sqze::Squeeze({{"data.set.idn", dateBytes}})), error)
               ? 0
               : 1;
  } catch (const std::exception& e) {
    *error = e.what();
    return 1;
  } catch (...) {
    *error = "failure while building the update";
    return 1;
  }
}

}  // namespace zep::bases
