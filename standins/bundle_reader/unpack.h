// The packed-file reader's work: a bundle (zep/bundle_format.h) read through
// a stream becomes a read-only stream over its content.
//
// Contract
// - UnpackBundle(packed, switches, out): reads the whole packed stream from
//   its start. Another magic or version (also a file shorter than a header)
//   gives 0x80000042; a header that does not add up, a bad zlib stream, a
//   content of another size or a CRC mismatch gives 0x80000069; a failing
//   read of the packed stream gives its code; no memory gives 0x80000041. A
//   content size the payload cannot give, or one above the setting's
//   largest base (settings.h), is refused as damage before any memory is
//   taken for it. Nothing trusts the claimed size further: the content's
//   buffer grows with the bytes that really come (never past the claim), so
//   a bundle that claims much and gives little takes little memory. On
//   failure *out is null and nothing is handed out.
// - The content stream (ContentIO, interface ids 0 and 10) holds the whole
//   content in memory: Read copies up to the bytes left (0 at or past the
//   end), Seek takes origins 0, 1, 2 (another origin or a position before the
//   start gives 0x80000046 and does not move), Tell and GetSize answer;
//   Write, SetSize and Flush give 0x80000042. It is counted among the
//   module's live objects.
// - The switches' read-fail and read-limit act on every content stream the
//   call hands out (switches.h).
// - Threading: a content stream belongs to one thread at a time; separate
//   calls share nothing.
#pragma once

#include <cstdint>
#include <vector>

#include <yra/file_io.h>
#include <yra/object.h>

#include "settings.h"
#include "switches.h"

namespace bundle_reader {

class ContentIO : public yra::IIO {
 public:
  static constexpr bool kClearOutOnUnknownIid = true;
  ContentIO(std::vector<std::uint8_t> content, const Switches& switches)
      : content_(std::move(content)), readFail_(switches.readFail), readLimit_(switches.readLimit) {}

  yra::result_t Read(void* buffer, std::uint32_t count, std::uint32_t* done) override;
  yra::result_t Write(const void*, std::uint32_t, std::uint32_t*) override { return yra::kNotSupported; }
  yra::result_t Seek(std::int32_t origin, std::int64_t distance, std::int64_t* position) override;
  yra::result_t Tell(std::int64_t* position) override;
  yra::result_t GetSize(std::int64_t* size) override;
  yra::result_t SetSize(std::int64_t) override { return yra::kNotSupported; }
  yra::result_t Flush() override { return yra::kNotSupported; }
  void* FindInterface(yra::iid_t iid) noexcept;

 private:
  std::vector<std::uint8_t> content_;
  std::uint64_t position_ = 0;
  std::int32_t readFail_;
  std::uint32_t readLimit_;
};

yra::result_t UnpackBundle(yra::IIO* packed, const Settings& settings, const Switches& switches,
                           yra::IIO** out) noexcept;

}  // namespace bundle_reader
