/*
 * Drives the fstorage reader through its C functions with file images built byte by byte, and
 * checks return codes, last_error, handle fields, exact log lines and allocator balance together.
 * Layout produces a well-formed image, tests patch single fields at fixed offsets, and Connect
 * writes the result to disk and opens it. Loading is lazy: connecting reads the table and the
 * section headers, while a section's bytes arrive with the first load or data call. MemoryFile and
 * the special allocators replace disk and heap where a failure must hit one exact step. The last
 * two tests use extra threads to check the lock that guards a storage.
 */
#include "loader/fstorage/fstorage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <thread>

#include "hex_fixture.h"
#include "loader/util/file.h"
#include "log_capture.h"
#include "test_dir.h"
#include "wutils/testing/test_allocator.h"

namespace {

using loader_testing::LoadHexFixture;
using loader_testing::LogCapture;
using loader_testing::TempDir;
using loader_testing::U16;
using loader_testing::WriteBytes;
using Bytes = std::vector<unsigned char>;

// Grows the buffer with zeros when the field would run past its end, which lets Layout append
// table entries by writing at b.size(). Inside the buffer it overwrites in place: 28 at offset 4
// becomes 00 00 00 1C.
void PutBe32(Bytes& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  b[at] = static_cast<unsigned char>(v >> 24);
  b[at + 1] = static_cast<unsigned char>(v >> 16);
  b[at + 2] = static_cast<unsigned char>(v >> 8);
  b[at + 3] = static_cast<unsigned char>(v);
}
// Unlike PutBe32 this does not grow the buffer, so at + 2 must not exceed its size. The callers
// write at 20 and 22, inside the 32-byte header.
void PutBe16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<unsigned char>(v >> 8);
  b[at + 1] = static_cast<unsigned char>(v);
}

struct Section {
  std::uint32_t id;
  std::string data;
};

// Lays a file out the way a writer does (independently of the reader): header,
// sections padded to 32 bytes from offset 32, the table last.
Bytes Layout(std::uint32_t project, const std::vector<Section>& sections) {
  // Header fields, big-endian: header length at 4, project id at 8, section count at 12, table
  // offset at 16, version at 20. The tests patch these offsets by number, so moving a field here
  // means changing them too.
  Bytes b(32, 0);
  std::memcpy(b.data(), "FSH1", 4);
  PutBe32(b, 4, 28);
  PutBe32(b, 8, project);
  PutBe32(b, 12, static_cast<std::uint32_t>(sections.size()));
  PutBe16(b, 20, 1);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> table;
  for (const auto& s : sections) {
    // Taken before the resize, so it marks the start of this section's own header. For a single
    // section {1, "x"} the header starts at 32, the data at 64, and the padding ends at 96.
    const std::size_t at = b.size();
    b.resize(at + 32, 0);
    PutBe32(b, at, 32);
    PutBe32(b, at + 4, static_cast<std::uint32_t>(s.data.size()));
    PutBe32(b, at + 8, s.id);
    b.insert(b.end(), s.data.begin(), s.data.end());
    // The recorded length covers section header and data but not the padding: 32 + 1 = 33 for "x".
    table.emplace_back(static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(32 + s.data.size()));
    while (b.size() % 32 != 0) b.push_back(0);
  }
  // The table offset can be filled in only after the last section is padded. With one short
  // section it is 96, and the single 8-byte entry brings the file to 104 bytes.
  PutBe32(b, 16, static_cast<std::uint32_t>(b.size()));
  for (const auto& [off, len] : table) {
    const std::size_t at = b.size();
    PutBe32(b, at, off);
    PutBe32(b, at + 4, len);
  }
  return b;
}

// Connect creates the storage on its first call and reuses the same handle afterwards, so a test
// with several Connect calls also checks that an earlier success or failure leaves the handle
// usable. Tests that need another allocator leave fs_ null and free their own storage.
class Fstorage : public ::testing::Test {
 protected:
  // Writes the bytes to a file and connects a fresh storage to it.
  std::int32_t Connect(const Bytes& bytes, const std::uint32_t* project = nullptr, std::uint32_t mode = 1) {
    // A new name for each call keeps the image from being written over a file the storage may
    // still hold open from the previous connect. path_ stays set so that a test can reopen or
    // rewrite the file.
    path_ = dir_ / ("f" + std::to_string(++n_) + ".fs");
    WriteBytes(path_, bytes);
    if (fs_ == nullptr) fs_ = fstorage_create(alloc_.get());
    return fstorage_connect(fs_, U16(path_).c_str(), 0, 0x1FF, mode, project);
  }
  // The storage must be freed before the counts are taken, since its blocks are live until then. A
  // test that frees fs_ itself has to null it, or it would be freed a second time here.
  void TearDown() override {
    if (fs_ != nullptr) {
      EXPECT_EQ(fstorage_free(fs_), 0);
    }
    EXPECT_EQ(alloc_.live(), 0u);
    EXPECT_EQ(alloc_.bad_frees(), 0u);
  }
  // Asking for the data triggers the load. The two markers keep an unknown id and a failed load
  // apart from an empty section, which gives an empty string.
  std::string Data(std::uint32_t id) {
    fstorage_section_t* s = fstorage_get_section(fs_, id);
    if (s == nullptr) return "<none>";
    void* d = fstorage_section_data(s);
    if (d == nullptr) return "<null>";
    return std::string(static_cast<const char*>(d), fstorage_section_size(s));
  }

