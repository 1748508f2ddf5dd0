/*
 * Turns an update folder into an installed library plus a database file, and reads the rules and
 * date back out of such a file. CompileUpdate first decodes and checks the plug-in list, the rules
 * and the date, then unpacks the library, and writes the database last. ReadBases runs the same
 * two parsers over the stored sections, so both sides must agree on the text format. Failures come
 * back as result codes, and CompileUpdate adds a text for the caller.
 */
#include "bases_io.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <platform/dynlib.h>
#include <platform/file.h>
#include <platform/outside_file.h>

#include "loader/fstorage/fstorage.h"
#include "loader/records/plugin_records.h"
#include "loader/sqz/sqz.h"
#include "loader/sqz/tracer.h"
#include "loader/util/dirs.h"
#include "loader/util/utf.h"
#include "rules.h"
#include "wutils/error.h"
#include "zep_engine/engine_api.h"
#include "zep/fsh1_writer.h"

namespace refengine {
namespace {

// These literals do not fit a signed 32-bit integer, hence the casts; the results come out
// negative, so callers should test for 0 and not for a positive value.
constexpr std::int32_t kMissing = static_cast<std::int32_t>(0x8000004C);
constexpr std::int32_t kCorrupted = static_cast<std::int32_t>(0x80000069);
constexpr std::int32_t kInvalidArgument = static_cast<std::int32_t>(0x80000046);

// Copies the section's bytes out, because ReadBases frees the storage before it parses them.
bool SectionText(fstorage_t* storage, std::uint32_t id, std::string* out) {
  fstorage_section_t* section = fstorage_get_section(storage, id);
  if (section == nullptr || fstorage_section_load(section) != FSTORAGE_OK) return false;
  const auto* data = static_cast<const char*>(fstorage_section_data(section));
  out->assign(data != nullptr ? data : "", static_cast<std::size_t>(fstorage_section_size(section)));
  return true;
}

// Output callback for PluginInfoList::Write. It reports the full length as written, even with a
// null `user`, where nothing is stored.
std::int64_t Append(const void* data, std::size_t length, void* user) {
  if (user != nullptr) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(user);
    const auto* p = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), p, p + length);
  }
  return static_cast<std::int64_t>(length);
}

// A name no folder entry takes is the update's fault, not the folder's.
bool BareName(const std::string& name) {
  // The explicit length 3 keeps the NUL in the set of refused characters; as a plain C string the
  // set would end before it. "engine.so" passes, "a/b" and "a\b" do not.
  return !name.empty() && name.size() <= platform::kMaxFileNameBytes && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::string Utf8(const char16_t* text) { return zep_loader_utf::Utf16ToUtf8Lenient(text); }

// The first record of a squeezed file.
bool FirstRecord(ZEPAllocator* allocator, const std::u16string& path, std::string* out) {
  zep_sqz::FileList files(allocator);
  zep_sqz::ZEPSqueezeTracer tracer;
  // An archive that unpacks but holds no file counts as a failure, so files[0] below exists.
  // Further files in it are ignored.
  if (zep_sqz::unsqueeze_file(allocator, path.c_str(), files, &tracer) != 0 || files.empty()) return false;
  const zep_sqz::ByteArray& data = files[0]->data;
  out->assign(reinterpret_cast<const char*>(data.begin()), data.count());
  return true;
}

std::u16string Join(const char16_t* folder, const char* name) {
  std::u16string out(folder);
  // "/upd" and "/upd/" both give "/upd/name". An empty folder gives the name alone, which is then
  // relative to the current directory.
  if (!out.empty() && out.back() != u'/' && out.back() != u'\\') out.push_back(u'/');
  const std::string n(name);
  out += zep_loader_utf::Utf8ToUtf16Lenient(n.data(), n.size());
  return out;
}

}  // namespace

