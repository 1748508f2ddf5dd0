/*
 * Exercises the file layer against real files: open modes, sharing, range locks, renames, atomic
 * writes, stale temporaries, status, listing and program paths. Tests on FileTest work in a fresh
 * temporary folder that SetUp makes and TearDown deletes. They prepare and check contents mostly
 * through the standard library or raw system calls, so that a fault in the calls under test cannot
 * hide itself. Opens, reads, writes and renames return 0 or an errno value and hand results back
 * through pointers. Tests that change the current folder, which the whole process shares, put it
 * back before they end.
 */
#include "platform/file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zep-file-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the writable string, and dir_
    // takes the name after that has worked.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The error_code overload reports a failure without throwing, so a cleanup problem does not
    // fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // A file that cannot be opened also reads as an empty string, so an expected "" says nothing
  // about whether the file exists.
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Replaces existing content. The stream closes on return, which flushes the data before the next
  // open looks at it.
  static void Put(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
  }
  std::string dir_;
};

// Sharing defaults to Share::kAll, so a test that does not name a share mode stays out of the
// sharing conflicts. Options not set here keep their own defaults.
platform::OpenOptions Opts(platform::Access a, platform::Disposition d,
                           platform::Share s = platform::Share::kAll) {
  platform::OpenOptions o;
  o.access = a;
  o.disposition = d;
  o.share = s;
  return o;
}

using platform::Access;
using platform::Disposition;
using platform::Share;

TEST_F(FileTest, WriteThenReadBackWithPositionsAndSizes) {
  platform::File f;
  ASSERT_EQ(platform::File::Open(Path("a"), Opts(Access::kReadWrite, Disposition::kCreateNew), &f), 0);
  // The descriptor must be close-on-exec, or a program started by this process would inherit the
  // open file.
  EXPECT_NE(::fcntl(f.Descriptor(), F_GETFD) & FD_CLOEXEC, 0);
  // 3145735 bytes: large enough for a transfer to be split, with 7 bytes over a whole number of
  // MiB so that the last piece is a partial one.
  std::string data(3 * 1024 * 1024 + 7, 'x');
  // 31 is odd, so the pattern runs through 256 different byte values before it repeats. A piece
  // that is lost or shifted shows up in the comparison unless the shift is a multiple of 256.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  size_t done = 0;
  ASSERT_EQ(f.Write(data.data(), data.size(), &done), 0);
  EXPECT_EQ(done, data.size());
  uint64_t size = 0, pos = 0;
  ASSERT_EQ(f.GetSize(&size), 0);
  EXPECT_EQ(size, data.size());
  ASSERT_EQ(f.Seek(0, platform::SeekOrigin::kBegin, &pos), 0);
  EXPECT_EQ(pos, 0u);
  // Asking for 100 bytes more than the file holds shows that a short read is a success with the
  // true count in done, not an error.
  std::string back(data.size() + 100, '\0');
  ASSERT_EQ(f.Read(back.data(), back.size(), &done), 0);
  EXPECT_EQ(done, data.size());  // stops at the end of the file
  back.resize(done);
  EXPECT_EQ(back, data);
  // Seven bytes before the end is 3145735 - 7 = 3145728, and Tell must give the same number as the
  // seek.
  ASSERT_EQ(f.Seek(-7, platform::SeekOrigin::kEnd, &pos), 0);
  EXPECT_EQ(pos, data.size() - 7);
  ASSERT_EQ(f.Tell(&pos), 0);
  EXPECT_EQ(pos, data.size() - 7);
  // A target before the start is refused. The Tell after SetSize still finds 3145728, so the
  // refused seek did not move the position either.
  EXPECT_EQ(f.Seek(-1, platform::SeekOrigin::kBegin, nullptr), EINVAL);

  // SetSize leaves the position; past the end reads nothing.
  ASSERT_EQ(f.SetSize(10), 0);
  ASSERT_EQ(f.GetSize(&size), 0);
  EXPECT_EQ(size, 10u);
  ASSERT_EQ(f.Tell(&pos), 0);
  EXPECT_EQ(pos, data.size() - 7);
  char c;
  // The position is still 3145728 in a file of 10 bytes. The read succeeds with a count of 0, the
  // same sign as an ordinary end of file.
  ASSERT_EQ(f.Read(&c, 1, &done), 0);
  EXPECT_EQ(done, 0u);

  // Sizes and offsets beyond 4 GiB (sparse file).
  const uint64_t big = (uint64_t{5} << 30) + 3;
  // big is 5368709123, which does not fit in 32 bits: an offset cut to 32 bits would land at
  // 1073741827. One byte written there makes the size 5368709124.
  ASSERT_EQ(f.WriteAt(big, "Z", 1, &done), 0);
  ASSERT_EQ(f.GetSize(&size), 0);
  EXPECT_EQ(size, big + 1);
  ASSERT_EQ(f.ReadAt(big, &c, 1, &done), 0);
  EXPECT_EQ(done, 1u);
  EXPECT_EQ(c, 'Z');
  ASSERT_EQ(f.Sync(), 0);
  EXPECT_EQ(f.Close(), 0);
  EXPECT_FALSE(f.IsOpen());
  // A second close finds nothing open and says so, instead of closing a descriptor number that may
  // by then belong to another file.
  EXPECT_EQ(f.Close(), EBADF);
}

