/*
 * Checks the parser, the lookups, the freeing of nodes and the error messages by comparing exact
 * text. Grammar cases go through Parse, which runs a string through the parser and returns the
 * tree as Show prints it, the errors written and the final line counter. The later tests call the
 * library directly: one lets several threads write into a pipe, and the fixture at the end puts
 * files into a temporary folder for ParseConfigFile. Messages are compared down to their spaces,
 * so a change of wording in the library has to be made here too.
 */
#include <zepfilter/config_syntax.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <zep_testing/path_kinds.h>

namespace {

namespace fs = std::filesystem;
using namespace zepfilter;

// A tree as text: strings in brackets, dictionaries in braces, arrays in
// parentheses, each node followed by @line.
std::string Show(const ConfigItem& item) {
  // B = (0, 39); at the root prints as {B=([0]@1,[39]@1)@1;}@1. Keys carry no line of their own,
  // and texts are printed raw, so a line feed in a value shows up as one.
  std::string text;
  switch (item.type) {
    case kConfigString: text = "[" + item.text + "]"; break;
    case kConfigDictionary:
      text = "{";
      for (std::size_t i = 0; i < item.keys.size(); ++i) text += item.keys[i] + "=" + Show(item.values[i]) + ";";
      text += "}";
      break;
    case kConfigArray:
      text = "(";
      for (std::size_t i = 0; i < item.values.size(); ++i) text += (i ? "," : "") + Show(item.values[i]);
      text += ")";
      break;
    default: text = "?";
  }
  return text + "@" + std::to_string(item.line);
}

// An empty tree can stand for failure because even an empty file that parses prints as {}@1.
struct Parsed {
  std::string tree;    // empty when the parse failed
  std::string errors;  // what config_error wrote
  int line = 0;        // the line counter afterwards
};

Parsed Parse(std::string_view text) {
  Parsed result;
  // The output goes to a callback instead of a descriptor, so the errors collect in the result in
  // the order they are written.
  Output out([&result](std::string_view piece) { result.errors.append(piece); });
  ConfigReporter errors(out);
  errors.set_file("HMXZEP.cfg");
  TextSource source(text);
  ConfigParser parser(source, errors);
  std::unique_ptr<ConfigItem> root = parser.config_parse_dictionary();
  if (root) result.tree = Show(*root);
  // Taken whether or not the parse succeeded, so it can also tell how far a failed parse got.
  result.line = parser.line;
  return result;
}

// Two forms of heading, as config_error adds a line only when it is given an item that has one.
// Errors in words and values pass no item and put the line into the message, so they use Error; a
// missing '=' or ';' passes the dictionary and uses ErrorAt.
std::string Error(const std::string& message) { return "* Error in HMXZEP.cfg \n* " + message + "\n"; }
std::string ErrorAt(int line, const std::string& message) {
  return "* Error in HMXZEP.cfg line " + std::to_string(line) + " \n* " + message + "\n";
}

struct Case {
  const char* name;
  std::string input;
  std::string tree;    // "" = the parse fails
  std::string errors;  // expected config_error output
};

// Each row is parsed on its own, with a fresh parser and reporter, so no line count or message
// carries over from the row before.
TEST(ConfigSyntax, GrammarTable) {
  const Case cases[] = {
      {"empty file", "", "{}@1", ""},
      {"blanks and comments only", " \t\r\n# note\n\x01\x1f", "{}@1", ""},
      {"bare words", "UseCloud = No;", "{UseCloud=[No]@1;}@1", ""},
      {"all word characters", "k = aZ09!-.@_;", "{k=[aZ09!-.@_]@1;}@1", ""},
      {"quoted keeps backslash e", "Header = \"X-A: ^1\\eX-B: ^2\";", "{Header=[X-A: ^1\\eX-B: ^2]@1;}@1", ""},
      {"escapes stand for the character", "k = \"a\\\"b\\\\c\\nd\";", "{k=[a\"b\\cnd]@1;}@1", ""},
      {"quoted key", "\"odd key\" = v;", "{odd key=[v]@1;}@1", ""},
      {"escaped line feed is kept and not counted", "k = \"a\\\nb\";\nz = 1;", "{k=[a\nb]@1;z=[1]@2;}@1", ""},
      {"word ends at a non-word character", "k=v;x=(a)w;", "", ErrorAt(1, "Syntax error: ';' expected")},
      {"host with port must be quoted", "ProxyServerHost = proxy:8080;", "",
       ErrorAt(1, "Syntax error: ';' expected")},
      {"quoted host with port", "ProxyServerHost = \"proxy:8080\";", "{ProxyServerHost=[proxy:8080]@1;}@1", ""},
      {"array with commas", "B = (0, 39, 76);", "{B=([0]@1,[39]@1,[76]@1)@1;}@1", ""},
      {"array of blanks only", "B = (a b\nc);", "{B=([a]@1,[b]@1,[c]@2)@1;}@1", ""},
      {"two commas in a row", "B = (a,,b);", "", Error("Line 1: unexpected character ','")},
      {"empty array", "B = ();", "{B=()@1;}@1", ""},
      {"nested dictionary", "D = { A = x; E = { S = \"y\"; }; };",
       "{D={A=[x]@1;E={S=[y]@1;}@1;}@1;}@1", ""},
      {"same key twice kept in order", "k = 1; k = 2;", "{k=[1]@1;k=[2]@1;}@1", ""},
      {"comment after a value counts its line once", "a = 1; # one\nb = 2;\n", "{a=[1]@1;b=[2]@2;}@1", ""},
      {"line of a value after blank lines", "\n\na =\n\n v;", "{a=[v]@5;}@1", ""},
      {"top-level brace ends the parse", "a = 1; } this is $$ never read", "{a=[1]@1;}@1", ""},
      {"nested dictionary closed by the end", "D = { a = 1;", "", ErrorAt(1, "Syntax error: ';' expected")},
      {"array closed by the end after an element", "B = (1, 2", "", ErrorAt(1, "Syntax error: ';' expected")},
      {"quoted string cut by the end", "k = \"abc", "", ErrorAt(1, "Syntax error: ';' expected")},
      {"line feed inside quotes", "a = 1;\nk = \"ab\ncd\";", "", Error("Line 2: unterminated string 'ab'")},
      {"missing equals", "key value;", "", ErrorAt(1, "Syntax error: '=' expected after 'key'")},
      {"missing semicolon", "a = 1\nb = 2;", "", ErrorAt(1, "Syntax error: ';' expected")},
      {"unexpected character", "a = 1;\n\n:b = 2;", "", Error("Line 3: unexpected character ':'")},
      {"byte above 127 outside quotes", "k = \xc3\xa9t\xc3\xa9;", "", Error("Line 1: unexpected character '\\xC3'")},
      {"bytes above 127 inside quotes", "k = \"\xc3\xa9t\xc3\xa9\";", "{k=[\xc3\xa9t\xc3\xa9]@1;}@1", ""},
      {"value missing at the end", "k =", "", Error("Line 1: unexpected end of file")},
      {"equals missing at the end", "k", "", ErrorAt(1, "Syntax error: '=' expected after 'k'")},
      {"error deep inside fails the whole file", "a = 1; D = { x = (1, 2, {y = ;}); };", "",
       Error("Line 1: unexpected character ';'")},
  };
  for (const Case& c : cases) {
    const Parsed got = Parse(c.input);
    // EXPECT rather than ASSERT, so one failing row does not hide the rest; the name tells the
    // rows apart.
    EXPECT_EQ(got.tree, c.tree) << c.name;
    EXPECT_EQ(got.errors, c.errors) << c.name;
  }
}

// The only cases where a nested value is closed by the end of the file and
// the file still parses: the end comes where the top level may end too.
TEST(ConfigSyntax, EndOfFileClosesNestedValuesAsTheValueParser) {
  // Messages are discarded, since only the results matter here.
  Output out([](std::string_view) {});
  ConfigReporter errors(out);
  TextSource array_text("(1, 2");
  ConfigParser arrays(array_text, errors);
  // config_parse_value asks for no ';' after the value, so the end that closes the array is also a
  // valid end of the input. The same array as a dictionary entry fails, as the table above shows.
  std::unique_ptr<ConfigItem> array = arrays.config_parse_value();
  ASSERT_TRUE(array);
  EXPECT_EQ(Show(*array), "([1]@1,[2]@1)@1");
  TextSource dictionary_text("{ a = 1;");
  ConfigParser dictionaries(dictionary_text, errors);
  std::unique_ptr<ConfigItem> dictionary = dictionaries.config_parse_value();
  ASSERT_TRUE(dictionary);
  EXPECT_EQ(Show(*dictionary), "{a=[1]@1;}@1");
  // The text ends right after a backslash. The word is accepted without it, leaving abc.
  TextSource quoted_text("\"abc\\");
  ConfigParser quoted(quoted_text, errors);
  std::string word;
  EXPECT_TRUE(quoted.config_read_word(&word));
  EXPECT_EQ(word, "abc");
}

TEST(ConfigSyntax, LineCounterCountsEveryLineFeedBetweenTokens) {
  // Line feeds after a = 1;, after the comment, on the blank line and at the very end take the
  // counter from 1 to 5. The escaped one inside the quotes is not counted.
  EXPECT_EQ(Parse("a = 1;\n# c\n\nb = \"x\\\ny\";\n").line, 5);
  // A comment counts as a line even when the end of the text cuts it off, so the counter goes from
  // 1 to 2.
  EXPECT_EQ(Parse("# only a comment").line, 2);
}

TEST(ConfigSyntax, NestingIsBounded) {
  // As many brackets as the limit allows. They fit exactly, because the root dictionary around
  // them is not counted as a level; the extra pair in too_deep is one too many.
  const std::string open(kConfigMaxNesting, '('), close(kConfigMaxNesting, ')');
  EXPECT_NE(Parse("k = " + open + close + ";").tree, "");
  const Parsed too_deep = Parse("k = (" + open + close + ");");
  EXPECT_EQ(too_deep.tree, "");
  EXPECT_EQ(too_deep.errors, Error("Line 1: values nested deeper than 100 levels"));
  // Far deeper input is refused the same way, without exhausting the stack.
  EXPECT_EQ(Parse("k = " + std::string(1000000, '{')).tree, "");
}

TEST(ConfigSyntax, LookupsAndTheirMessages) {
  std::string written;
  Output out([&written](std::string_view piece) { written.append(piece); });
  ConfigReporter errors(out);
  errors.set_file("/etc/HMXZEP.cfg");
  TextSource source("Header = a;\nHeader = b;\nB = (1);\nD = { x = y; };\n");
  ConfigParser parser(source, errors);
  std::unique_ptr<ConfigItem> root = parser.config_parse_dictionary();
  ASSERT_TRUE(root);

  const ConfigItem* header = config_find_entry(root.get(), "Header", kConfigString, errors);
  ASSERT_NE(header, nullptr);
  // The later of the two Header entries wins.
  EXPECT_EQ(header->text, "b");
  // For a string, count() is the length of its text, here the single byte of b.
  EXPECT_EQ(header->count(), 1u);
  EXPECT_EQ(config_find_entry(root.get(), "header", 0, errors), nullptr);  // case-sensitive
  EXPECT_EQ(config_find_entry(nullptr, "Header", 0, errors), nullptr);
  // A missing key and a null dictionary are both answered with null and no message.
  EXPECT_EQ(written, "");

  // An expected type of 0 accepts any type.
  const ConfigItem* bars = config_find_entry(root.get(), "B", 0, errors);
  ASSERT_NE(bars, nullptr);
  EXPECT_EQ(bars->count(), 1u);
  // The key exists but its type does not fit, so this null does come with a message, which names
  // the line of the value.
  EXPECT_EQ(config_find_entry(root.get(), "B", kConfigString, errors), nullptr);
  EXPECT_EQ(written, "* Error in /etc/HMXZEP.cfg line 3 \n* incorrect value type; expected String got Array\n");
  // Cleared so that the next comparison sees only the next message.
  written.clear();
  // The array itself is passed as the dictionary, so the type check refuses it before any key is
  // compared.
  EXPECT_EQ(config_find_entry(bars, "x", 0, errors), nullptr);
  EXPECT_EQ(written, "* Error in /etc/HMXZEP.cfg line 3 \n* wrong item type (Array), dictionary expected\n");
}

TEST(ConfigSyntax, FreeingMarksTheNodeAndRefusesUnknownTypes) {
  std::string written;
  Output out([&written](std::string_view piece) { written.append(piece); });
  ConfigReporter errors(out);
  TextSource source("D = { a = (1, 2); };");
  ConfigParser parser(source, errors);
  std::unique_ptr<ConfigItem> root = parser.config_parse_dictionary();
  ASSERT_TRUE(root);
  config_free_item(*root, errors);
  EXPECT_EQ(root->type, kConfigFreed);
  // The node stays usable for questions: its type is no longer one that count() knows, which gives
  // 0.
  EXPECT_EQ(root->count(), 0u);
  EXPECT_EQ(written, "");
  config_free_item(*root, errors);
  // The second call finds the type left by the first, printed as 0. The two spaces after "in"
  // surround an empty file name, since set_file was not called, and the line survives the freeing.
  EXPECT_EQ(written, "* Error in  line 1 \n* Can't deallocate: unknown item type (0)\n");
}

// Configuration errors (two lines each) written while other threads write
// replies to the same pipe arrive whole, never cut by a reply.
TEST(ConfigSyntax, ErrorsNeverCutIntoOtherLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  // The reader has to run while the writers do, because a pipe holds a limited amount and a full
  // one blocks whoever writes to it.
  std::thread reader([&] {
    char buffer[8192];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(n));
  });
  {
    Output out(fds[1]);
    ConfigReporter errors(out);
    errors.set_file("/etc/HMXZEP.cfg");
    std::vector<std::thread> writers;
    // Four threads write errors and four write replies, 300 each, which gives the 1200 of each
    // kind counted at the end.
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&errors, t] {
        for (int i = 0; i < 300; ++i) errors.config_error(nullptr, "Missing item %d-%d", t, i);
      });
      writers.emplace_back([&out, t] {
        for (int i = 0; i < 300; ++i) out.log_printf("q%d-%d ADDHEADER \"X-Junk-Score: %d\"\n", t, i, i);
      });
    }
    for (std::thread& w : writers) w.join();
  }
  ::close(fds[1]);
  // read returns 0 only once the write end is closed, so the close has to come before this join.
  // After it, received belongs to this thread alone.
  reader.join();
  ::close(fds[0]);
  std::istringstream lines(received);
  std::string line;
  int errors_seen = 0, replies_seen = 0;
  while (std::getline(lines, line)) {
    // A heading must be followed directly by its second line. Had a reply come between them, the
    // next line would begin with q and the prefix check would fail.
    if (line == "* Error in /etc/HMXZEP.cfg ") {
      ASSERT_TRUE(std::getline(lines, line));
      ASSERT_EQ(line.rfind("* Missing item ", 0), 0u) << line;
      ++errors_seen;
    } else {
      ASSERT_EQ(line.rfind("q", 0), 0u) << line;
      ++replies_seen;
    }
  }
  EXPECT_EQ(errors_seen, 1200);
  EXPECT_EQ(replies_seen, 1200);
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it picks over the X characters, so the pattern must be a writable
    // array.
    char pattern[] = "/tmp/zep_syntax_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(ConfigFileTest, FilesAreParsedAndOpenFailuresReported) {
  std::string written;
  Output out([&written](std::string_view piece) { written.append(piece); });
  ConfigReporter errors(out);
  const std::string path = (dir / "HMXZEP.cfg").string();
  // Starts as true, so the check below proves that ParseConfigFile itself set it to false.
  bool opened = true;
  EXPECT_EQ(ParseConfigFile(path, errors, &opened), nullptr);
  EXPECT_FALSE(opened);
  EXPECT_EQ(written, "* Error in " + path + " \n* unable to open file\n");
  // The path is recorded even though the file could not be opened.
  EXPECT_EQ(errors.file(), path);

  written.clear();
  EXPECT_EQ(ParseConfigFile(dir.string(), errors, &opened), nullptr);  // a folder
  EXPECT_FALSE(opened);
  EXPECT_EQ(written, "* Error in " + dir.string() + " \n* unable to open file\n");

  // Larger than one read buffer, so the parse crosses buffer refills.
  std::string text;
  // A line takes 16 bytes plus its number twice, about 498,000 bytes for all 20000.
  for (int i = 0; i < 20000; ++i) text += "Key" + std::to_string(i) + " = \"value " + std::to_string(i) + "\";\n";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is parsed.
  std::ofstream(path) << text;
  written.clear();
  std::unique_ptr<ConfigItem> root = ParseConfigFile(path, errors, &opened);
  ASSERT_TRUE(root);
  EXPECT_TRUE(opened);
  EXPECT_EQ(written, "");
  ASSERT_EQ(root->count(), 20000u);
  EXPECT_EQ(root->values[19999].text, "value 19999");
  EXPECT_EQ(root->values[19999].line, 20000);
}

