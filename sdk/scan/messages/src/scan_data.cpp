#include <zepsdk/scan_data.h>

#include <yra/md5.h>

namespace zepsdk {

std::string ContentMD5Hex(std::string_view content) {
  // yra::Md5Hex feeds the digest in slices its 32-bit count can take, so a
  // content of 4 GiB or more is hashed over its whole length.
  return yra::Md5Hex(content.data(), content.size());
}

std::string ContentMD5Hex(const ScanData& data) { return ContentMD5Hex(data.content); }

}  // namespace zepsdk