TEST_F(FileTest, DispositionsBehaveAsNamed) {
  platform::File f;
  EXPECT_EQ(platform::File::Open(Path("none"), Opts(Access::kRead, Disposition::kOpenExisting), &f), ENOENT);
  EXPECT_EQ(platform::File::Open(Path("none"), Opts(Access::kWrite, Disposition::kTruncateExisting), &f), ENOENT);
  // kCreateAlways makes the file but not its missing parent folders.
  EXPECT_EQ(platform::File::Open(Path("no/such/x"), Opts(Access::kWrite, Disposition::kCreateAlways), &f), ENOENT);
  EXPECT_EQ(platform::File::Open("", Opts(Access::kRead, Disposition::kOpenExisting), &f), ENOENT);
  // f must not be left open by any of the failed opens above.
  EXPECT_FALSE(f.IsOpen());

  Put(Path("b"), "hello");
  // kCreateNew fails on an existing file and must leave its content as it was.
  EXPECT_EQ(platform::File::Open(Path("b"), Opts(Access::kWrite, Disposition::kCreateNew), &f), EEXIST);
  EXPECT_EQ(Slurp(Path("b")), "hello");
  // Nothing is written through these handles, so what Slurp finds afterwards is the work of the
  // disposition alone: kOpenAlways keeps "hello", while kCreateAlways and kTruncateExisting empty
  // the file.
  ASSERT_EQ(platform::File::Open(Path("b"), Opts(Access::kReadWrite, Disposition::kOpenAlways), &f), 0);
  f.Close();
  EXPECT_EQ(Slurp(Path("b")), "hello");
  ASSERT_EQ(platform::File::Open(Path("b"), Opts(Access::kWrite, Disposition::kCreateAlways), &f), 0);
  f.Close();
  EXPECT_EQ(Slurp(Path("b")), "");
  // The file is empty after the previous step, so it needs content again before the truncation can
  // show.
  Put(Path("b"), "again");
  ASSERT_EQ(platform::File::Open(Path("b"), Opts(Access::kWrite, Disposition::kTruncateExisting), &f), 0);
  f.Close();
  EXPECT_EQ(Slurp(Path("b")), "");
  // A folder cannot be opened for writing.
  EXPECT_EQ(platform::File::Open(dir_, Opts(Access::kWrite, Disposition::kOpenExisting), &f), EISDIR);
}