std::int32_t ReadBases(ZEPAllocator* allocator, const char16_t* path, BasesContent* out) {
  if (path == nullptr || out == nullptr) return kInvalidArgument;
  fstorage_t* storage = fstorage_create(allocator);
  if (storage == nullptr) return static_cast<std::int32_t>(0x80000041);
  std::string rules;
  std::string date;
  // The chain stops at the first failure, so no section is asked for when the file did not open.
  const bool ok = fstorage_connect(storage, path, 0, 0x1ff, kFstorageModeRead, nullptr) == FSTORAGE_OK &&
                  SectionText(storage, kRulesSection, &rules) && SectionText(storage, kDateSection, &date);
  // Freed before the result is looked at, so the failing path does not leak the storage.
  fstorage_free(storage);
  if (!ok) return kMissing;
  Rules parsed;
  std::uint64_t seconds = 0;
  // Both texts are parsed before `out` is touched: on failure the caller's content stays as it
  // was. The parsed rules are dropped, since only the text is returned.
  if (!ParseRules(rules, &parsed, nullptr) || !ParseDateText(date, &seconds)) return kCorrupted;
  out->rules = std::move(rules);
  out->date = seconds;
  return 0;
}

// `error` must not be null: each failure writes to it, and success leaves it alone.
std::int32_t CompileUpdate(ZEPAllocator* allocator, const char16_t* update, const char16_t* plugins,
                           const char16_t* database, std::string* error) {
  // Empty paths are refused like null ones, because Join would turn them into names in the current
  // directory.
  if (update == nullptr || plugins == nullptr || database == nullptr || update[0] == 0 || plugins[0] == 0 ||
      database[0] == 0) {
    *error = "missing folder";
    return kInvalidArgument;
  }
  try {
    // The plug-in list of the update.
    std::string listBytes;
    if (!FirstRecord(allocator, Join(update, kPluginListFileName), &listBytes)) {
      *error = "no plug-in list in the update";
      return kMissing;
    }
    nbx::PluginInfoList updateList(allocator);
    if (updateList.Read(listBytes.data(), listBytes.size()).status != 0) {
      *error = "plug-in list does not decode";
      return kCorrupted;
    }
    nbx::ZepDllInfoItems items(allocator);
    if (!zep_engine::loader::FindLoaderDllInfo(updateList, items)) {
      *error = "no engine library in the plug-in list";
      return kCorrupted;
    }
    std::string squeezed;
    std::string unpacked;
    // Each name is the first non-empty one of its kind, so the two may come from different items.
    // If one is never found it stays empty, and BareName refuses it below.
    for (const nbx::ZepDllInfoItem& item : items.items()) {
      if (item.p_squeezeName() != nullptr && squeezed.empty())
        squeezed.assign(item.p_squeezeName()->c_str(), item.p_squeezeName()->GetLength());
      if (item.p_unsqueezeName() != nullptr && unpacked.empty())
        unpacked.assign(item.p_unsqueezeName()->c_str(), item.p_unsqueezeName()->GetLength());
    }
    // The library is written under the name the loader then loads it by:
    // a record's "engine.dll" is the file "engine.so" here.
    unpacked = platform::ModuleFileName(unpacked);
    // Both names come from the update and are about to be joined to folders; "../x.so" is refused
    // for its slash. The unpacked name is tested after ModuleFileName, in the form it is written
    // under.
    if (!BareName(squeezed) || !BareName(unpacked)) {
      *error = "library names are not bare file names";
      return kCorrupted;
    }

    // Rules and date before anything is written.
    // A downloaded file: a regular one only, opened without blocking.
    std::string rules;
    if (platform::ReadOutsideFile(Utf8(Join(update, kRulesFileName).c_str()), platform::OutsideFileOptions{}, &rules) !=
        0) {
      *error = "no rules in the update";
      return kMissing;
    }
    Rules parsed;
    std::size_t badLine = 0;
    // Parsing is only a check here; the database gets the rules text as it was read.
    if (!ParseRules(rules, &parsed, &badLine)) {
      *error = "bad rules line " + std::to_string(badLine);
      return kCorrupted;
    }
    std::string dateText;
    std::uint64_t date = 0;
    if (!FirstRecord(allocator, Join(update, kDateFileName), &dateText)) {
      *error = "no date file in the update";
      return kMissing;
    }
    if (!ParseDateText(dateText, &date)) {
      *error = "bad date text";
      return kCorrupted;
    }

    // The library: CRC checked, unpacked aside and renamed into place.
    // Writes the working folders refuse answer as such, with their cause:
    // they are no fault of the update. Any other failed write is.
    if (zep_make_directories(allocator, plugins) != 0) {
      // Saved first, because building the message may change errno.
      const int cause = errno;
      *error = std::string("cannot create the plug-in folder: ") + std::strerror(cause);
      return zep_engine::WorkingFolderWriteResult(cause, kCorrupted);
    }
    const std::u16string squeezedPath = Join(update, squeezed.c_str());
    const std::u16string unpacked16 = zep_loader_utf::Utf8ToUtf16Lenient(unpacked.data(), unpacked.size());
    zep_sqz::ZEPSqueezeTracer tracer;
    // The inner handlers give unpacking failures their own results. Left to the outer handler, a
    // ZEPErrorException would answer 0x80000041 instead of kCorrupted.
    try {
      // The library goes in before the database is written, so no new database appears for a
      // library that failed to unpack.
      zep_sqz::unsqueeze_via_remove_rename(allocator, squeezedPath.c_str(), plugins, unpacked16.c_str(), &tracer);
    } catch (const zep_sqz::TargetWriteError& e) {
      *error = std::string("library not written into the plug-in folder: ") + std::strerror(e.system_error());
      return zep_engine::WorkingFolderWriteResult(e.system_error(), kCorrupted);
    } catch (const ZEPErrorException& e) {
      *error = std::string("library not unpacked: ") + e.name();
      return kCorrupted;
    }

    // The new records: the plug-in folder, then the update's libraries.
    nbx::PluginInfoList records(allocator);
    nbx::ZepDllInfoFull dir(allocator);
    dir.Select(nbx::ZepDllInfoFull::kWorkingDir);
    const std::string pluginsUtf8 = Utf8(plugins);
    dir.p_workingDir()->AssignOrThrow(pluginsUtf8.data(), pluginsUtf8.size());
    if (records.push_back(dir) != 0) throw ZEPErrorException(ZEP_ERROR_NO_MEMORY);
    // Entries without library information are left out. A failed push_back is thrown, so that the
    // handler at the end answers 0x80000041.
    for (const nbx::ZepDllInfoFull& entry : updateList.items())
      if (entry.p_dllInfo() != nullptr && records.push_back(entry) != 0) throw ZEPErrorException(ZEP_ERROR_NO_MEMORY);
    std::vector<std::uint8_t> recordBytes;
    if (records.Write(&Append, &recordBytes).status != 0) {
      *error = "records not encoded";
      return kCorrupted;
    }
    // Stored as the decimal digits of the parsed number, not as the update's own text. ReadBases
    // passes them to ParseDateText, which therefore has to accept this form too.
    const std::string dateSection = std::to_string(date);
    const std::vector<zep::fsh1::Section> sections = {
        {kPluginSection, recordBytes},
        {kRulesSection, std::vector<std::uint8_t>(rules.begin(), rules.end())},
        {kDateSection, std::vector<std::uint8_t>(dateSection.begin(), dateSection.end())},
    };
    // WriteFile returns 0 or a system error number, which serves both the message and the choice
    // of result.
    if (const int cause = zep::fsh1::WriteFile(Utf8(database), 1, sections); cause != 0) {
      *error = std::string("database not written: ") + std::strerror(cause);
      return zep_engine::WorkingFolderWriteResult(cause, kCorrupted);
    }
    return 0;
  } catch (const ZEPErrorException& e) {
    *error = e.name();
    // Whatever its own code, an engine exception that gets this far answers with this one result;
    // only the name in *error tells them apart.
    return static_cast<std::int32_t>(0x80000041);
  } catch (const std::exception& e) {
    *error = e.what();
    // Exceptions of the standard library, such as those thrown by strings and vectors, end here.
    return static_cast<std::int32_t>(0x80000072);
  }
}

}  // namespace refengine
