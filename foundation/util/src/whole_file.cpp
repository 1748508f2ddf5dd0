#include "yra/whole_file.h"

#include <cerrno>

#include <platform/file.h>
#include <platform/outside_file.h>
#include <yra/exception.h>
#include <yra/result.h>
#include <yra/text.h>

namespace qm_sdk {
namespace {

yra::result_t MappedError(platform::Error error) {
  return yra::ResultFromWin32Error(platform::Win32ErrorFromFileErrno(error));
}

yra::string16_t Concat(const char16_t* head, const yra::string16_t& path, const char16_t* tail = u"") {
  yra::string16_t text(head);
  text.append(path.data(), path.size());
  text.append(tail);
  return text;
}

// Reads into either byte container, so that a string result needs no second
// copy of a file that may be a message of several GiB.
template <class Buffer>
Buffer ReadContent(platform::File& file, std::uint64_t size) {
  Buffer content(static_cast<std::size_t>(size), typename Buffer::value_type());
  std::size_t total = 0;
  // The platform read already loops over short reads; this loop only ends
  // early when the file has become shorter than its size said.
  while (total < content.size()) {
    std::size_t done = 0;
    const platform::Error error = file.Read(content.data() + total, content.size() - total, &done);
    if (error != 0) throw yra::CheckResultFailedException(YRA_SOURCE, __LINE__, MappedError(error));
    if (done == 0) break;
    total += done;
  }
  content.resize(total);
  return content;
}

template <class Buffer>
Buffer ReadWhole(const yra::string16_t& path) {
  std::string utf8;
  const yra::result_t converted = yra::text::Utf16RangeToUtf8(path.data(), path.data() + path.size(), utf8);
  if (yra::Failed(converted)) {
    throw yra::CheckResultFailedException(YRA_SOURCE, __LINE__, Concat(u"error opening file: '", path), converted);
  }

  // A message or list path may name a FIFO or a device: opened without
  // blocking and refused unless it is a regular file.
  platform::OutsideFileOptions options;
  options.share = platform::Share::kRead;
  options.max_size = 0xFFFFFFFFull;
  platform::File file;
  platform::FileStatus status;
  const platform::Error error = platform::OpenOutsideFile(utf8, options, &file, &status);
  if (error == EFBIG) throw yra::CheckFailedException(YRA_SOURCE, __LINE__, Concat(u"file '", path, u"' is too large"));
  if (error != 0) {
    throw yra::CheckResultFailedException(YRA_SOURCE, __LINE__, Concat(u"error opening file: '", path),
                                          MappedError(error));
  }
  const std::uint64_t size = status.size;
  if (size == 0) return {};
  return ReadContent<Buffer>(file, size);
}

}  // namespace

namespace detail {

std::vector<std::uint8_t> ReadFileContent(platform::File& file, std::uint64_t size) {
  return ReadContent<std::vector<std::uint8_t>>(file, size);
}

}  // namespace detail

std::vector<std::uint8_t> ReadWholeFile(const yra::string16_t& path) { return ReadWhole<std::vector<std::uint8_t>>(path); }

std::string ReadWholeFileToString(const yra::string16_t& path) { return ReadWhole<std::string>(path); }

}  // namespace qm_sdk
