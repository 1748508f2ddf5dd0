// The bounded wait of the path tests: a call that hangs on a FIFO fails the
// test that waits for it with that test's message, and has ended by then, so
// it never writes into a finished frame; a call that never returns ends the
// program with a message naming the test instead of crashing it later.
#include <zep_testing/path_kinds.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Short on purpose: each case here must reach the limit.
constexpr std::chrono::milliseconds kShortLimit{300};

class ReturnsWithinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zep_returns_within_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string Fifo(const std::string& name) {
    const std::string path = dir + "/" + name;
    EXPECT_TRUE(zep_testing::PlantPath(path, zep_testing::PathKind::kFifo));
    return path;
  }

  std::string dir;
};

// Reads a FIFO to its end (the open waits for a writer).
std::string ReadFifo(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open failed";
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

TEST_F(ReturnsWithinTest, ACallHangingOnItsFifosIsLetGoAndHasEndedWhenTheAnswerComes) {
  struct Case {
    const char* name;
    std::vector<std::string> fifos;
    // Runs the hanging call; writes its outcome into the test's frame.
    std::function<void(std::string*)> call;
    const char* outcome;
  };
  const std::string one = Fifo("one"), two = Fifo("two"), out = Fifo("out");
  const std::vector<Case> cases = {
      {"a reader waiting in the open", {one}, [&](std::string* outcome) { *outcome = "read '" + ReadFifo(one) + "'"; },
       "read ''"},
      {"a reader meeting two FIFOs in turn", {one, two},
       [&](std::string* outcome) { *outcome = "read '" + ReadFifo(one) + ReadFifo(two) + "'"; }, "read ''"},
      {"a writer of more than a pipe holds", {out},
       [&](std::string* outcome) {
         const int fd = ::open(out.c_str(), O_WRONLY | O_CLOEXEC);
         const std::string bytes(256 * 1024, 'x');
         std::size_t written = 0;
         for (ssize_t n; fd >= 0 && written < bytes.size() &&
                         (n = ::write(fd, bytes.data() + written, bytes.size() - written)) > 0;)
           written += static_cast<std::size_t>(n);
         if (fd >= 0) ::close(fd);
         *outcome = "wrote " + std::to_string(written);
       },
       "wrote 262144"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string outcome = "not returned";
    EXPECT_FALSE(zep_testing::ReturnsWithin(kShortLimit, [&] { c.call(&outcome); }, c.fifos));
    // The answer came after the call had ended: what it wrote is there.
    EXPECT_EQ(outcome, c.outcome);
  }
}

// The failure of a hang is an ordinary failure of the test, with the test's
// message; the program goes on with the next assertion and the next test.
std::string g_fifo;

void WaitForAHangingReader() {
  EXPECT_TRUE(zep_testing::ReturnsWithin(kShortLimit, [] { ReadFifo(g_fifo); }, {g_fifo}))
      << "the reader of the planted FIFO hangs";
}

TEST_F(ReturnsWithinTest, AHangFailsTheTestWithItsMessage) {
  g_fifo = Fifo("planted");
  EXPECT_NONFATAL_FAILURE(WaitForAHangingReader(), "the reader of the planted FIFO hangs");
  EXPECT_TRUE(zep_testing::ReturnsWithin(zep_testing::kHangLimit, [] {}));
}

// A call that nothing lets go (here a read of a pipe that nobody writes) ends
// the program in order, naming the test, once the further wait has passed.
TEST(ReturnsWithinDeathTest, ACallThatNeverReturnsEndsTheProgramWithAMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int ends[2];
        if (::pipe(ends) != 0) std::_Exit(2);
        zep_testing::ReturnsWithin(
            kShortLimit,
            [&] {
              char c;
              (void)::read(ends[0], &c, 1);
            },
            {}, kShortLimit);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(1),
      "ReturnsWithinDeathTest\\.ACallThatNeverReturnsEndsTheProgramWithAMessage: the call under ReturnsWithin has "
      "not returned within 300 ms, nor 300 ms after its FIFOs were let go");
}

}  // namespace
