// sqze-pack: packs one or more files into one squeezed file.
//
//   sqze-pack -o OUTPUT [--format-version N] [--header-size N]
//             [--name RECORD] INPUT [[--name RECORD] INPUT ...]
//
// Each INPUT becomes one FILE record, in the order given, named by the
// preceding --name or else by the input's last path component. The output is
// written to a temporary file beside it and renamed into place, so a reader
// never sees half a file. Exit status: 0 done, 1 input/output error, 2 usage.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "zep/sqze_writer.h"

namespace {

int Usage(const char* why) {
  std::cerr << "sqze-pack: " << why << "\n"
            << "usage: sqze-pack -o OUTPUT [--format-version N] [--header-size N]\n"
            << "                 [--name RECORD] INPUT [[--name RECORD] INPUT ...]\n";
  return 2;
}

bool ParseU32(const char* text, std::uint32_t& out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || v > 0xFFFFFFFFull) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool ReadFile(const std::string& path, std::vector<std::uint8_t>& data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  std::string output;
  zep::sqze::SqueezeOptions options;
  std::vector<zep::sqze::FileEntry> files;
  std::string pending_name;
  bool have_name = false;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "-o" || arg == "--output") {
      const char* v = value();
      if (v == nullptr) return Usage("-o needs a file name");
      output = v;
    } else if (arg == "--format-version") {
      const char* v = value();
      if (v == nullptr || !ParseU32(v, options.version)) return Usage("bad --format-version");
    } else if (arg == "--header-size") {
      const char* v = value();
      if (v == nullptr || !ParseU32(v, options.header_size)) return Usage("bad --header-size");
    } else if (arg == "--name") {
      const char* v = value();
      if (v == nullptr) return Usage("--name needs a record name");
      pending_name = v;
      have_name = true;
    } else if (arg == "-h" || arg == "--help") {
      Usage("packs files into one squeezed file");
      return 0;
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      return Usage(("unknown option " + arg).c_str());
    } else {
      zep::sqze::FileEntry entry;
      if (!ReadFile(arg, entry.data)) {
        std::cerr << "sqze-pack: cannot read '" << arg << "': " << std::strerror(errno) << "\n";
        return 1;
      }
      entry.name = have_name ? pending_name : std::filesystem::path(arg).filename().string();
      have_name = false;
      files.push_back(std::move(entry));
    }
  }
  if (output.empty()) return Usage("no output file (-o)");
  if (files.empty()) return Usage("no input files");
  if (have_name) return Usage("--name without a following input");

  std::vector<std::uint8_t> squeezed;
  try {
    squeezed = zep::sqze::Squeeze(files, options);
  } catch (const std::exception& e) {
    std::cerr << "sqze-pack: " << e.what() << "\n";
    return 1;
  }

  const std::string temp = output + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(squeezed.data()),
              static_cast<std::streamsize>(squeezed.size()));
    out.flush();
    if (!out) {
      std::cerr << "sqze-pack: cannot write '" << temp << "'\n";
      std::remove(temp.c_str());
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, output, ec);
  if (ec) {
    std::cerr << "sqze-pack: cannot rename '" << temp << "' to '" << output << "': " << ec.message() << "\n";
    std::remove(temp.c_str());
    return 1;
  }
  return 0;
}
