// The layout the container reader expects; padding keeps every section header
// at a multiple of 32 so files read the same way as those of other writers.
#include "zep/fsh1_writer.h"

#include <stdexcept>

#include "platform/file.h"

namespace zep::fsh1 {
namespace {

// Every offset below follows from these three sizes. The file header and section headers are each
// one alignment unit long, so padding the data alone keeps the next header aligned.
constexpr std::size_t kFileHeaderSize = 32;
constexpr std::size_t kSectionHeaderSize = 32;
constexpr std::size_t kAlignment = 32;

// Writes over four bytes that must already exist. The vector is not grown here, so callers resize
// first.
void PutBe32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 24);
  out[at + 1] = static_cast<std::uint8_t>(v >> 16);
  out[at + 2] = static_cast<std::uint8_t>(v >> 8);
  out[at + 3] = static_cast<std::uint8_t>(v);
}

// Throws instead of cutting off high bits, so an oversized layout yields no file rather than one
// with wrong offsets.
std::uint32_t Checked32(std::size_t v) {
  if (v > 0xFFFFFFFFu) throw std::length_error("FSH1 layout beyond 32-bit offsets");
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::vector<std::uint8_t> Build(std::uint32_t project_id, const std::vector<Section>& sections) {
  std::vector<std::uint8_t> out(kFileHeaderSize, 0);
  out[0] = 'F';
  out[1] = 'S';
  out[2] = 'H';
  out[3] = '1';
  PutBe32(out, 4, 28);
  PutBe32(out, 8, project_id);
  PutBe32(out, 12, Checked32(sections.size()));
  out[20] = 0;
  out[21] = 1;  // version 1

  std::vector<std::pair<std::uint32_t, std::uint32_t>> table;
  table.reserve(sections.size());
  for (const Section& s : sections) {
    // With sections of 3 and 0 bytes, the headers land at 32 and 96: the first data ends at 67 and
    // is padded to 96. The table then starts at 128.
    const std::size_t at = out.size();
    const std::uint32_t data_size = Checked32(s.data.size());
    // Counts the section header and the data but not the padding, so 3 bytes of data give 35.
    const std::uint32_t length = Checked32(kSectionHeaderSize + s.data.size());
    out.resize(at + kSectionHeaderSize, 0);
    PutBe32(out, at, kSectionHeaderSize);
    PutBe32(out, at + 4, data_size);
    PutBe32(out, at + 8, s.id);
    out.insert(out.end(), s.data.begin(), s.data.end());
    out.resize((out.size() + kAlignment - 1) / kAlignment * kAlignment, 0);
    table.emplace_back(Checked32(at), length);
  }
  // Known only once the last section is padded, so the header field at 16 is filled in late.
  // Without sections it is 32.
  const std::size_t table_offset = out.size();
  PutBe32(out, 16, Checked32(table_offset));
  // Called only for its throw: the end of the table must fit in 32 bits as well.
  Checked32(table_offset + table.size() * 8);
  out.resize(table_offset + table.size() * 8, 0);
  for (std::size_t i = 0; i < table.size(); ++i) {
    PutBe32(out, table_offset + i * 8, table[i].first);
    PutBe32(out, table_offset + i * 8 + 4, table[i].second);
  }
  return out;
}

int WriteFile(const std::string& path, std::uint32_t project_id, const std::vector<Section>& sections) {
  // Build may throw, and does so before the path is touched.
  const std::vector<std::uint8_t> bytes = Build(project_id, sections);
  return platform::WriteFileAtomically(path, bytes.data(), bytes.size(), 0644);
}

}  // namespace zep::fsh1
