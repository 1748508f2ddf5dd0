// zep-bundle: packs one file into a bundle, unpacks one, or lists its header.
//
//   zep-bundle pack [--stored | --zlib] [--level N] -o OUTPUT INPUT
//   zep-bundle unpack -o OUTPUT INPUT
//   zep-bundle list INPUT
//
// pack deflates with zlib unless --stored is given. Outputs are written to a
// temporary file beside the target and renamed into place, so a reader never
// sees half a file. list prints "method <stored|zlib>", "content <bytes>",
// "payload <bytes>" and "crc32 <8 hex digits>", one per line.
// Exit status: 0 done, 1 input/output error or a refused bundle, 2 usage.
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

#include "zep/bundle_writer.h"

namespace {

int Usage(const std::string& why) {
  std::cerr << "zep-bundle: " << why << "\n"
            << "usage: zep-bundle pack [--stored | --zlib] [--level N] -o OUTPUT INPUT\n"
            << "       zep-bundle unpack -o OUTPUT INPUT\n"
            << "       zep-bundle list INPUT\n";
  return 2;
}

bool ReadFile(const std::string& path, std::vector<std::uint8_t>& data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

int WriteFile(const std::string& path, const std::vector<std::uint8_t>& data) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out) {
      std::cerr << "zep-bundle: cannot write '" << temp << "'\n";
      std::remove(temp.c_str());
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::cerr << "zep-bundle: cannot rename '" << temp << "' to '" << path << "': " << ec.message() << "\n";
    std::remove(temp.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("no command");
  const std::string command = argv[1];
  if (command == "-h" || command == "--help") {
    Usage("packs, unpacks and lists bundles");
    return 0;
  }
  if (command != "pack" && command != "unpack" && command != "list") return Usage("unknown command " + command);

  std::string output, input;
  zep::bundle::Method method = zep::bundle::Method::kZlib;
  int level = 9;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-o" || arg == "--output") {
      if (i + 1 >= argc) return Usage("-o needs a file name");
      output = argv[++i];
    } else if (arg == "--stored" && command == "pack") {
      method = zep::bundle::Method::kStored;
    } else if (arg == "--zlib" && command == "pack") {
      method = zep::bundle::Method::kZlib;
    } else if (arg == "--level" && command == "pack") {
      if (i + 1 >= argc) return Usage("--level needs a number");
      char* end = nullptr;
      const long v = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || v < 0 || v > 9) return Usage("bad --level");
      level = static_cast<int>(v);
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage("unknown option " + arg);
    } else if (input.empty()) {
      input = arg;
    } else {
      return Usage("more than one input");
    }
  }
  if (input.empty()) return Usage("no input file");
  if (command != "list" && output.empty()) return Usage("no output file (-o)");

  std::vector<std::uint8_t> data;
  if (!ReadFile(input, data)) {
    std::cerr << "zep-bundle: cannot read '" << input << "': " << std::strerror(errno) << "\n";
    return 1;
  }
  try {
    if (command == "pack") return WriteFile(output, zep::bundle::Pack(data, method, level));
    if (command == "unpack") return WriteFile(output, zep::bundle::Unpack(data));
    const zep::bundle::Header h = zep::bundle::Inspect(data);
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x", h.crc32);
    std::cout << "method " << (h.method == zep::bundle::Method::kStored ? "stored" : "zlib") << "\n"
              << "content " << h.content_size << "\n"
              << "payload " << h.payload_size << "\n"
              << "crc32 " << crc << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "zep-bundle: '" << input << "': " << e.what() << "\n";
    return 1;
  }
}