// A conflict is reported at once as EWOULDBLOCK; the open does not wait for the other handle to
// close.
TEST_F(FileTest, ShareModesRefuseConflictingOpensWithoutTruncating) {
  Put(Path("s"), "keep");
  platform::File writer;
  ASSERT_EQ(platform::File::Open(Path("s"), Opts(Access::kWrite, Disposition::kOpenExisting, Share::kRead), &writer), 0);
  platform::File reader;
  // A reader that grants read sharing only cannot join a writer.
  EXPECT_EQ(platform::File::Open(Path("s"), Opts(Access::kRead, Disposition::kOpenExisting, Share::kRead), &reader),
            EWOULDBLOCK);
  // A refused truncating open leaves the content alone.
  EXPECT_EQ(platform::File::Open(Path("s"), Opts(Access::kWrite, Disposition::kCreateAlways, Share::kNone), &reader),
            EWOULDBLOCK);
  // The sharing check has to come before the truncation. If the file were emptied first, an open
  // that is then refused would still have destroyed the content.
  EXPECT_EQ(Slurp(Path("s")), "keep");
  // Opens that ask for no sharing rules are not bound.
  EXPECT_EQ(platform::File::Open(Path("s"), Opts(Access::kRead, Disposition::kOpenExisting, Share::kAll), &reader), 0);
  // Both handles must be closed here: the writer would otherwise refuse the read-sharing opens
  // that follow.
  reader.Close();
  writer.Close();

  platform::File r1, r2, w;
  // Two readers that both grant read sharing get along, but a handle that grants nothing cannot
  // join them.
  ASSERT_EQ(platform::File::Open(Path("s"), Opts(Access::kRead, Disposition::kOpenExisting, Share::kRead), &r1), 0);
  EXPECT_EQ(platform::File::Open(Path("s"), Opts(Access::kRead, Disposition::kOpenExisting, Share::kRead), &r2), 0);
  EXPECT_EQ(platform::File::Open(Path("s"), Opts(Access::kReadWrite, Disposition::kOpenExisting, Share::kNone), &w),
            EWOULDBLOCK);
  // The claim on the file ends with the handle. The request refused just above succeeds unchanged
  // once both readers are closed.
  r1.Close();
  r2.Close();
  EXPECT_EQ(platform::File::Open(Path("s"), Opts(Access::kReadWrite, Disposition::kOpenExisting, Share::kNone), &w), 0);
}

TEST_F(FileTest, RangeLocksConflictBetweenOpensOfOneProcess) {
  Put(Path("l"), std::string(100, 'a'));
  platform::File a, b;
  ASSERT_EQ(platform::File::Open(Path("l"), Opts(Access::kReadWrite, Disposition::kOpenExisting), &a), 0);
  ASSERT_EQ(platform::File::Open(Path("l"), Opts(Access::kReadWrite, Disposition::kOpenExisting), &b), 0);
  // a and b are two opens in one process. Classic fcntl record locks belong to the process and
  // would not conflict here, so the lock has to belong to the open itself.
  ASSERT_EQ(a.LockRange(0, 10, true, true), 0);
  // Offset and length come first: bytes 5 to 14 overlap the locked bytes 0 to 9, while the range
  // from 10 to 19 below shares no byte with them.
  EXPECT_EQ(b.LockRange(5, 10, true, false), EWOULDBLOCK);
  EXPECT_EQ(b.LockRange(5, 10, false, false), EWOULDBLOCK);
  EXPECT_EQ(b.LockRange(10, 10, true, false), 0);  // adjacent range is free
  ASSERT_EQ(a.UnlockRange(0, 10), 0);
  EXPECT_EQ(b.LockRange(0, 10, true, false), 0);
  // Closing the description drops its locks.
  b.Close();
  // Until its close b held bytes 0 to 9 and 10 to 19 in two locks, and neither was released by an
  // UnlockRange call.
  EXPECT_EQ(a.LockRange(0, 0, true, false), 0);
}

TEST_F(FileTest, RenameNoReplaceNeverOverwrites) {
  Put(Path("from"), "new");
  Put(Path("to"), "old");
  EXPECT_EQ(platform::RenameNoReplace(Path("from"), Path("to")), EEXIST);
  // A refused rename leaves both names in place with their own content.
  EXPECT_EQ(Slurp(Path("to")), "old");
  EXPECT_EQ(Slurp(Path("from")), "new");
  EXPECT_EQ(platform::RenameNoReplace(Path("from"), Path("free")), 0);
  EXPECT_EQ(Slurp(Path("free")), "new");
  EXPECT_FALSE(fs::exists(Path("from")));
  EXPECT_EQ(platform::RenameNoReplace(Path("missing"), Path("x")), ENOENT);
  // Plain Rename is the contrast: the existing target is replaced without an error.
  EXPECT_EQ(platform::Rename(Path("free"), Path("to")), 0);
  EXPECT_EQ(Slurp(Path("to")), "new");
}