  TempDir dir_;
  zep_testing::TestAllocator alloc_;
  fstorage_t* fs_ = nullptr;
  std::filesystem::path path_;
  int n_ = 0;
};

// The fixture does not come from Layout, so a misreading of the format shared by Layout and the
// reader would still show up here.
TEST_F(Fstorage, ReadsTheHandMadeFixture) {
  LogCapture log;
  ASSERT_EQ(Connect(LoadHexFixture("minimal.fsh1.hex")), 0);
  EXPECT_EQ(fs_->project_id, 7u);
  EXPECT_EQ(fs_->section_count, 2u);
  EXPECT_EQ(fs_->mode, 1u);
  EXPECT_EQ(fs_->open_flags, 0x8000u);
  EXPECT_EQ(fs_->permissions, 0x1FFu);
  EXPECT_EQ(std::u16string(fs_->path), U16(path_));
  fstorage_section_t* s = fstorage_get_section(fs_, 0x300001);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->flags, kFstorageSectionInFile);
  EXPECT_EQ(s->data_offset, 0x40u);
  EXPECT_EQ(s->stored_size, 3u);
  // Connecting fills in offset and size but no bytes. The data call below performs the load, and
  // the OwnsData flag appears with the block.
  EXPECT_EQ(s->data, nullptr);
  EXPECT_EQ(Data(0x300001), "hi!");
  EXPECT_EQ(s->flags, kFstorageSectionInFile | kFstorageSectionOwnsData);
  EXPECT_EQ(fstorage_section_size(s), 3u);
  fstorage_section_t* empty = fstorage_get_section(fs_, 5);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(fstorage_section_load(empty), 0);
  EXPECT_EQ(fstorage_section_size(empty), 0u);
  EXPECT_EQ(log.texts_at(2), std::vector<std::u16string>{});
  EXPECT_EQ(log.texts_at(7), (std::vector<std::u16string>{
                                 u"fstorage_read_header: pid = 7, sections_number=2, sectons_offset=128",
                                 u"fstorage_connect: trying to load information about 2 sections"}));
}

TEST_F(Fstorage, EmptyFileConnectsWithoutSections) {
  ASSERT_EQ(Connect({}), 0);
  EXPECT_EQ(fstorage_get_section(fs_, 0x300001), nullptr);
  EXPECT_EQ(fs_->last_error, FSTORAGE_ERROR_NOSECTION);
  EXPECT_EQ(fs_->project_id, 0u);
  const std::uint32_t want = 9;
  // Freed and nulled so that the next Connect builds a new storage, and project_id cannot be left
  // over from the first one.
  fstorage_free(fs_);
  fs_ = nullptr;
  ASSERT_EQ(Connect({}, &want), 0);
  EXPECT_EQ(fs_->project_id, 9u);
}

// A passed project id ends up in the handle in place of the file's: 0 is accepted against 42 and
// stored as 0, 42 matches, 43 is refused. With a null pointer there is no comparison and the
// file's id is used, as the fixture test shows with 7.
TEST_F(Fstorage, ProjectIdRules) {
  const Bytes file = Layout(42, {{1, "a"}});
  const std::uint32_t zero = 0;
  const std::uint32_t same = 42;
  const std::uint32_t other = 43;
  ASSERT_EQ(Connect(file, &zero), 0);
  EXPECT_EQ(fs_->project_id, 0u);  // the expected value, even 0
  ASSERT_EQ(Connect(file, &same), 0);
  EXPECT_EQ(fs_->project_id, 42u);
  LogCapture log;
  EXPECT_EQ(Connect(file, &other), FSTORAGE_ERROR_OPEN);
  EXPECT_EQ(fs_->last_error, FSTORAGE_ERROR_OPEN);
  EXPECT_EQ(log.texts_at(2), (std::vector<std::u16string>{u"fstorage_connect: FSTORAGE_ERROR_INVALID_VERS",
                                                          u"fstorage_connect: FSTORAGE_ERROR_OPEN"}));
  // The handle was connected with one section just before, so these checks show that a refused
  // reconnect also drops the earlier file and sections.
  EXPECT_EQ(fs_->file, nullptr);
  EXPECT_EQ(fs_->section_count, 0u);
}

