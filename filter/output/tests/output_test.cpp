#include <zepfilter/output.h>

#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using zepfilter::Output;

// Many threads writing lines of different lengths (some longer than a pipe
// writes atomically) to one pipe: every line arrives whole and exactly once.
TEST(Output, ThreadsSharingOnePipeNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  std::thread reader([&] {
    char buffer[8192];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(n));
  });
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  {
    Output out(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&out, t] {
        for (int i = 0; i < kLines; ++i) {
          const std::string fill(static_cast<size_t>((i * 97 + t * 13) % 9000), static_cast<char>('a' + t));
          out.log_printf("q%d-%d ADDHEADER \"%s\"\n", t, i, fill.c_str());
        }
      });
    }
    for (std::thread& w : writers) w.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::istringstream lines(received);
  std::string line;
  std::set<std::string> seen;
  while (std::getline(lines, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "q%d-%d", &t, &i), 2) << line.substr(0, 40);
    const std::string fill(static_cast<size_t>((i * 97 + t * 13) % 9000), static_cast<char>('a' + t));
    ASSERT_EQ(line, "q" + std::to_string(t) + "-" + std::to_string(i) + " ADDHEADER \"" + fill + "\"");
    EXPECT_TRUE(seen.insert(line.substr(0, line.find(' '))).second);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(Output, DebugLinesOnlyWhenSwitchedOnAndPrefixed) {
  std::string text;
  Output out([&text](std::string_view piece) { text.append(piece); });
  out.debug_printf("waiting for the %s scan\n", "1st");
  EXPECT_EQ(text, "");
  out.set_debug(true);
  out.debug_printf("waiting for the %s scan\n", "1st");
  out.log_printf("%s INTF 3 PROD=ZEPR\n", "q7");
  EXPECT_EQ(text, "* waiting for the 1st scan\nq7 INTF 3 PROD=ZEPR\n");
}

TEST(Output, FormatsTextsOfAnyLength) {
  const std::string long_text(5000, 'x');
  EXPECT_EQ(zepfilter::FormatString("<%s>%d", long_text.c_str(), 42), "<" + long_text + ">42");
  EXPECT_EQ(zepfilter::FormatString("%3d|", 7), "  7|");
}

}  // namespace