TEST_F(FileTest, AtomicWriteReplacesWholeFileAndLeavesNoTemporary) {
  Put(Path("target"), "old content that is longer");
  const std::string data = "fresh";
  // The new content is shorter than the old, so writing over the file without cutting it would
  // leave a tail of the old text.
  ASSERT_EQ(platform::WriteFileAtomically(Path("target"), data.data(), data.size()), 0);
  EXPECT_EQ(Slurp(Path("target")), "fresh");
  // Zero bytes still create the file, and the last argument gives its permission bits.
  ASSERT_EQ(platform::WriteFileAtomically(Path("created"), "", 0, 0600), 0);
  struct stat st;
  ASSERT_EQ(::stat(Path("created").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  // st_mode also carries the file type, which the mask 0777 takes away before the comparison.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<platform::DirectoryEntry> entries;
  ASSERT_EQ(platform::ListDirectory(dir_, &entries), 0);
  // The two are target and created. ListDirectory leaves out "." and "..", which DirectoryReader
  // does return.
  EXPECT_EQ(entries.size(), 2u);  // no temporary left behind

  // A target that cannot be replaced: the old folder stays, nothing is left.
  ASSERT_EQ(platform::CreateDirectory(Path("adir")), 0);
  EXPECT_NE(platform::WriteFileAtomically(Path("adir"), "x", 1), 0);
  ASSERT_EQ(platform::ListDirectory(dir_, &entries), 0);
  // target, created and adir. Three rather than five also shows that ListDirectory replaces what
  // the vector held before instead of adding to it.
  EXPECT_EQ(entries.size(), 3u);
  EXPECT_EQ(platform::WriteFileAtomically(Path("missing/f"), "x", 1), ENOENT);
  // A path that ends in a slash has no file name to write, which is EINVAL, while a missing parent
  // folder is ENOENT.
  EXPECT_EQ(platform::WriteFileAtomically(dir_ + "/", "x", 1), EINVAL);
}

// Temporaries of a process that ended before its rename go; those of a
// running process, and names that only look alike, stay.
TEST_F(FileTest, StaleTemporariesOfEndedProcessesAreRemoved) {
  const std::string own = std::to_string(::getpid());
  // The names are the target's name, ".tmp-", a process id, "-" and a number. These ids lie far
  // above the largest one Linux gives out, so no running process can own them.
  const char* gone[] = {"state.xml.tmp-2147483000-0", "state.xml.tmp-2147483001-17"};
  // In order: an id that is running, no number after the id, an id that is not a number, another
  // file's temporary, one part too many, and the target itself.
  const std::string kept[] = {"state.xml.tmp-" + own + "-3", "state.xml.tmp-2147483000", "state.xml.tmp-x-1",
                              "other.xml.tmp-2147483000-0", "state.xml.tmp-2147483000-1-2", "state.xml"};
  for (const char* name : gone) Put(Path(name), "x");
  for (const std::string& name : kept) Put(Path(name), "x");
  // The result is the count of files removed. A folder that does not exist counts as 0 and is not
  // an error.
  EXPECT_EQ(platform::RemoveStaleTemporaries(Path("state.xml")), 2u);
  for (const char* name : gone) EXPECT_FALSE(fs::exists(Path(name))) << name;
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(Path(name))) << name;
  EXPECT_EQ(platform::RemoveStaleTemporaries(Path("missing") + "/state.xml"), 0u);
}

// An id says who wrote a temporary only while its process can have been
// at work on it: one that a process took over after the file's last write
// (this process, started after a write an hour back) and one of a process
// that has ended but is not reaped yet (a zombie) name ended writers.
TEST_F(FileTest, StaleTemporariesOfReusedIdsAndOfZombiesAreRemoved) {
  const pid_t zombie = ::fork();
  ASSERT_GE(zombie, 0);
  // _exit skips the exit handlers and the stdio flush, so the child does not print the parent's
  // buffered test output a second time.
  if (zombie == 0) ::_exit(0);
  siginfo_t info{};
  // Waits until the child has ended, but WNOWAIT leaves it unreaped, so it is still a zombie when
  // the temporaries are scanned.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
  const std::string own = std::to_string(::getpid());
  const std::string reused = "state.xml.tmp-" + own + "-1";
  const std::string ended = "state.xml.tmp-" + std::to_string(zombie) + "-2";
  const std::string current = "state.xml.tmp-" + own + "-3";
  for (const std::string& name : {reused, ended, current}) Put(Path(name), "x");
  // reused and current carry the same process id, so the modification time is what separates them.
  // This needs a test process that started less than an hour ago.
  fs::last_write_time(Path(reused), fs::file_time_type::clock::now() - std::chrono::hours(1));
  // The scan has to run before the waitpid below. Once reaped, the child would be an ordinary
  // ended process and the zombie case would go untested.
  EXPECT_EQ(platform::RemoveStaleTemporaries(Path("state.xml")), 2u);
  ::waitpid(zombie, nullptr, 0);
  EXPECT_FALSE(fs::exists(Path(reused)));
  EXPECT_FALSE(fs::exists(Path(ended)));
  EXPECT_TRUE(fs::exists(Path(current))) << "this process may be at work on it";
}

TEST_F(FileTest, StatusAndFolderCalls) {
  platform::FileStatus st;
  EXPECT_EQ(platform::GetStatus(Path("nothing"), &st), ENOENT);
  EXPECT_EQ(platform::GetStatus("", &st), ENOENT);
  Put(Path("f"), "12345");
  // f is a regular file, so a path leading through it is ENOTDIR and not ENOENT.
  EXPECT_EQ(platform::GetStatus(Path("f/sub"), &st), ENOTDIR);
  ASSERT_EQ(platform::GetStatus(Path("f"), &st), 0);
  EXPECT_EQ(st.type, platform::FileType::kRegular);
  EXPECT_EQ(st.size, 5u);
  EXPECT_GT(st.modified_ns, 0);
  ASSERT_EQ(platform::CreateDirectory(Path("d")), 0);
  EXPECT_EQ(platform::CreateDirectory(Path("d")), EEXIST);
  // A regular file with that name gives EEXIST too, so EEXIST alone does not mean that a folder is
  // there.
  EXPECT_EQ(platform::CreateDirectory(Path("f")), EEXIST);
  EXPECT_EQ(platform::CreateDirectory(Path("x/y")), ENOENT);
  ASSERT_EQ(::symlink(Path("d").c_str(), Path("link").c_str()), 0);
  // The last argument says whether to follow a link. Without following, type describes the link
  // itself and target_type what it leads to.
  ASSERT_EQ(platform::GetStatus(Path("link"), &st, false), 0);
  EXPECT_EQ(st.type, platform::FileType::kSymlink);
  EXPECT_EQ(st.target_type, platform::FileType::kDirectory);
  ASSERT_EQ(platform::GetStatus(Path("link"), &st, true), 0);
  EXPECT_EQ(st.type, platform::FileType::kDirectory);
  ASSERT_EQ(::symlink(Path("gone").c_str(), Path("dangling").c_str()), 0);
  ASSERT_EQ(platform::GetStatus(Path("dangling"), &st, false), 0);
  // A link to nothing is no error when it is not followed; kNone in target_type is the sign of it.
  EXPECT_EQ(st.target_type, platform::FileType::kNone);
  EXPECT_EQ(platform::RemoveDirectory(Path("f")), ENOTDIR);
  EXPECT_EQ(platform::RemoveFile(Path("f")), 0);
  EXPECT_EQ(platform::RemoveDirectory(Path("d")), 0);
}

// A file moved away and back keeps its size, modification time and inode;
// only the change time tells. The system stamps it from a clock that moves
// in ticks, so the move is repeated until a tick has passed.
TEST_F(FileTest, AFileMovedAwayAndBackDiffersInItsChangeTimeAlone) {
  Put(Path("f"), "12345");
  platform::FileStatus before;
  ASSERT_EQ(platform::GetStatus(Path("f"), &before), 0);
  EXPECT_GT(before.changed_ns, 0);
  // Starting equal to before makes the loop run at least once.
  platform::FileStatus after = before;
  // The limit turns a change time that stays the same into a failed check below instead of an
  // endless loop, and steady_clock is not moved by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (after.changed_ns == before.changed_ns && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(platform::Rename(Path("f"), Path("away")), 0);
    ASSERT_EQ(platform::Rename(Path("away"), Path("f")), 0);
    ASSERT_EQ(platform::GetStatus(Path("f"), &after), 0);
  }
  EXPECT_GT(after.changed_ns, before.changed_ns);
  EXPECT_EQ(after.size, before.size);
  EXPECT_EQ(after.modified_ns, before.modified_ns);
  // An inode number is unique within one device only, so it takes both values to say that this is
  // the same file.
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.device, before.device);
}