// One crafted file per header failure: the header check's own code and line,
// then the connect lines, and -7 from the call.
struct HeaderCase {
  const char* name;
  Bytes bytes;
  std::int32_t cause;
  std::vector<std::u16string> error_lines;
  std::vector<std::u16string> flood_lines;
};

// The edit sees a finished 104-byte image with one section. Its table entry holds the section
// offset at 96 and the length at 100.
Bytes ValidHeaderWith(std::function<void(Bytes&)> edit) {
  Bytes b = Layout(1, {{1, "x"}});
  edit(b);
  return b;
}

TEST_F(Fstorage, EveryHeaderFailureIsTracedAndAnsweredAsOpenFailure) {
  const std::u16string sub = u"fstorage_connect: sub_error_code";
  const std::u16string open = u"fstorage_connect: FSTORAGE_ERROR_OPEN";
  // The short images hold 7 and 12 bytes: one ends inside the first 8 header bytes, the other
  // between 8 and 24. For "table past the end", a count of 3 needs 24 bytes from offset 96, but
  // the file stops at 104. Error lines are listed in the order they are logged, cause first.
  const std::vector<HeaderCase> cases = {
      {"bad magic", ValidHeaderWith([](Bytes& b) { b[3] = '2'; }), FSTORAGE_ERROR_INVALID_FILE,
       {u"fstorage_read_header: FSTORAGE_ERROR_INVALID_FILE", sub, open}, {}},
      {"header length 15", ValidHeaderWith([](Bytes& b) { PutBe32(b, 4, 15); }), FSTORAGE_ERROR_INVALID_FILE,
       {u"fstorage_read_header: FSTORAGE_ERROR_INVALID_FILE", sub, open},
       {u"fstorage_read_header: invalid file, header_length = 15"}},
      {"version 2", ValidHeaderWith([](Bytes& b) { PutBe16(b, 20, 2); }), FSTORAGE_ERROR_INVALID_VERSION,
       {u"fstorage_read_header: FSTORAGE_ERROR_INVALID_VERSION", sub, open}, {}},
      {"shorter than 8", Bytes{'F', 'S', 'H', '1', 0, 0, 0}, FSTORAGE_ERROR_READ,
       {u"fstorage_read_header: FSTORAGE_ERROR_READ", sub, open}, {}},
      {"shorter than 24", Bytes{'F', 'S', 'H', '1', 0, 0, 0, 28, 0, 0, 0, 1}, FSTORAGE_ERROR_READ,
       {u"fstorage_read_header: FSTORAGE_ERROR_READ", sub, open}, {}},
      {"table past the end", ValidHeaderWith([](Bytes& b) { PutBe32(b, 12, 3); }), FSTORAGE_ERROR_READ,
       {u"fstorage_connect: FSTORAGE_ERROR_READ", open},
       {u"fstorage_read_header: pid = 1, sections_number=3, sectons_offset=96"}},
      {"section offset past the end", ValidHeaderWith([](Bytes& b) { PutBe32(b, 96, 5000); }),
       FSTORAGE_ERROR_READ,
       {u"fstorage_section_read_header: FSTORAGE_ERROR_READ", sub, open},
       {u"fstorage_read_header: pid = 1, sections_number=1, sectons_offset=96",
        u"fstorage_connect: trying to load information about 1 sections"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(Connect(c.bytes), FSTORAGE_ERROR_OPEN);
    // Return value and last_error both carry the general OPEN code, so after a failed connect the
    // specific cause is visible only in the log.
    EXPECT_EQ(fs_->last_error, FSTORAGE_ERROR_OPEN);
    EXPECT_EQ(log.texts_at(2), c.error_lines);
    EXPECT_EQ(log.texts_at(7), c.flood_lines);
    EXPECT_EQ(fs_->file, nullptr);
    EXPECT_EQ(fs_->sections, nullptr);
    EXPECT_EQ(fstorage_get_section(fs_, 1), nullptr);
    // Reading the header directly gives the cause itself.
    if (c.cause != FSTORAGE_ERROR_READ || c.bytes.size() < 24) {
      SimpleFile f;
      ASSERT_EQ(f.Open(U16(path_).c_str(), 0, 0), 0);
      fstorage_header_t h{};
      EXPECT_EQ(fstorage_read_header(fs_, &f, &h), c.cause);
    }
  }
}

// Marks the lenient side of the header check: lengths below 16 and version 2 are tested as
// failures elsewhere, while length 16 and version 0 must pass.
TEST_F(Fstorage, AcceptedHeaderVariants) {
  // Header length 16 and 28, version 0, a non-zero reserved u16, and a table
  // offset that points nowhere while the count is 0.
  EXPECT_EQ(Connect(ValidHeaderWith([](Bytes& b) { PutBe32(b, 4, 16); })), 0);
  EXPECT_EQ(Connect(ValidHeaderWith([](Bytes& b) { PutBe16(b, 20, 0); })), 0);
  EXPECT_EQ(Connect(ValidHeaderWith([](Bytes& b) { PutBe16(b, 22, 0xBEEF); })), 0);
  EXPECT_EQ(Connect(ValidHeaderWith([](Bytes& b) {
              // With a count of 0 there are no table entries to read, so even an offset near 4 GiB
              // must not fail the connect.
              PutBe32(b, 12, 0);
              PutBe32(b, 16, 0xFFFFFFF0u);
            })),
            0);
  EXPECT_EQ(fs_->section_count, 0u);
  // The table entry's length field has no effect.
  EXPECT_EQ(Connect(ValidHeaderWith([](Bytes& b) { PutBe32(b, 100, 0xFFFFFFFFu); })), 0);
  EXPECT_EQ(Data(1), "x");
}

TEST_F(Fstorage, MissingFileAndModeZero) {
  fs_ = fstorage_create(alloc_.get());
  {
    LogCapture log;
    EXPECT_EQ(fstorage_connect(fs_, U16(dir_ / "missing").c_str(), 0, 0, 1, nullptr), FSTORAGE_ERROR_OPEN);
    EXPECT_EQ(log.texts_at(2), std::vector<std::u16string>{u"fstorage_connect: FSTORAGE_ERROR_OPEN"});
  }
  LogCapture log;
  EXPECT_EQ(Connect(Layout(1, {{1, "x"}}), nullptr, 0), FSTORAGE_ERROR_OPEN);
  EXPECT_EQ(log.texts_at(2), (std::vector<std::u16string>{u"fstorage_connect: FSTORAGE_ERROR_INVALID_MODE",
                                                          u"fstorage_connect: FSTORAGE_ERROR_OPEN"}));
  // A refused connect leaves the handle unconnected, so the lookup gives the same INVALID_MODE as
  // on a storage that was just created.
  EXPECT_EQ(fstorage_get_section(fs_, 1), nullptr);
  EXPECT_EQ(fs_->last_error, FSTORAGE_ERROR_INVALID_MODE);
}

// Ids need not be unique. The first match in table order wins, which leaves "second" out of reach
// by id.
TEST_F(Fstorage, LookupsAndLoadsReachTheFirstOfEqualIds) {
  ASSERT_EQ(Connect(Layout(1, {{7, "first"}, {7, "second"}, {0, "zero"}})), 0);
  EXPECT_EQ(Data(7), "first");
  // A section with id 0 is found but cannot be loaded.
  fstorage_section_t* zero = fstorage_get_section(fs_, 0);
  ASSERT_NE(zero, nullptr);
  LogCapture log;
  EXPECT_EQ(fstorage_section_load(zero), FSTORAGE_ERROR_INVALID_PARAMS);
  EXPECT_EQ(fs_->last_error, FSTORAGE_ERROR_INVALID_PARAMS);
  // The number after "line" names a step inside the load, not a source line. These tests pin 1 for
  // the lock, 2 for the parameters, 3 for an unconnected storage, 4 for an unknown id, 7 for
  // positioning, 8 for the read and 9 for the size check.
  EXPECT_EQ(log.texts_at(2), (std::vector<std::u16string>{u"fstorage_load_section: error -1 at line 2.",
                                                          u"fstorage_load_section: FSTORAGE_ERROR_INVALID_PARAMS"}));
  log.clear();
  EXPECT_EQ(fstorage_load_section(fs_, 99), FSTORAGE_ERROR_NOSECTION);
  EXPECT_EQ(log.texts_at(2), (std::vector<std::u16string>{u"fstorage_load_section: error -3 at line 4.",
                                                          u"fstorage_load_section: FSTORAGE_ERROR_NOSECTION"}));
}

TEST_F(Fstorage, LoadingTwiceReadsOnce) {
  ASSERT_EQ(Connect(Layout(1, {{3, "abc"}})), 0);
  ASSERT_EQ(fstorage_load_section(fs_, 3), 0);
  fstorage_section_t* s = fstorage_get_section(fs_, 3);
  void* first = s->data;
  // Change the file: a second load must not read it again.
  auto bytes = loader_testing::ReadBytes(path_);
  // Offset 64 is the first data byte, after 32 bytes of file header and 32 of section header. A
  // second read would turn "abc" into "Xbc".
  bytes[64] = 'X';
  WriteBytes(path_, bytes);
  ASSERT_EQ(fstorage_load_section(fs_, 3), 0);
  EXPECT_EQ(s->data, first);
  EXPECT_EQ(Data(3), "abc");
}

TEST_F(Fstorage, UnconnectedStorage) {
  fs_ = fstorage_create(alloc_.get());
  EXPECT_EQ(fstorage_get_section(fs_, 1), nullptr);
  EXPECT_EQ(fs_->last_error, FSTORAGE_ERROR_INVALID_MODE);
  LogCapture log;
  EXPECT_EQ(fstorage_load_section(fs_, 1), FSTORAGE_ERROR_INVALID_MODE);
  EXPECT_EQ(log.texts_at(2), (std::vector<std::u16string>{u"fstorage_load_section: error -2 at line 3.",
                                                          u"fstorage_load_section: FSTORAGE_ERROR_INVALID_MODE"}));
}

TEST_F(Fstorage, NullArguments) {
  // Nothing is asserted on this capture; it keeps messages from these calls away from the regular
  // sink.
  LogCapture log;
  EXPECT_EQ(fstorage_load_section(nullptr, 1), FSTORAGE_ERROR_INVALID_PARAMS);
  EXPECT_EQ(fstorage_section_load(nullptr), FSTORAGE_ERROR_INVALID_PARAMS);
  EXPECT_EQ(fstorage_get_section(nullptr, 1), nullptr);
  EXPECT_EQ(fstorage_section_data(nullptr), nullptr);
  EXPECT_EQ(fstorage_section_size(nullptr), 0u);
  EXPECT_EQ(fstorage_free(nullptr), FSTORAGE_ERROR_INVALID_PARAMS);
}

// A file in memory whose reads can be told to fail.
class MemoryFile : public IFile {
 public:
  explicit MemoryFile(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::int32_t Open(const char16_t*, std::uint32_t, std::uint32_t) override { return 0; }
  std::int32_t Close() override { return 0; }
  std::int64_t Read(void* buffer, std::uint32_t length) override {
    // Each failure uses up one count, so a value of 1 fails the next read and lets the following
    // ones through. The retry checks depend on that.
    if (fail_reads_ > 0) {
      --fail_reads_;
      return -1;
    }
    ++reads_;
    // Gives a short count near the end and 0 beyond it: at position 100 of 104 bytes, a read of 32
    // returns 4.
    const std::size_t n = pos_ >= bytes_.size() ? 0 : std::min<std::size_t>(length, bytes_.size() - pos_);
    if (n != 0) std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<std::int64_t>(n);
  }
  std::int64_t Write(const void*, std::uint32_t) override { return -1; }
  std::int64_t Seek(std::int64_t offset, std::int32_t origin) override {
    // Zero means this call fails, and going back to -1 switches the countdown off, so the failure
    // happens once. Starting from 3, three seeks pass and the fourth returns -1.
    if (seeks_before_failure_ == 0) {
      seeks_before_failure_ = -1;
      return -1;
    }
    if (seeks_before_failure_ > 0) --seeks_before_failure_;
    const std::int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<std::int64_t>(pos_)
                                                            : static_cast<std::int64_t>(bytes_.size());
    // An unknown origin was given the end as its base above, so it has to be turned away before
    // pos_ changes. A position past the end is accepted, and a read there returns 0.
    if (origin < 0 || origin > 2 || base + offset < 0) return -1;
    pos_ = static_cast<std::size_t>(base + offset);
    return base + offset;
  }
  std::int32_t ReadAt(std::uint64_t, void*, std::uint32_t) override { return -1; }
  std::int32_t WriteAt(std::uint64_t, const void*, std::uint32_t) override { return -1; }
  std::int64_t SeekPtr(std::int64_t o, std::int32_t w, void** out) override {
    *out = nullptr;
    // Forwarding to Seek makes these calls count towards seeks_before_failure_ as well.
    return Seek(o, w);
  }
  std::int32_t Flush() override { return 0; }
  std::int32_t SetSize(std::uint64_t) override { return 14; }
  bool IsOpen() override { return true; }
  void Lock() override {}
  std::int32_t Unlock() override { return 1; }
  std::int32_t IsEmpty() override { return bytes_.empty() ? 1 : 0; }

  int fail_reads_ = 0;
  int seeks_before_failure_ = -1;  // that many seeks pass, then one fails
  int reads_ = 0;

 private:
  Bytes bytes_;
  std::size_t pos_ = 0;
};

TEST_F(Fstorage, FailedReadFreesTheBlockAndALaterLoadReadsAgain) {
  MemoryFile file(Layout(1, {{3, "abcdef"}}));
  fs_ = fstorage_create(alloc_.get());
  ASSERT_EQ(fstorage_connect_file(fs_, 1, &file, nullptr), 0);
  // The storage must not own this file: it is a local object, already gone when TearDown frees the
  // storage.
  EXPECT_EQ(fs_->file_owned, 0u);
  fstorage_section_t* s = fstorage_get_section(fs_, 3);
  ASSERT_NE(s, nullptr);
  // Taken after connecting, so that any growth seen later belongs to the failed load.
  const std::size_t live_before = alloc_.live();
  {
    LogCapture log;
    file.fail_reads_ = 1;
    EXPECT_EQ(fstorage_section_load(s), FSTORAGE_ERROR_READ);
    EXPECT_EQ(fs_->last_error, FSTORAGE_ERROR_READ);
    EXPECT_EQ(log.texts_at(2), (std::vector<std::u16string>{u"fstorage_load_section: error -8 at line 8.",
                                                            u"fstorage_load_section: FSTORAGE_ERROR_READ"}));
  }
  EXPECT_EQ(s->data, nullptr);
  EXPECT_EQ(s->data_length, 0u);
  EXPECT_EQ(s->flags & kFstorageSectionOwnsData, 0u);
  EXPECT_EQ(alloc_.live(), live_before);
  // A failed positioning is handled the same way (the size probe seeks
  // three times before the data is positioned).
  {
    LogCapture log;
    file.seeks_before_failure_ = 3;
    EXPECT_EQ(fstorage_section_load(s), FSTORAGE_ERROR_READ);
    EXPECT_EQ(log.texts_at(2), (std::vector<std::u16string>{u"fstorage_load_section: error -8 at line 7.",
                                                            u"fstorage_load_section: FSTORAGE_ERROR_READ"}));
    EXPECT_EQ(s->data, nullptr);
    EXPECT_EQ(alloc_.live(), live_before);
  }
  // The next load reads again and succeeds with the real bytes, not zeros.
  ASSERT_EQ(fstorage_section_load(s), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(s->data), 6), "abcdef");
  EXPECT_EQ(Data(3), "abcdef");
}

TEST_F(Fstorage, SectionDataAfterAFailedLoadIsNull) {
  MemoryFile file(Layout(1, {{3, "abcdef"}}));
  fs_ = fstorage_create(alloc_.get());
  ASSERT_EQ(fstorage_connect_file(fs_, 1, &file, nullptr), 0);
  fstorage_section_t* s = fstorage_get_section(fs_, 3);
  file.fail_reads_ = 1;
  // This call meets the one planned read failure. The last call in the test starts a new load,
  // which shows that the failure is not remembered.
  EXPECT_EQ(fstorage_section_data(s), nullptr);
  EXPECT_EQ(s->data, nullptr);
  EXPECT_NE(fstorage_section_data(s), nullptr);
}

TEST_F(Fstorage, DataRunningPastTheEndFailsToLoad) {
  Bytes file = Layout(1, {{3, "abcdef"}});
  // Offset 36 is the size field of the section at 32. The data starts at 64 in a 104-byte file, so
  // 40 bytes are there against the 100 claimed. Connecting still succeeds, because the size is
  // checked on load.
  PutBe32(file, 36, 100);  // 100 data bytes claimed, the file ends first
  ASSERT_EQ(Connect(file), 0);
  fstorage_section_t* s = fstorage_get_section(fs_, 3);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(fstorage_section_load(s), FSTORAGE_ERROR_READ);
  EXPECT_EQ(fstorage_section_data(s), nullptr);
  EXPECT_EQ(s->data, nullptr);
  // Once the bytes are there, the load succeeds with them.
  Bytes longer = loader_testing::ReadBytes(path_);
  // 164 bytes is just enough for the claimed data. The section now covers the old table at 96 too,
  // which does no harm since the table was read while connecting.
  longer.resize(64 + 100, 'z');
  WriteBytes(path_, longer);
  ASSERT_EQ(fstorage_section_load(s), 0);
  EXPECT_EQ(std::memcmp(s->data, "abcdef", 6), 0);
  EXPECT_EQ(fstorage_section_size(s), 100u);
}

// An allocator that refuses big blocks and remembers the largest request.
struct SizeWatch {
  static void* Alloc(void* ctx, std::size_t n) {
    auto* self = static_cast<SizeWatch*>(ctx);
    if (n > self->largest) self->largest = n;
    return n > (1u << 20) ? nullptr : std::malloc(n);
  }
  static void* Realloc(void*, void* p, std::size_t n) { return std::realloc(p, n); }
  static void Free(void*, void* p) { std::free(p); }
  std::size_t largest = 0;
  ZEPAllocator record{&Alloc, &Realloc, &Free, this};
};

TEST_F(Fstorage, CorruptCountsAndSizesAllocateNothingLarge) {
  SizeWatch watch;
  fstorage_t* fs = fstorage_create(&watch.record);
  Bytes file = Layout(1, {{3, "abc"}});
  // At 8 bytes an entry, this count would ask for a table of nearly 16 GiB. The bound on largest
  // shows that the count is held against the file before memory is requested.
  PutBe32(file, 12, 0x7FFFFFFF);  // a huge section count
  path_ = dir_ / "huge-count.fs";
  WriteBytes(path_, file);
  EXPECT_EQ(fstorage_connect(fs, U16(path_).c_str(), 0, 0, 1, nullptr), FSTORAGE_ERROR_OPEN);
  EXPECT_LT(watch.largest, 4096u);

  file = Layout(1, {{3, "abc"}});
  PutBe32(file, 36, 0xFFFFFFF0u);  // a huge data size
  path_ = dir_ / "huge-size.fs";
  WriteBytes(path_, file);
  // The connect accepts the false size; only the load compares it with the file, at step 9 and
  // before allocating.
  ASSERT_EQ(fstorage_connect(fs, U16(path_).c_str(), 0, 0, 1, nullptr), 0);
  LogCapture log;
  EXPECT_EQ(fstorage_load_section(fs, 3), FSTORAGE_ERROR_READ);
  EXPECT_EQ(log.texts_at(2), (std::vector<std::u16string>{u"fstorage_load_section: error -8 at line 9.",
                                                          u"fstorage_load_section: FSTORAGE_ERROR_READ"}));
  EXPECT_LT(watch.largest, 4096u);

  // A section header length that puts the data offset past the file.
  file = Layout(1, {{3, "abc"}});
  // The data offset is section offset plus header length. In 32 bits, 32 + 0xFFFFFFFF would wrap
  // to 31, inside the file, and the load would wrongly succeed, so the sum has to be wider.
  PutBe32(file, 32, 0xFFFFFFFFu);
  path_ = dir_ / "huge-header.fs";
  WriteBytes(path_, file);
  ASSERT_EQ(fstorage_connect(fs, U16(path_).c_str(), 0, 0, 1, nullptr), 0);
  EXPECT_EQ(fstorage_load_section(fs, 3), FSTORAGE_ERROR_READ);
  EXPECT_LT(watch.largest, 4096u);
  EXPECT_EQ(fstorage_free(fs), 0);
}

// An allocator may answer a zero-byte request with null, and the load must not take that for lack
// of memory. The data pointer has to be non-null even at size 0, since null is how a failed load
// is reported.
TEST_F(Fstorage, EmptySectionLoadsWithAnAllocatorThatRefusesZeroBytes) {
  struct NoZero {
    static void* Alloc(void*, std::size_t n) { return n == 0 ? nullptr : std::malloc(n); }
    static void* Realloc(void*, void* p, std::size_t n) { return std::realloc(p, n); }
    static void Free(void*, void* p) { std::free(p); }
  };
  ZEPAllocator record{&NoZero::Alloc, &NoZero::Realloc, &NoZero::Free, nullptr};
  path_ = dir_ / "empty-section.fs";
  WriteBytes(path_, Layout(1, {{4, ""}}));
  fstorage_t* fs = fstorage_create(&record);
  ASSERT_EQ(fstorage_connect(fs, U16(path_).c_str(), 0, 0, 1, nullptr), 0);
  fstorage_section_t* s = fstorage_get_section(fs, 4);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(fstorage_section_load(s), 0);
  EXPECT_NE(fstorage_section_data(s), nullptr);
  EXPECT_EQ(fstorage_section_size(s), 0u);
  EXPECT_EQ(fstorage_free(fs), 0);
}

TEST_F(Fstorage, OutOfMemoryAtEveryStepLeavesNothingBehind) {
  const Bytes file = Layout(1, {{3, "abc"}, {4, "defg"}});
  path_ = dir_ / "oom.fs";
  WriteBytes(path_, file);
  // Allocation order: lock, handle, file object, table, array, 2 records, path, data.
  for (std::size_t fail = 1; fail <= 9; ++fail) {
    SCOPED_TRACE(fail);
    zep_testing::TestAllocator alloc;
    alloc.FailAt(fail);
    LogCapture log;
    fstorage_t* fs = fstorage_create(alloc.get());
    // Without the lock or the handle there is no storage to free, so create has to clean up after
    // itself.
    if (fail <= 2) {
      EXPECT_EQ(fs, nullptr);
      EXPECT_EQ(alloc.live(), 0u);
      continue;
    }
    ASSERT_NE(fs, nullptr);
    const std::int32_t rc = fstorage_connect(fs, U16(path_).c_str(), 0, 0, 1, nullptr);
    // Failures at the file object and the path surface as NOMEMORY, while 4 to 7, the table, array
    // and records, are reported as the general OPEN.
    if (fail == 3 || fail == 8) {
      EXPECT_EQ(rc, FSTORAGE_ERROR_NOMEMORY);
      EXPECT_EQ(log.texts_at(2).back(), u"fstorage_connect: FSTORAGE_ERROR_NOMEMORY");
    } else if (fail <= 7) {
      EXPECT_EQ(rc, FSTORAGE_ERROR_OPEN);
    } else {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(fstorage_load_section(fs, 3), FSTORAGE_ERROR_NOMEMORY);
      EXPECT_EQ(log.texts_at(2).back(), u"fstorage_load_section: FSTORAGE_ERROR_NOMEMORY");
      // The planned failure was the ninth request, so this retry gets its block and shows that the
      // failed load left the section loadable.
      EXPECT_EQ(fstorage_load_section(fs, 3), 0);
    }
    EXPECT_EQ(fstorage_free(fs), 0);
    EXPECT_EQ(alloc.live(), 0u);
    EXPECT_EQ(alloc.bad_frees(), 0u);
  }
}

TEST_F(Fstorage, LockFailureWhileLoadingIsWriteError) {
  ASSERT_EQ(Connect(Layout(1, {{3, "abc"}})), 0);
  zep_mutex_t* lock = fs_->lock;
  fs_->lock = nullptr;  // a lock that cannot be taken
  LogCapture log;
  EXPECT_EQ(fstorage_load_section(fs_, 3), FSTORAGE_ERROR_WRITE);
  EXPECT_EQ(fs_->last_error, FSTORAGE_ERROR_WRITE);
  EXPECT_EQ(log.texts_at(2), (std::vector<std::u16string>{u"fstorage_load_section: error -9 at line 1.",
                                                          u"fstorage_load_section: FSTORAGE_ERROR_WRITE"}));
  // Put back before the next load, which needs it, and so that TearDown's free can take and
  // destroy it.
  fs_->lock = lock;
  EXPECT_EQ(Data(3), "abc");
}

// A second thread has to hold the lock, because its owner may take it again and would not be kept
// waiting. The two flags fix the order: free is tried once the lock is held, and the holder lets
// go after that attempt.
TEST(FstorageLock, ReleaseGivesUpWhenTheLockIsHeld) {
  zep_testing::TestAllocator alloc;
  fstorage_t* fs = fstorage_create(alloc.get());
  ASSERT_NE(fs, nullptr);
  std::atomic<bool> held{false};
  std::atomic<bool> done{false};
  std::thread holder([&] {
    ASSERT_EQ(zep_mutex_wait(fs->lock, kZepMutexInfinite), 0);
    held = true;
    while (!done) std::this_thread::yield();
    zep_mutex_release(fs->lock);
  });
  while (!held) std::this_thread::yield();
  EXPECT_EQ(fstorage_free(fs), FSTORAGE_ERROR_MUTEX_WAITING);
  done = true;
  // The holder still uses fs->lock while releasing, so it must finish before the storage is freed.
  // The second free succeeding shows that the first left the storage intact.
  holder.join();
  EXPECT_EQ(fstorage_free(fs), 0);
  EXPECT_EQ(alloc.live(), 0u);
}

// Pins the wait results: 0 for taken, 1 for held by another thread, 2 for no mutex. Two takes by
// the owner need two releases, so the first release must leave the mutex held for others.
TEST(ZepMutex, WaitResults) {
  EXPECT_EQ(zep_mutex_wait(nullptr, 0), 2);
  zep_mutex_release(nullptr);
  zep_mutex_destroy(nullptr);
  zep_mutex_t* m = zep_mutex_create(nullptr);  // from the runtime heap
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(zep_mutex_wait(m, 0), 0);
  EXPECT_EQ(zep_mutex_wait(m, kZepMutexInfinite), 0);  // the owner may take it again
  std::thread other([&] {
    EXPECT_EQ(zep_mutex_wait(m, 0), 1);
    // If this release counted, the depth would fall from 2 to 1, the owner's first release would
    // free the mutex, and the still_held thread would get 0.
    zep_mutex_release(m);  // not the owner: ignored
  });
  other.join();
  zep_mutex_release(m);
  std::thread still_held([&] { EXPECT_EQ(zep_mutex_wait(m, 0), 1); });
  still_held.join();
  zep_mutex_release(m);
  std::thread free_now([&] {
    EXPECT_EQ(zep_mutex_wait(m, 0), 0);
    zep_mutex_release(m);
  });
  free_now.join();
  zep_mutex_destroy(m);
}

}  // namespace