// The configuration and the statistics dump are read from the program
// folder: anything there that is not a regular file is refused at once, as a
// missing file is (a FIFO would hold the start for good, /dev/zero would
// feed the parser without end).
TEST_F(ConfigFileTest, OnlyRegularFilesAreReadAndNothingElseHolds) {
  for (const zep_testing::PathKind kind : zep_testing::AllPathKinds()) {
    SCOPED_TRACE(zep_testing::PathKindName(kind));
    const std::string path = (dir / "HMXZEP.cfg").string();
    ASSERT_TRUE(zep_testing::PlantPath(path, kind, "Key = \"value\";\n"));
    std::string written;
    Output out([&written](std::string_view piece) { written.append(piece); });
    ConfigReporter errors(out);
    std::unique_ptr<ConfigItem> root;
    bool opened = false;
    // Failing here ends the whole test, so root is looked at only after the call has returned in
    // time.
    ASSERT_TRUE(zep_testing::ReturnsWithin(
        zep_testing::kHangLimit, [&] { root = ParseConfigFile(path, errors, &opened); }, {path}));
    if (kind == zep_testing::PathKind::kRegular) {
      ASSERT_TRUE(root);
      EXPECT_EQ(root->count(), 1u);
      EXPECT_EQ(written, "");
    } else {
      EXPECT_FALSE(root);
      EXPECT_FALSE(opened);
      // The same message as for a missing file, whatever kind of path was planted.
      EXPECT_EQ(written, "* Error in " + path + " \n* unable to open file\n");
    }
  }
}

}  // namespace