TEST_F(FileTest, DirectoryReaderListsDotEntriesAndTypes) {
  Put(Path("one"), "1");
  ASSERT_EQ(platform::CreateDirectory(Path("sub")), 0);
  platform::DirectoryReader reader;
  ASSERT_EQ(reader.Open(dir_), 0);
  std::set<std::string> names;
  platform::DirectoryEntry e;
  bool end = false;
  for (;;) {
    // The end of the folder is not an error: Next returns 0 and sets end, so e is looked at only
    // after both have been checked.
    ASSERT_EQ(reader.Next(&e, &end), 0);
    if (end) break;
    names.insert(e.name);
    if (e.name == "one") {
      EXPECT_EQ(e.type, platform::FileType::kRegular);
    }
    if (e.name == "sub" || e.name == "." || e.name == "..") {
      EXPECT_EQ(e.type, platform::FileType::kDirectory);
    }
  }
  // Folders are listed in no fixed order, so the names are compared as a set.
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "one", "sub"}));
  ASSERT_EQ(reader.Next(&e, &end), 0);  // stays at the end
  EXPECT_TRUE(end);
  reader.Close();
  EXPECT_EQ(reader.Next(&e, &end), EBADF);
  EXPECT_EQ(reader.Open(Path("missing")), ENOENT);
  EXPECT_EQ(reader.Open(Path("one")), ENOTDIR);
  std::vector<platform::DirectoryEntry> entries;
  EXPECT_EQ(platform::ListDirectory(Path("missing"), &entries), ENOENT);
}

