// Arbitrary bytes as a packed file through the packed-file reader stand-in's
// unpack: a refusal is fine; a content stream must give exactly the size it
// claims.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <yra/object_root.h>
#include <yra/ref_ptr.h>

#include "unpack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bundle_reader::Switches none;
  yra::ref_ptr<yra::IIO> packed = yra::ref_ptr<yra::IIO>::adopt(
      yra::SimpleObjectFactory::New<bundle_reader::ContentIO>(std::vector<std::uint8_t>(data, data + size), none));
  yra::ref_ptr<yra::IIO> content;
  const yra::result_t r = bundle_reader::UnpackBundle(packed.get(), bundle_reader::Settings{}, none, content.put());
  if (yra::Failed(r) != !content) std::abort();
  if (!content) return 0;
  std::int64_t claimed = -1;
  if (content->GetSize(&claimed) != 0) std::abort();
  std::int64_t total = 0;
  std::uint8_t buffer[4096];
  std::uint32_t done = 0;
  while (content->Read(buffer, sizeof buffer, &done) == 0 && done != 0) total += done;
  if (total != claimed) std::abort();
  return 0;
}
