// Decodes arbitrary bytes as a composite cloud-style packet, whole and in
// pieces, checks that both readings agree, re-encodes what was decoded and
// decodes that again; also exercises the text writers and the XML reader.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nbx/testing/fuzz_checks.h"
#include "nbx/testing/sample_messages.h"

namespace {

using nbx_testing::AppendSink;
using nbx_testing::Check;
using nbx_testing::EncodeChecked;

void Text(const nbx::Atom& a) {
  std::string out;
  nbx::EncodeResult r = a.WriteXml(&AppendSink, &out, 0, nullptr);
  Check(r.status == 0 && r.count == out.size() && a.WriteXml(nullptr, nullptr, 0, nullptr).count == r.count);
  out.clear();
  r = a.WriteJson(&AppendSink, &out, 1, "packet");
  Check(r.status == 0 && r.count == out.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ZEPAllocator* alloc = zep_get_allocator();
  const char* bytes = reinterpret_cast<const char*>(data);
  try {
    nbx_test::Packet whole(alloc);
    const nbx::DecodeResult w = whole.Read(size > 0 ? data : reinterpret_cast<const std::uint8_t*>(""), size);
    Check(w.count <= size);

    // The same bytes in pieces (sizes taken from the input itself).
    nbx_test::Packet pieces(alloc);
    const std::size_t step = size > 0 ? 1 + data[0] % 13 : 1;
    const nbx::DecodeResult p = nbx_testing::ReadInPiecesChecked(pieces, bytes, size, step);
    if (w.status == 0) {
      Check(p.status == 0 && p.count == w.count);
    }

    if (w.status == 0) {
      const std::string again = EncodeChecked(whole);
      Check(EncodeChecked(pieces) == again);
      nbx_test::Packet reread(alloc);
      const nbx::DecodeResult r = reread.Read(again.data(), again.size());
      Check(r.status == 0 && r.count == again.size());
      Check(EncodeChecked(reread) == again);
      nbx_test::Packet copy(whole);
      Check(EncodeChecked(copy) == again);
      Text(whole);
    }

    // The same bytes as XML text.
    nbx_test::Packet xml(alloc);
    const nbx::DecodeResult x = xml.ReadXml(size > 0 ? bytes : "", size, 0, nullptr);
    Check(x.count <= size);
    if (x.status == 0) Text(xml);

    // And as a list of plug-in descriptions.
    nbx::SequenceOF<nbx_test::LibraryEntry> list(alloc);
    const nbx::DecodeResult l = list.Read(size > 0 ? data : reinterpret_cast<const std::uint8_t*>(""), size);
    if (l.status == 0) {
      const std::string again = EncodeChecked(list);
      nbx::SequenceOF<nbx_test::LibraryEntry> reread(alloc);
      Check(reread.Read(again.data(), again.size()).status == 0);
      Check(EncodeChecked(reread) == again);
    }
  } catch (const ZEPErrorException& e) {
    Check(e.code() == ZEP_ERROR_NO_MEMORY);
  }
  return 0;
}