TEST(PlatformFileErrors, ErrnoValuesBecomeWindowsNumbersOfTheSameMeaning) {
  struct Case {
    int error;
    uint32_t win32;
  };
  // The expected values are literal numbers, so a wrong constant cannot agree with itself.
  // EWOULDBLOCK, which File::Open returns for a sharing conflict, becomes 32 just as ETXTBSY does.
  const Case cases[] = {
      {0, 0},         {ENOENT, 2},     {ENOTDIR, 3},    {EMFILE, 4},        {EACCES, 5},   {EPERM, 5},
      {EROFS, 5},     {EISDIR, 5},     {EBADF, 6},      {ENOMEM, 8},        {EXDEV, 17},   {EWOULDBLOCK, 32},
      {ETXTBSY, 32},  {ENOSYS, 50},    {ENOTSUP, 50},   {EINVAL, 87},       {ENOSPC, 112}, {EDQUOT, 112},
      {ERANGE, 122},  {ENOTEMPTY, 145}, {EBUSY, 170},   {EEXIST, 183},      {ENAMETOOLONG, 206},
      {EFBIG, 223},   {EIO, 1117},     {ELOOP, 1921},   {EPIPE, 31},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::Win32ErrorFromFileErrno(c.error), c.win32) << c.error;
  }
}

// Gives the path tests an address that lies inside this program.
int SymbolInThisProgram() { return 1; }

