/*
 * Checks the run-time descriptors of FileInfo and UpdateInfo: the field tables, the operations on
 * the files vector, and the operations that build, copy and destroy a record through an untyped
 * pointer. Expected offsets come from offsetof on the real structs, so a table row that disagrees
 * with its struct fails. The vector operations are reached through the first field of the
 * UpdateInfo descriptor, and their element lookup needs the module pointers filled by
 * registration. Operations report trouble as result codes or null pointers, which the tests
 * compare with exact values.
 */
#include "yra/update_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_allocator.h"

namespace {

using yra_test::TestAllocator;

// The allocator is optional, so a test passes one just when it wants to follow the string's
// memory.
yra::string16_t W(const char16_t* s, yra::IAllocator* a = nullptr) { return yra::string16_t(s, a); }

// The expected part of a field descriptor. It has no column for vector_ops, so tests check that
// pointer separately.
struct FieldRow {
  const char* name;
  uint32_t kind;
  uint32_t flags;
  size_t offset;
  size_t size;
};

// Walks the table and the expected rows in step, so order counts, then requires the end entry
// right after the last row. A missing field and an extra one both fail.
void ExpectFields(const yra::MetaInfo& meta, const std::vector<FieldRow>& rows) {
  const yra::MetaField* f = meta.fields;
  for (const auto& row : rows) {
    // If the table is shorter than the rows, f reaches the end entry, whose name is null.
    // Returning here keeps f from running past the array; the calling test still goes on, because
    // a fatal assertion leaves just this helper.
    ASSERT_NE(f->name, nullptr);
    EXPECT_STREQ(f->name, row.name);
    EXPECT_EQ(f->kind, row.kind) << row.name;
    EXPECT_EQ(f->flags, row.flags) << row.name;
    EXPECT_EQ(f->offset, row.offset) << row.name;
    EXPECT_EQ(f->size, row.size) << row.name;
    EXPECT_EQ(f->reserved1, nullptr);
    EXPECT_EQ(f->reserved2, nullptr);
    EXPECT_EQ(f->reserved3, nullptr);
    ++f;
  }
  // The end entry has all flag bits set. A default-constructed field has flags 0, so it would not
  // pass as an end entry.
  EXPECT_EQ(f->kind, 0u);
  EXPECT_EQ(f->name, nullptr);
  EXPECT_EQ(f->flags, 0xFFFFFFFFu);
}

TEST(UpdateInfoTest, DescriptorRecordsStartZeroed) {
  // A const object without an initializer compiles only if its type sets its own members, so these
  // declarations are themselves part of the check.
  const yra::MetaField f;
  EXPECT_EQ(f.kind, 0u);
  EXPECT_EQ(f.name, nullptr);
  EXPECT_EQ(f.flags, 0u);
  EXPECT_EQ(f.offset, 0u);
  EXPECT_EQ(f.size, 0u);
  EXPECT_EQ(f.reserved1, nullptr);
  EXPECT_EQ(f.reserved2, nullptr);
  EXPECT_EQ(f.vector_ops, nullptr);
  EXPECT_EQ(f.reserved3, nullptr);
  const yra::MetaInfo m;
  EXPECT_EQ(m.object_id, 0u);
  EXPECT_EQ(m.name, nullptr);
  EXPECT_EQ(m.size, 0u);
  EXPECT_EQ(m.fields, nullptr);
  EXPECT_EQ(m.operations, nullptr);
  const FileInfo fi;
  EXPECT_EQ(fi.status, 0);
  EXPECT_EQ(fi.apply_period, 0u);
  EXPECT_EQ(fi.file_type, 0);
  EXPECT_TRUE(fi.filename.empty() && fi.path.empty() && fi.apply_reaction.empty() && fi.fix_name.empty());
  EXPECT_EQ(fi.filename.allocator(), nullptr);
}

TEST(UpdateInfoTest, FileInfoDescriptor) {
  const yra::MetaInfo& m = yra::kFileInfoMetaInfo;
  // The same number is the kind of the files field in the UpdateInfo table, which ties the vector
  // to its element type. The two must change together.
  EXPECT_EQ(m.object_id, 0x224BC44Fu);
  EXPECT_STREQ(m.name, "FileInfo");
  EXPECT_EQ(m.size, sizeof(FileInfo));
  // The literal sizes 4 and 8 pin the integer widths; a sizeof there would silently follow a
  // changed member type.
  ExpectFields(m, {
                      {"filename", 0x40, 0, offsetof(FileInfo, filename), sizeof(yra::string16_t)},
                      {"path", 0x40, 0, offsetof(FileInfo, path), sizeof(yra::string16_t)},
                      {"status", 0x12, 0, offsetof(FileInfo, status), 4},
                      {"apply_reaction", 0x40, 0, offsetof(FileInfo, apply_reaction), sizeof(yra::string16_t)},
                      {"apply_period", 0x27, 0, offsetof(FileInfo, apply_period), 8},
                      {"file_type", 0x12, 0, offsetof(FileInfo, file_type), 4},
                      {"fix_name", 0x40, 0, offsetof(FileInfo, fix_name), sizeof(yra::string16_t)},
                  });
  for (const yra::MetaField* f = m.fields; f->name != nullptr; ++f) EXPECT_EQ(f->vector_ops, nullptr);
}

TEST(UpdateInfoTest, UpdateInfoDescriptor) {
  const yra::MetaInfo& m = yra::kUpdateInfoMetaInfo;
  EXPECT_EQ(m.object_id, 0x996CD465u);
  EXPECT_STREQ(m.name, "UpdateInfo");
  EXPECT_EQ(m.size, sizeof(UpdateInfo));
  // The size given for files is that of the vector object itself, not of its elements, whose size
  // GetElementSize reports.
  ExpectFields(m, {
                      {"files", 0x224BC44F, 0x12000, offsetof(UpdateInfo, files), sizeof(yra::vector_t<FileInfo>)},
                      {"component", 0x40, 0, offsetof(UpdateInfo, component), sizeof(yra::string16_t)},
                      {"release_date", 0x27, 0, offsetof(UpdateInfo, release_date), 8},
                  });
  EXPECT_NE(m.fields[0].vector_ops, nullptr);
  EXPECT_EQ(m.fields[1].vector_ops, nullptr);
}

// Clears the shared module pointers and fills them again before it ends. Left null, they would
// make later element lookups in the same process fail.
TEST(UpdateInfoTest, RegistrationFillsTheModulePointers) {
  // Filled when the module is loaded, with no call needed.
  EXPECT_EQ(yra::g_fileInfoMetaInfo, &yra::kFileInfoMetaInfo);
  EXPECT_EQ(yra::g_updateInfoMetaInfo, &yra::kUpdateInfoMetaInfo);
  yra::g_fileInfoMetaInfo = nullptr;
  yra::g_updateInfoMetaInfo = nullptr;
  const yra::VectorOps* ops = yra::kUpdateInfoMetaInfo.fields[0].vector_ops;
  const yra::MetaInfo* out = nullptr;
  // The lookup reads the module pointer at call time, so clearing it turns a working call into an
  // error and leaves out untouched.
  EXPECT_EQ(ops->GetElementMetaInfo(&out), static_cast<yra::result_t>(0x8000004C));
  EXPECT_EQ(out, nullptr);
  yra::RegisterUpdateInfoDescriptors();
  EXPECT_EQ(yra::g_fileInfoMetaInfo, &yra::kFileInfoMetaInfo);
  EXPECT_EQ(yra::g_updateInfoMetaInfo, &yra::kUpdateInfoMetaInfo);
  EXPECT_EQ(ops->GetElementMetaInfo(&out), 0);
  EXPECT_EQ(out, &yra::kFileInfoMetaInfo);
  // A null output pointer gives a different code from a missing registration, so callers can tell
  // the two apart.
  EXPECT_EQ(ops->GetElementMetaInfo(nullptr), static_cast<yra::result_t>(0x80000046));
}

TEST(UpdateInfoTest, FilesVectorOps) {
  yra::RegisterUpdateInfoDescriptors();
  const yra::VectorOps* ops = yra::kUpdateInfoMetaInfo.fields[0].vector_ops;
  const auto kBad = static_cast<yra::result_t>(0x80000046);
  const auto kNotSupported = static_cast<yra::result_t>(0x80000042);

  UpdateInfo u;
  FileInfo a;
  a.filename = W(u"a.dat");
  FileInfo b;
  b.filename = W(u"b.dat");
  b.status = 2;
  u.files.push_back(a);
  u.files.push_back(b);

  // Starts at a value no vector can have, so a call that writes nothing is noticed.
  int32_t count = -1;
  EXPECT_EQ(ops->GetSize(&u.files, &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(ops->GetSize(nullptr, &count), kBad);
  EXPECT_EQ(ops->GetSize(&u.files, nullptr), kBad);

  void* element = nullptr;
  // The result is the address of the element inside the vector, not of a copy, so it must not be
  // used after a resize that moves the storage.
  EXPECT_EQ(ops->GetAt(&u.files, 1, &element), 0);
  EXPECT_EQ(element, &u.files[1]);
  EXPECT_EQ(static_cast<FileInfo*>(element)->status, 2);
  // With two elements, index 2 is the first one out of range. The largest 32-bit index checks that
  // it is not taken for -1 and let through.
  EXPECT_EQ(ops->GetAt(&u.files, 2, &element), kBad);
  EXPECT_EQ(ops->GetAt(&u.files, 0xFFFFFFFFu, &element), kBad);
  EXPECT_EQ(ops->GetAt(nullptr, 0, &element), kBad);
  EXPECT_EQ(ops->GetAt(&u.files, 0, nullptr), kBad);

  uint32_t size = 0;
  EXPECT_EQ(ops->GetElementSize(&size), 0);
  EXPECT_EQ(size, sizeof(FileInfo));
  EXPECT_EQ(ops->GetElementSize(nullptr), kBad);

  // Growing from 2 to 3 keeps the old elements and adds a default-constructed one; its zero fields
  // show that the new slot is not raw memory.
  EXPECT_EQ(ops->Resize(&u.files, 3), 0);
  ASSERT_EQ(u.files.size(), 3u);
  EXPECT_TRUE(u.files[2].filename.empty());
  EXPECT_EQ(u.files[2].status, 0);
  EXPECT_EQ(u.files[2].apply_period, 0u);
  EXPECT_EQ(std::u16string(u.files[0].filename.data(), u.files[0].filename.size()), u"a.dat");
  EXPECT_EQ(ops->Resize(&u.files, 0), 0);
  EXPECT_EQ(u.files.size(), 0u);
  EXPECT_EQ(ops->Resize(nullptr, 1), kBad);

  // The unsupported slots give the same code for null and non-null arguments, so they do not check
  // arguments first.
  int dummy = 0;
  EXPECT_EQ(ops->Unsupported5(nullptr, nullptr, nullptr), kNotSupported);
  EXPECT_EQ(ops->Unsupported6(&dummy, &dummy, &dummy), kNotSupported);
  EXPECT_EQ(ops->Unsupported7(nullptr, &dummy, nullptr), kNotSupported);
  EXPECT_EQ(ops->Unsupported8(nullptr, nullptr, nullptr), kNotSupported);
  EXPECT_EQ(ops->Unsupported9(nullptr, nullptr, nullptr), kNotSupported);
}

// The same failed allocation leaves push_back as std::bad_alloc, but no exception may cross the
// operations table: Resize turns it into a code and the vector stays empty.
TEST(UpdateInfoTest, ResizeFailureBecomesAResultCode) {
  TestAllocator alloc;
  UpdateInfo u;
  u.files = yra::vector_t<FileInfo>(&alloc);
  // Zero makes the next allocation fail.
  alloc.fail_after = 0;
  const yra::VectorOps* ops = yra::kUpdateInfoMetaInfo.fields[0].vector_ops;
  EXPECT_EQ(ops->Resize(&u.files, 4), static_cast<yra::result_t>(0x80000041));
  EXPECT_EQ(u.files.size(), 0u);
}

TEST(UpdateInfoTest, ObjectOpsConstructCopyAssignDestroy) {
  const yra::ObjectOps* ops = yra::kUpdateInfoMetaInfo.operations;
  alignas(UpdateInfo) unsigned char place[sizeof(UpdateInfo)];
  // The fill pattern is non-zero, so the zero fields checked below must have been written by
  // Construct. The storage is read as an UpdateInfo after that call, not before.
  std::memset(place, 0xCD, sizeof place);
  ops->Construct(place, nullptr);
  auto* u = reinterpret_cast<UpdateInfo*>(place);
  EXPECT_EQ(u->release_date, 0u);
  EXPECT_EQ(u->files.data(), nullptr);
  EXPECT_EQ(u->files.size(), 0u);
  EXPECT_EQ(u->files.get_allocator(), nullptr);
  EXPECT_TRUE(u->component.empty());
  EXPECT_FALSE(ops->Reserved());

  UpdateInfo src;
  src.component = W(u"engine-component-name");
  src.release_date = 0x01D9000000000000ull;
  FileInfo f;
  f.filename = W(u"long-file-name.bin");
  f.apply_period = 42;
  src.files.push_back(f);

  // The source comes first and the target second, the reverse of an assignment expression.
  ops->Assign(&src, place);
  EXPECT_EQ(u->release_date, src.release_date);
  ASSERT_EQ(u->files.size(), 1u);
  EXPECT_EQ(u->files[0].apply_period, 42u);
  EXPECT_EQ(std::u16string(u->component.data(), u->component.size()), u"engine-component-name");

  // Assigning to itself leaves it unchanged.
  ops->Assign(place, place);
  ASSERT_EQ(u->files.size(), 1u);
  EXPECT_EQ(std::u16string(u->files[0].filename.data(), u->files[0].filename.size()), u"long-file-name.bin");
  EXPECT_EQ(std::u16string(u->component.data(), u->component.size()), u"engine-component-name");
  // Destroy ends the object's life without freeing its memory. Here that memory is on the stack,
  // so freeing it would be an error.
  ops->Destroy(place);

  alignas(UpdateInfo) unsigned char copy_place[sizeof(UpdateInfo)];
  // With a source, Construct copies it; with null, as above, it builds a default record.
  ops->Construct(copy_place, &src);
  auto* c = reinterpret_cast<UpdateInfo*>(copy_place);
  EXPECT_EQ(c->files.size(), 1u);
  EXPECT_EQ(c->release_date, src.release_date);
  ops->Destroy(copy_place);
}

TEST(UpdateInfoTest, FileInfoSelfAssignmentAndSharedAllocators) {
  TestAllocator alloc;
  {
    // The inner scope ends the strings' lives before the allocator's list of live blocks is
    // checked.
    FileInfo f;
    f.path = W(u"a-path-longer-than-seven-units", &alloc);
    f.status = 3;
    // Written as *&f because compilers warn about a plain f = f. The path must not release its
    // text before reading it as the source.
    f = *&f;
    EXPECT_EQ(std::u16string(f.path.data(), f.path.size()), u"a-path-longer-than-seven-units");
    FileInfo copy(f);
    // A copied string keeps the allocator of its source, so the allocator must outlive copies as
    // well as the original.
    EXPECT_EQ(copy.path.allocator(), &alloc);
    EXPECT_EQ(copy.status, 3);
    const yra::ObjectOps* ops = yra::kFileInfoMetaInfo.operations;
    FileInfo target;
    ops->Assign(&f, &target);
    EXPECT_EQ(target.status, 3);
    EXPECT_EQ(std::u16string(target.path.data(), target.path.size()), u"a-path-longer-than-seven-units");
  }
  EXPECT_TRUE(alloc.live.empty());
}

// Create takes a block of exactly the descriptor's size, with no header, and constructs the record
// in it. The caller undoes this in two steps: Destroy, then Free on the same allocator.
TEST(UpdateInfoTest, CreateAllocatesExactlyTheDescriptorSize) {
  for (const yra::MetaInfo* m : {&yra::kFileInfoMetaInfo, &yra::kUpdateInfoMetaInfo}) {
    TestAllocator alloc;
    void* r = m->operations->Create(nullptr, &alloc);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(alloc.last_size, m->size);
    m->operations->Destroy(r);
    alloc.Free(r);
    alloc.fail_after = 0;
    // A failed allocation gives null here instead of an exception, so callers have to test the
    // pointer.
    EXPECT_EQ(m->operations->Create(nullptr, &alloc), nullptr);
  }
  FileInfo src;
  src.fix_name = W(u"fix");
  TestAllocator alloc;
  auto* made = static_cast<FileInfo*>(yra::kFileInfoMetaInfo.operations->Create(&src, &alloc));
  EXPECT_EQ(std::u16string(made->fix_name.data(), made->fix_name.size()), u"fix");
  yra::kFileInfoMetaInfo.operations->Destroy(made);
  alloc.Free(made);
}

}  // namespace
