// zep-fsh1: writes "FSH1" sectioned files and lists or extracts "FSH1" and
// "SQZE" files with the loader's own readers, so what it shows is what the
// loader sees. Squeezed files are packed with the squeezed-file packer.
//
//   zep-fsh1 write OUT [--project N] ID:FILE...   sections from files (ids hex with 0x, or decimal)
//   zep-fsh1 list FILE                             project id and every section
//   zep-fsh1 extract FILE ID OUT                   one section's data to OUT
//   zep-fsh1 sqze-pack OUT NAME=FILE...            a squeezed file of named records
//   zep-fsh1 sqze-list FILE                        the records of a squeezed file
//   zep-fsh1 sqze-extract FILE DIR                 every record into DIR
//
// Exit status: 0 done, 1 failure, 2 bad usage.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "loader/fstorage/fstorage.h"
#include "loader/sqz/sqz.h"
#include "loader/util/utf.h"
#include "loader/util/wformat.h"
#include "platform/file.h"
#include "zep/fsh1_writer.h"
#include "zep/sqze_writer.h"

namespace {

// Returns the exit status for bad usage, so a command can end with "return Usage()".
int Usage() {
  std::fputs(
      "usage:\n"
      "  zep-fsh1 write OUT [--project N] ID:FILE...\n"
      "  zep-fsh1 list FILE\n"
      "  zep-fsh1 extract FILE ID OUT\n"
      "  zep-fsh1 sqze-pack OUT NAME=FILE...\n"
      "  zep-fsh1 sqze-list FILE\n"
      "  zep-fsh1 sqze-extract FILE DIR\n",
      stderr);
  return 2;
}

// Base 0 lets the prefix choose the number base: "0x10" is 16, "16" is 16, and a leading zero
// means octal, so "010" is 8. Trailing characters are refused, and *out is written only on
// success.
bool ParseU32(const std::string& text, std::uint32_t* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // strtoull accepts a minus sign and wraps the value round, so "-18446744073709551615" would come
  // out as 1; the range test alone would let that through.
  if (errno != 0 || end == text.c_str() || *end != 0 || v > 0xFFFFFFFFull || text[0] == '-') return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

// An empty file is a success with empty data. Reaching the end of the file does not set badbit, so
// only a real read error makes the result false.
bool ReadAll(const std::string& path, std::vector<std::uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Turns the errno value into an exit status, 0 or 1, after printing the reason.
int WriteAll(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int err = platform::WriteFileAtomically(path, data, size, 0644);
  if (err != 0) std::fprintf(stderr, "zep-fsh1: cannot write %s: %s\n", path.c_str(), std::strerror(err));
  return err == 0 ? 0 : 1;
}

std::u16string Wide(const std::string& text) {
  return zep_loader_utf::Utf8ToUtf16Lenient(text.data(), text.size());
}

// Squeezed-file messages go to standard error.
class StderrTracer : public zep_sqz::TTracer {
 public:
  // Formats twice: the first pass only measures, the second fills a buffer of that size. A va_list
  // cannot be walked a second time, so the measuring pass uses a copy.
  void vprint(const char16_t* format, va_list args) override {
    va_list measure;
    va_copy(measure, args);
    const int n = zep_wvformat(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0) return;
    // One unit more than measured leaves room for the terminator: a text of 5 units gets a buffer
    // of 6 and is cut back to 5 afterwards.
    std::u16string text(static_cast<std::size_t>(n) + 1, u'\0');
    zep_wvformat(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(n));
    std::fprintf(stderr, "zep-fsh1: %s\n", zep_loader_utf::Utf16ToUtf8Lenient(text.data(), text.size()).c_str());
  }
};

int Write(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string out = argv[2];
  std::uint32_t project = 0;
  std::vector<zep::fsh1::Section> sections;
  // Every input is read into memory before the output is written, so an unreadable file leaves an
  // existing OUT as it was. "--project" may stand anywhere after OUT, and the last one given wins.
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--project") {
      if (i + 1 >= argc || !ParseU32(argv[i + 1], &project)) return Usage();
      ++i;
      continue;
    }
    // Splits at the first colon, so the file name may hold more of them: "0x10:a:b" is section 16
    // from the file "a:b".
    const auto colon = arg.find(':');
    zep::fsh1::Section s;
    if (colon == std::string::npos || !ParseU32(arg.substr(0, colon), &s.id)) return Usage();
    const std::string file = arg.substr(colon + 1);
    if (!ReadAll(file, &s.data)) {
      std::fprintf(stderr, "zep-fsh1: cannot read %s\n", file.c_str());
      return 1;
    }
    sections.push_back(std::move(s));
  }
  // Failures arrive in two ways: a layout too large for the format is thrown, while a file error
  // comes back as an errno value.
  try {
    const int err = zep::fsh1::WriteFile(out, project, sections);
    if (err != 0) {
      std::fprintf(stderr, "zep-fsh1: cannot write %s: %s\n", out.c_str(), std::strerror(err));
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zep-fsh1: %s\n", e.what());
    return 1;
  }
  return 0;
}

// Opens a container with the loader's reader; null after a message.
fstorage_t* Open(const std::string& path) {
  // The caller owns the returned storage and must release it with fstorage_free. A failed connect
  // still leaves the created object to be freed here.
  fstorage_t* fs = fstorage_create(zep_get_allocator());
  if (fs == nullptr) return nullptr;
  if (fstorage_connect(fs, Wide(path).c_str(), 0, 0x1FF, kFstorageModeRead, nullptr) != FSTORAGE_OK) {
    std::fprintf(stderr, "zep-fsh1: %s is not a readable FSH1 file\n", path.c_str());
    fstorage_free(fs);
    return nullptr;
  }
  return fs;
}

int List(int argc, char** argv) {
  if (argc != 3) return Usage();
  fstorage_t* fs = Open(argv[2]);
  if (fs == nullptr) return 1;
  std::printf("project 0x%08x, %llu sections\n", fs->project_id, static_cast<unsigned long long>(fs->section_count));
  // Goes by index and not by id, so sections that share an id are each listed.
  for (std::uint64_t i = 0; i < fs->section_count; ++i) {
    const fstorage_section_t* s = fs->sections[i];
    std::printf("0x%08x %llu bytes at %llu\n", s->id, static_cast<unsigned long long>(s->stored_size),
                static_cast<unsigned long long>(s->data_offset));
  }
  fstorage_free(fs);
  return 0;
}

int Extract(int argc, char** argv) {
  std::uint32_t id = 0;
  if (argc != 5 || !ParseU32(argv[3], &id)) return Usage();
  fstorage_t* fs = Open(argv[2]);
  if (fs == nullptr) return 1;
  // Starts as failure and changes only when WriteAll has run, so each path after a successful Open
  // meets at the one fstorage_free below.
  int rc = 1;
  fstorage_section_t* s = fstorage_get_section(fs, id);
  if (s == nullptr) {
    std::fprintf(stderr, "zep-fsh1: no section 0x%08x\n", id);
  } else {
    const void* data = fstorage_section_data(s);
    const std::uint64_t size = fstorage_section_size(s);
    // A null pointer is an error only when the size is not zero; an empty section is written out
    // as an empty file.
    if (data == nullptr && size != 0)
      std::fprintf(stderr, "zep-fsh1: section 0x%08x cannot be read\n", id);
    else
      rc = WriteAll(argv[4], static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size));
  }
  fstorage_free(fs);
  return rc;
}

int SqzePack(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::vector<zep::sqze::FileEntry> entries;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    // The first equals sign ends the name: "a=b=c" stores the file "b=c" under the name "a".
    const auto eq = arg.find('=');
    if (eq == std::string::npos) return Usage();
    zep::sqze::FileEntry e;
    e.name = arg.substr(0, eq);
    if (!ReadAll(arg.substr(eq + 1), &e.data)) {
      std::fprintf(stderr, "zep-fsh1: cannot read %s\n", arg.substr(eq + 1).c_str());
      return 1;
    }
    entries.push_back(std::move(e));
  }
  try {
    // Packing finishes in memory before OUT is touched, so an exception here leaves an existing
    // file unchanged.
    const std::vector<std::uint8_t> bytes = zep::sqze::Squeeze(entries);
    return WriteAll(argv[2], bytes.data(), bytes.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zep-fsh1: %s\n", e.what());
    return 1;
  }
}

int SqzeList(int argc, char** argv) {
  if (argc != 3) return Usage();
  StderrTracer tracer;
  try {
    zep_sqz::FileList list(zep_get_allocator());
    // The file is unpacked in full before the first record is printed, so a failure gives no
    // partial list. The reader's messages come out through the tracer.
    if (zep_sqz::unsqueeze_file(zep_get_allocator(), Wide(argv[2]).c_str(), list, &tracer) != 0) return 1;
    for (const zep_sqz::FileRecordRef& r : list)
      std::printf("%s %zu bytes\n", r->name.c_str(), r->data.count());
  } catch (...) {
    std::fputs("zep-fsh1: out of memory\n", stderr);
    return 1;
  }
  return 0;
}

int SqzeExtract(int argc, char** argv) {
  if (argc != 4) return Usage();
  StderrTracer tracer;
  try {
    // Any nonzero result becomes 1, which keeps 2 for bad usage.
    return zep_sqz::unsqueeze_to_directory(zep_get_allocator(), Wide(argv[2]).c_str(), Wide(argv[3]).c_str(),
                                           nullptr, &tracer) == 0
               ? 0
               : 1;
  } catch (...) {
    std::fputs("zep-fsh1: out of memory\n", stderr);
    return 1;
  }
}

}  // namespace

// Each command receives the full argument vector, so its operands start at argv[2] and its argc
// checks count the program and command names: the 5 in Extract is those two plus FILE, ID and OUT.
int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "write") return Write(argc, argv);
  if (command == "list") return List(argc, argv);
  if (command == "extract") return Extract(argc, argv);
  if (command == "sqze-pack") return SqzePack(argc, argv);
  if (command == "sqze-list") return SqzeList(argc, argv);
  if (command == "sqze-extract") return SqzeExtract(argc, argv);
  return Usage();
}