TEST(PlatformProgramPaths, ExecutableAndModuleFoldersAgree) {
  std::string exe;
  ASSERT_EQ(platform::GetExecutablePath(&exe), 0);
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe[0], '/');
  EXPECT_TRUE(fs::exists(exe));
  std::string module;
  ASSERT_EQ(platform::GetModulePath(reinterpret_cast<const void*>(&SymbolInThisProgram), &module), 0);
  // Both lookups must spell the path alike, so that comparing strings tells whether an address
  // belongs to the main program.
  EXPECT_EQ(module, exe);
  std::string folder;
  ASSERT_EQ(platform::GetModuleDirectory(reinterpret_cast<const void*>(&SymbolInThisProgram), &folder), 0);
  EXPECT_EQ(folder, fs::path(exe).parent_path().string());
  // A library function lies in another binary, found by its full path.
  ASSERT_EQ(platform::GetModulePath(reinterpret_cast<const void*>(&::strlen), &module), 0);
  EXPECT_EQ(module[0], '/');
  // This needs a C library linked as a shared one. Linked statically, strlen would lie in this
  // program and the two paths would be equal.
  EXPECT_NE(module, exe);
  int local = 0;
  EXPECT_EQ(platform::GetModulePath(&local, &module), ENOENT);  // a stack address

  // The raw read reports a cut name by filling the whole buffer.
  char small[4];
  size_t n = 0;
  ASSERT_EQ(platform::ReadExecutablePath(small, sizeof small, &n), 0);
  // A count equal to the buffer size means the name may be cut, so a caller has to try again with
  // a larger buffer.
  EXPECT_EQ(n, sizeof small);
  std::vector<char> large(exe.size() + 10);
  ASSERT_EQ(platform::ReadExecutablePath(large.data(), large.size(), &n), 0);
  // With 10 bytes to spare, n stays below the buffer size and the name is whole. The count marks
  // its end, so the string is built from pointer and length.
  EXPECT_EQ(std::string(large.data(), n), exe);
}

// What a path names now, however it is spelled; nothing for a path that
// names nothing.
TEST_F(FileTest, ResolvePathNamesWhatAPathNamesNow) {
  fs::create_directories(Path("blue/core"));
  fs::create_directory_symlink(Path("blue"), Path("cur"));
  // The temporary folder may itself be reached through a link, so the expected path is built from
  // its resolved form.
  const std::string real = fs::canonical(dir_).string() + "/blue";
  const std::string before = fs::current_path().string();
  // The cases "cur/" and "./blue//." are relative and need dir_ as the current folder.
  fs::current_path(dir_);
  const struct {
    std::string path;
    platform::Error error;
  } cases[] = {
      {Path("blue"), 0},        {Path("blue/"), 0},     {Path("./blue//core/.."), 0}, {Path("cur"), 0},
      {"cur/", 0},              {"./blue//.", 0},       {Path("missing"), ENOENT},    {"", ENOENT},
  };
  // The spellings that succeed all end at blue: cur is a link to it, "core/.." steps back out to
  // it, and extra slashes and dots fall away. On failure the output string must keep its old
  // value.
  for (const auto& c : cases) {
    std::string resolved = "untouched";
    EXPECT_EQ(platform::ResolvePath(c.path, &resolved), c.error) << c.path;
    EXPECT_EQ(resolved, c.error == 0 ? real : "untouched") << c.path;
  }
  fs::current_path(before);
}

TEST(PlatformProgramPaths, CurrentDirectoryRoundTrip) {
  std::string before;
  ASSERT_EQ(platform::GetCurrentDirectory(&before), 0);
  EXPECT_EQ(before, fs::current_path().string());
  EXPECT_EQ(platform::SetCurrentDirectory("/nonexistent-folder-zep"), ENOENT);
  ASSERT_EQ(platform::SetCurrentDirectory("/"), 0);
  std::string now;
  ASSERT_EQ(platform::GetCurrentDirectory(&now), 0);
  EXPECT_EQ(now, "/");
  // The current folder belongs to the whole process, so it is put back for the tests that run
  // later.
  ASSERT_EQ(platform::SetCurrentDirectory(before), 0);
  EXPECT_EQ(platform::CurrentProcessId(), static_cast<int64_t>(::getpid()));
}

}  // namespace
