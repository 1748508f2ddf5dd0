// Reading squeezed files: header checks, CRC, LZ decoding, the scramble step
// and the FILE records of the payload.
#include <cerrno>
#include <cstring>
#include <string>

#include "loader/sqz/sqz.h"
#include "loader/util/log.h"
#include "loader/util/text_alloc.h"
#include "loader/util/utf.h"
#include "loader/util/wformat.h"
#include "platform/file.h"
#include "platform/outside_file.h"
#include "wutils/scope_free.h"
#include "zep/sqze_format.h"

namespace zep_sqz {
namespace {

// No stream can expand more than about 79 times (an item of 3 bytes and 2
// flag bits copies at most 256 bytes); a header that claims more is corrupt
// and must not make the reader allocate for it.
constexpr std::uint64_t kMaxExpansion = 100;

std::uint32_t Le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void Trace(TTracer* tracer, const char16_t* format, ...) {
  if (tracer == nullptr) return;
  va_list ap;
  va_start(ap, format);
  tracer->vprint(format, ap);
  va_end(ap);
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }
bool IsSeparator16(char16_t c) { return c == u'\\' || c == u'/'; }

// Reads the whole file from its current position into `out`. 0, or 1 after
// the logged failures of the position queries (a short read fails silently).
int ReadWholeFile(platform::File& file, ByteArray& out) {
  std::uint64_t start = 0;
  platform::Error err = file.Tell(&start);
  if (err != 0) {
    zep_log_error(u"%hs: ftell returned error. errno: %d (%hs)", "ReadFile", err, std::strerror(err));
    return 1;
  }
  std::uint64_t end = 0;
  err = file.Seek(0, platform::SeekOrigin::kEnd, &end);
  if (err != 0) {
    zep_log_error(u"%hs: fseek cannot seek to the position. errno: %d (%hs)", "ReadFile", err, std::strerror(err));
    return 1;
  }
  if (file.Seek(static_cast<std::int64_t>(start), platform::SeekOrigin::kBegin, nullptr) != 0) return 1;
  const std::uint64_t size = end > start ? end - start : 0;
  if (size > SIZE_MAX) throw ZEPErrorException(ZEP_ERROR_NO_MEMORY);
  const std::int32_t rc = out.reserve(static_cast<std::size_t>(size));
  if (rc != ZEP_OK) throw ZEPErrorException(ZEP_ERROR_NO_MEMORY);
  unsigned char chunk[65536];
  std::uint64_t left = size;
  while (left != 0) {
    const std::size_t want = left < sizeof(chunk) ? static_cast<std::size_t>(left) : sizeof(chunk);
    std::size_t done = 0;
    if (file.Read(chunk, want, &done) != 0 || done != want) return 1;
    if (out.append(chunk, done) != ZEP_OK) throw ZEPErrorException(ZEP_ERROR_NO_MEMORY);
    left -= done;
  }
  return 0;
}

// The last path component of a UTF-16 path, either separator.
const char16_t* LastComponent(const char16_t* path) {
  const char16_t* last = path;
  for (const char16_t* p = path; *p != 0; ++p)
    if (IsSeparator16(*p)) last = p + 1;
  return last;
}

}  // namespace

int unsqueeze_file(ZEPAllocator* allocator, const char16_t* path, FileList& out, TTracer* tracer) {
  std::string narrow_path;
  platform::File file;
  platform::Error err = EINVAL;
  if (path != nullptr && zep_loader_utf::Utf16ToUtf8(path, zep_wcslen(path), &narrow_path, nullptr) &&
      !narrow_path.empty()) {
    // Only a regular file, opened without blocking: a folder's end position
    // is no size (the reader would ask for up to 2^63 bytes), a FIFO would
    // hold the load for good.
    err = platform::OpenOutsideFile(narrow_path, platform::OutsideFileOptions{}, &file);
  }
  if (err != 0) {
    errno = err;
    Trace(tracer, u"Error: failed to open file \"%s\" (%hs)\n", path != nullptr ? path : u"", std::strerror(err));
    return 1;
  }

  // The name only appears in messages: when it cannot be converted, a
  // stand-in is used and the read goes on.
  char* narrow_name = ZEPAllocator_narrow(allocator, LastComponent(path));
  scope_free name_guard(narrow_name, allocator);

  FileRecord input(allocator);
  input.name.Assign(narrow_name != nullptr ? narrow_name : "?");

  const int read = ReadWholeFile(file, input.data);
  file.Close();
  if (read != 0) return 1;
  try {
    return unsqueeze_buffer(allocator, input, out, tracer);
  } catch (...) {
    Trace(tracer, u"Error: unsqueeze failed");
    return 1;
  }
}

int unsqueeze_buffer(ZEPAllocator* allocator, const FileRecord& input, FileList& out, TTracer* tracer) {
  const char* name = input.name.c_str();
  const unsigned char* bytes = input.data.begin();
  const std::size_t size = input.data.count();

  Header header{};
  if (!parse_header(bytes, size, &header) || std::memcmp(header.magic, zep::sqze::kMagic, 4) != 0) {
    Trace(tracer, u"\"%hs\" is not squeezed file", name);
    return 1;
  }
  if (header.version != kVersion) {
    Trace(tracer, u"\"%hs\" has been squeezed by not supported version of squeeze", name);
    return 1;
  }
  if (header.packed_size > size - kHeaderSize) {
    Trace(tracer, u"\"%hs\" is broken", name);
    return 1;
  }
  const unsigned char* packed = bytes + kHeaderSize;
  if (crc32_update(0, packed, header.packed_size) != header.crc32) {
    Trace(tracer, u"Error: CRC check failed");
    return 1;
  }
  if (static_cast<std::uint64_t>(header.unpacked_size) >
      static_cast<std::uint64_t>(header.packed_size) * kMaxExpansion + 16) {
    Trace(tracer, u"Error: fatal error");
    return 1;
  }

  const std::size_t unpacked = header.unpacked_size;
  auto* payload = static_cast<unsigned char*>(ZEPAllocator_alloc(allocator, unpacked != 0 ? unpacked : 1));
  if (payload == nullptr) throw ZEPErrorException(ZEP_ERROR_NO_MEMORY);
  scope_free payload_guard(payload, allocator);
  std::memset(payload, 0, unpacked);

  bool ended = false;
  const std::size_t produced = lz_decode(packed, payload, header.packed_size, unpacked, &ended);
  // Only a stream that reached its end item with exactly the promised size is good.
  if (!ended || produced != unpacked) {
    Trace(tracer, u"Error: fatal error");
    return 1;
  }
  for (std::size_t i = 0; i < unpacked; ++i) payload[i] ^= zep::sqze::kScramble;

  std::size_t pos = 0;
  while (pos < unpacked) {
    if (unpacked - pos < kRecordHeaderSize || std::memcmp(payload + pos, "FILE", 4) != 0) {
      Trace(tracer, u"\"%hs\" is broken", name);
      return 1;
    }
    const std::uint64_t data_length = Le32(payload + pos + 4);
    const std::uint64_t name_length = Le32(payload + pos + 8);
    if (name_length + data_length > unpacked - pos - kRecordHeaderSize) {
      Trace(tracer, u"\"%hs\" is broken", name);
      return 1;
    }
    const char* record_name = reinterpret_cast<const char*>(payload + pos + kRecordHeaderSize);
    const unsigned char* record_data = payload + pos + kRecordHeaderSize + name_length;

    TEString<char> full_name(allocator);
    if (full_name.Assign(record_name, static_cast<std::size_t>(name_length)) != ZEP_OK) return 1;
    FileRecordRef ref = FileRecordRef::Make(allocator);

    // Keep only the last path component, whichever separator the packer used.
    std::size_t cut = 0;
    for (std::size_t i = 0; i < full_name.GetLength(); ++i)
      if (IsSeparator(full_name.c_str()[i])) cut = i + 1;
    if (ref->name.Assign(full_name.c_str() + cut, full_name.GetLength() - cut) != ZEP_OK) {
      Trace(tracer, u"Error: narrow_fname failed \"%hs\"", full_name.c_str());
      return 1;
    }
    if (data_length != 0) {
      if (ref->data.reserve(static_cast<std::size_t>(data_length)) != ZEP_OK ||
          ref->data.append(record_data, static_cast<std::size_t>(data_length)) != ZEP_OK)
        return 1;
    }
    if (out.push_back(ref) != ZEP_OK) {
      Trace(tracer, u"Error: files append failed");
      return 1;
    }
    pos += kRecordHeaderSize + static_cast<std::size_t>(name_length + data_length);
  }
  return 0;
}

int read_update_plugin_list(ZEPAllocator* allocator, const char16_t* update_folder, FileList& out) {
  TEString<char16_t> path(allocator);
  const char16_t* folder = update_folder != nullptr ? update_folder : u"";
  path.AssignOrThrow(folder);
  if (path.GetLength() != 0 && !IsSeparator16(path.c_str()[path.GetLength() - 1])) path.AppendOrThrow(u"/");
  path.AppendOrThrow(u"ubllist_win.set.qbf");
  ZEPSqueezeTracer tracer;
  const std::size_t before = out.count();
  if (unsqueeze_file(allocator, path.c_str(), out, &tracer) != 0) {
    zep_log_error(u"Error when try unsqueeze (%s)", path.c_str());
    return 3;
  }
  return out.count() == before ? 3 : 0;
}

}  // namespace zep_sqz
