// The command line of zep-demo: what is accepted and the one-line texts of
// what is refused.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demo_args.h"

namespace zepdemo {
namespace {

// Puts a program name in front because ParseDemoArgs starts reading at argv[1]. The vector is
// taken by value, so the insert does not touch the caller's list.
bool Parse(std::vector<const char*> args, DemoArgs& out, std::string& error) {
  args.insert(args.begin(), "zep-demo");
  return ParseDemoArgs(static_cast<int>(args.size()), args.data(), out, error);
}

TEST(DemoArgsTest, FoldersAndMessagesInAnyOrder) {
  DemoArgs a;
  std::string error;
  // After "--" the argument "--odd-name.eml" is a message and not an unknown option; "-" would be
  // one even without it.
  ASSERT_TRUE(Parse({"m1.eml", "--work", "w", "m2.eml", "--update", "u", "--", "--odd-name.eml", "-"}, a, error))
      << error;
  EXPECT_EQ(a.updateFolder, "u");
  EXPECT_EQ(a.workingFolder, "w");
  EXPECT_EQ(a.messages, (std::vector<std::string>{"m1.eml", "m2.eml", "--odd-name.eml", "-"}));
  EXPECT_FALSE(a.help);

  DemoArgs help;
  ASSERT_TRUE(Parse({"--help"}, help, error));
  EXPECT_TRUE(help.help);
}

TEST(DemoArgsTest, RefusalsSayWhatIsWrong) {
  struct Case {
    std::vector<const char*> args;
    const char* error;
  };
  // Rows with several faults pin the order of the checks: the empty command line lacks all three
  // parts and is told about --update first. Errors met inside the loop win over missing parts, so
  // a lone "--update" is told it needs a folder.
  const Case cases[] = {
      {{}, "missing --update DIR"},
      {{"--work", "w", "m.eml"}, "missing --update DIR"},
      {{"--update", "u", "m.eml"}, "missing --work DIR"},
      {{"--update", "u", "--work", "w"}, "no message files given"},
      {{"--update"}, "--update needs a folder"},
      {{"--update", "u", "--work"}, "--work needs a folder"},
      {{"--update", "", "--work", "w", "m"}, "--update needs a folder, not an empty text"},
      {{"--update", "u", "--update", "v", "--work", "w", "m"}, "--update given twice"},
      {{"--update", "u", "--work", "w", "--verbose", "m"}, "unknown option '--verbose'"},
  };
  for (const Case& c : cases) {
    DemoArgs a;
    // A marker value: in the "given twice" row "u" has already been stored when parsing fails, and
    // it must not reach the caller.
    a.updateFolder = "untouched";
    std::string error;
    EXPECT_FALSE(Parse(c.args, a, error)) << c.error;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(a.updateFolder, "untouched");  // nothing half-filled
  }
}

TEST(DemoArgsTest, TranscriptBesideTheMessage) {
  // The dot in the folder name "a.b" stays, and of "m.tar.eml" only ".eml" is replaced.
  const std::pair<const char*, const char*> cases[] = {
      {"samples/05-relayed.eml", "samples/05-relayed.smtp"},
      {"/tmp/x/message", "/tmp/x/message.smtp"},
      {"a.b/c.eml", "a.b/c.smtp"},
      {"m.tar.eml", "m.tar.smtp"},
  };
  for (auto [message, transcript] : cases) EXPECT_EQ(TranscriptPathFor(message), transcript) << message;
}

}  // namespace
}  // namespace zepdemo
