// The JSON-like text tree: reader, writer, escapes, node operations, the
// buffered stream source, and "C"-locale number text.
#include <gtest/gtest.h>

#include <clocale>
#include <locale>
#include <string>

#include <storage/char_io.h>
#include <storage/json_node.h>
#include <storage/json_text.h>
#include <storage/number_text.h>

#include "storage_test_support.h"

namespace storage {
namespace {

// Owns a parsed or hand-built tree for one scope, so a test that stops at a failed ASSERT still
// frees its nodes. Not meant to be copied: two copies would destroy the same root.
struct Tree {
  JsonNode* root = nullptr;
  ~Tree() { DestroyJsonNode(root); }
};

yra::result_t ParseText(const std::string& text, Tree* tree) {
  MemoryCharSource source(text.data(), text.data() + text.size());
  return JsonParseValue(&source, nullptr, &tree->root);
}

// Returns whatever reached the sink, even when writing failed, so tests can check both the code
// and the text written up to then.
std::string Print(JsonNode* node, JsonWriteOptions options, yra::result_t* result = nullptr) {
  yra::string8_t out;
  NarrowStringSink sink(&out);
  const yra::result_t r = node->Write(&sink, false, 0, &options);
  if (result) *result = r;
  return std::string(out.data(), out.size());
}

// Gives nullptr for a missing entry and also for one that holds null. Tests that must tell the two
// apart call GetChild and look at the slot themselves.
JsonNode* Child(JsonNode* node, const char* key) {
  JsonNode** slot = nullptr;
  if (yra::Failed(node->GetChild(JsonKey(std::string_view(key)), &slot)) || slot == nullptr) return nullptr;
  return *slot;
}

std::string TextOf(JsonNode* node) {
  return node && node->AsString() ? std::string(node->AsString()->Text().view()) : "<not text>";
}

// {"a": "1", "b": [x], "c": {}}
JsonNode* SampleTree() {
  // AddChild makes an entry with an empty slot and hands out the slot's address; the caller then
  // stores the child there. The array is hung into the tree before its own item is added, and the
  // item uses a second slot variable. The caller owns the root.
  JsonObjectNode* root = JsonObjectNode::Create(nullptr);
  JsonNode** slot = nullptr;
  root->AddChild(JsonKey(std::string_view("a")), &slot);
  *slot = JsonStringNode::Create(nullptr, "1", true);
  root->AddChild(JsonKey(std::string_view("b")), &slot);
  JsonArrayNode* array = JsonArrayNode::Create(nullptr);
  *slot = array;
  JsonNode** item = nullptr;
  // Position "0" is allowed because the array is empty; an array takes a new entry only at the
  // position equal to its count.
  array->AddChild(JsonKey(std::string_view("0")), &item);
  *item = JsonStringNode::Create(nullptr, "x", false);
  root->AddChild(JsonKey(std::string_view("c")), &slot);
  *slot = JsonObjectNode::Create(nullptr);
  return root;
}

TEST(JsonWriter, PrintsTheThreeLayouts) {
  Tree tree;
  tree.root = SampleTree();
  // With {4, 2, 0} entries are indented by 2, and a container's bracket stands 4 further in than
  // its entry: "b" at column 2, '[' at 6, x at 8. With {-1, 0} each line break becomes one space,
  // and with {-1, -1} it disappears. A third field of 1 writes "=>" for ':'.
  struct Case {
    JsonWriteOptions options;
    const char* expected;
  } cases[] = {
      {{4, 2, 0},
       "{\n  \"a\": \"1\",\n  \"b\": \n      [\n        x\n      ],\n  \"c\": \n      {\n\n      }\n}"},
      {{-1, -1, 0}, "{\"a\":\"1\",\"b\":[x],\"c\":{}}"},
      {{-1, 0, 0}, "{ \"a\": \"1\", \"b\": [ x ], \"c\": {  } }"},
      {{-1, -1, 1}, "{\"a\"=>\"1\",\"b\"=>[x],\"c\"=>{}}"},
      {{-1, 0, 1}, "{ \"a\" => \"1\", \"b\" => [ x ], \"c\" => {  } }"},
  };
  for (const Case& c : cases) {
    yra::result_t r = -1;
    EXPECT_EQ(Print(tree.root, c.options, &r), c.expected);
    EXPECT_EQ(r, 0);
  }
}

// In the sample tree the containers follow a string entry. Here one comes first, and it must get
// the same line break and columns: "o" at 2, the brace at 6, "k" at 8.
TEST(JsonWriter, ContainerAsFirstEntryStartsOnItsOwnLine) {
  Tree tree;
  ASSERT_EQ(ParseText("{\"o\":{\"k\":\"v\"}}", &tree), 0);
  EXPECT_EQ(Print(tree.root, {4, 2, 0}), "{\n  \"o\": \n      {\n        \"k\": \"v\"\n      }\n}");
}

// Escaped are backspace, form feed, line feed, carriage return, tab, quote, backslash and slash.
// Other control bytes, such as 0x01, and UTF-8 bytes pass through unchanged.
TEST(JsonWriter, EscapesTheEightBytesOnly) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\tb/c", "\"a\\tb\\/c\""},
      {std::string("\x01", 1), std::string("\"\x01\"", 3)},
      {"\b\f\n\r\"\\", "\"\\b\\f\\n\\r\\\"\\\\\""},
      {"plain \xC3\xA9", "\"plain \xC3\xA9\""},
  };
  for (const Case& c : cases) {
    JsonStringNode* node = JsonStringNode::Create(nullptr, c.in, true);
    EXPECT_EQ(Print(node, {-1, -1, 0}), c.out);
    // This node stands alone without a Tree, so it is destroyed by hand.
    node->Destroy();
  }
}

// An unquoted empty string would put nothing where a value belongs, as in {"a":}, which the reader
// refuses. The writer therefore fails before it writes anything.
TEST(JsonWriter, EmptyBareWordIsRefusedAndNullIsWritten) {
  JsonStringNode* empty = JsonStringNode::Create(nullptr, "", false);
  yra::result_t r = 0;
  EXPECT_EQ(Print(empty, {}, &r), "");
  EXPECT_EQ(r, yra::kInvalidState);
  empty->Destroy();

  Tree tree;
  ASSERT_EQ(ParseText("[null, 1]", &tree), 0);
  EXPECT_EQ(Print(tree.root, {-1, -1, 0}), "[null,1]");
}

// White space is allowed around every token, also before ':' and ','. Escapes are resolved while
// reading, so the stored text is x/y"z.
TEST(JsonReader, ReadsEscapesBareWordsAndNull) {
  Tree tree;
  ASSERT_EQ(ParseText("{ \"a\" : \"x\\/y\\\"z\" , \"b\":[1, true ,null] }", &tree), 0);
  ASSERT_NE(tree.root->AsObject(), nullptr);
  JsonNode* a = Child(tree.root, "a");
  EXPECT_EQ(TextOf(a), "x/y\"z");
  // The quoted flag is what keeps the string "1" and the bare 1 apart after parsing, as both are
  // stored as text.
  EXPECT_TRUE(a->AsString()->Quoted());
  JsonNode* b = Child(tree.root, "b");
  ASSERT_NE(b->AsArray(), nullptr);
  EXPECT_EQ(b->AsArray()->Count(), 3u);
  EXPECT_EQ(TextOf(Child(b, "0")), "1");
  EXPECT_FALSE(Child(b, "0")->AsString()->Quoted());
  EXPECT_EQ(TextOf(Child(b, "1")), "true");
  JsonNode** slot = nullptr;
  // A null element exists but has no node: GetChild succeeds, the slot is there, and its content
  // is nullptr.
  EXPECT_EQ(b->GetChild(JsonKey(std::string_view("2")), &slot), 0);
  EXPECT_EQ(*slot, nullptr);
}

TEST(JsonReader, SyntaxErrors) {
  struct Case {
    const char* text;
    yra::result_t code;
  } cases[] = {
      {"\"a\\u0041\"", yra::kUnexpected},
      {"[1 2]", yra::kUnexpected},
      {"{a:\"1\"}", yra::kUnexpected},
      {"[1,", yra::kInvalidState},
      {"", yra::kInvalidState},
      {"\"open", yra::kUnexpected},
      {"{\"a\" \"b\"}", yra::kNotFound},
      {",", yra::kUnexpected},
      {"=", yra::kUnexpected},
      {"{\"a\":1 \"b\":2}", yra::kUnexpected},
  };
  for (const Case& c : cases) {
    Tree tree;
    EXPECT_EQ(ParseText(c.text, &tree), c.code) << c.text;
  }
}

TEST(JsonReader, AcceptsTrailingCommasAndDuplicateKeys) {
  Tree tree;
  ASSERT_EQ(ParseText("{\"a\":1,\"a\":2,}", &tree), 0);
  std::uint32_t count = 0;
  tree.root->GetCount(&count, false);
  // Both entries named "a" are kept, and a lookup returns the first. The comma before the closing
  // brace adds no entry, nor does the one in the array below.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(TextOf(Child(tree.root, "a")), "1");
  Tree array;
  ASSERT_EQ(ParseText("[1,]", &array), 0);
  EXPECT_EQ(array.root->AsArray()->Count(), 1u);
  Tree empty;
  ASSERT_EQ(ParseText("[]", &empty), 0);
  EXPECT_EQ(empty.root->AsArray()->Count(), 0u);
}

TEST(JsonReader, RefusesNestingBeyondTheLimit) {
  // The limit itself is still allowed: kMaxJsonDepth nested arrays parse, and one more is refused.
  const std::string ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  Tree fine;
  EXPECT_EQ(ParseText(ok, &fine), 0);
  const std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  Tree refused;
  EXPECT_EQ(ParseText(deep, &refused), yra::kUnexpected);
  // A hostile depth far beyond the limit ends the same way, without recursion.
  const std::string hostile(1000000, '{');
  Tree h;
  // One object around 100000 arrays: the limit applies to the nesting of both container kinds
  // together.
  EXPECT_EQ(ParseText(std::string(1, '{') + "\"k\":" + std::string(100000, '['), &h), yra::kUnexpected);
  Tree h2;
  EXPECT_EQ(ParseText(hostile, &h2), yra::kUnexpected);
}

// The stream hands out at most chunk bytes per read. With 1 to 7 bytes, keys, escapes, numbers and
// words such as null are split at many different places, and the tree must still match the one
// parsed from memory.
TEST(JsonReader, BufferedSourceGivesTheSameTreeForShortReads) {
  std::string text = "{ \"name\" : \"a \\\"quoted\\\" \\\\ text\", \"list\": [1, -2.5e3, \"x\\/y\", null, {\"k\": []}],\n";
  // The values grow from 0 to 59 characters, which moves the token boundaries to ever new offsets
  // in the source's buffer.
  for (int i = 0; i < 60; ++i) text += "  \"key" + std::to_string(i) + "\": \"" + std::string(i, 'v') + "\",\n";
  text += "\"end\": true }";
  Tree expected;
  ASSERT_EQ(ParseText(text, &expected), 0);
  // Trees are compared through their compact text, which shows order, quoting and nulls.
  const std::string want = Print(expected.root, {-1, -1, 0});
  for (std::uint32_t chunk = 1; chunk <= 7; ++chunk) {
    storage_test::MemoryIO io(text);
    io.chunk = chunk;
    Tree tree;
    {
      // The source holds a reference on the stream while it lives. The inner block ends it before
      // the check that refs is back to 0.
      BufferedIoCharSource source(&io);
      ASSERT_EQ(JsonParseValue(&source, nullptr, &tree.root), 0) << chunk;
    }
    EXPECT_EQ(Print(tree.root, {-1, -1, 0}), want) << chunk;
    EXPECT_EQ(io.refs, 0u);
  }
  storage_test::MemoryIO whole(text);
  Tree tree;
  BufferedIoCharSource source(&whole);
  ASSERT_EQ(JsonParseValue(&source, nullptr, &tree.root), 0);
  EXPECT_EQ(Print(tree.root, {-1, -1, 0}), want);
}

TEST(JsonReader, BufferedSourceReportsReadFailuresAndMissingColon) {
  storage_test::MemoryIO failing("{\"a\":1}");
  failing.readFailure = yra::kPlatformSharingViolation;
  Tree tree;
  {
    BufferedIoCharSource source(&failing);
    // The stream's own error code comes through unchanged and is not turned into a syntax error.
    EXPECT_EQ(JsonParseValue(&source, nullptr, &tree.root), yra::kPlatformSharingViolation);
  }
  // The input ends right after the key, where the colon is due. This gives kUnexpected, not the
  // kNotFound that the memory source gives for a wrong character there.
  storage_test::MemoryIO missing("{\"a\"");
  Tree t2;
  BufferedIoCharSource source(&missing);
  EXPECT_EQ(JsonParseValue(&source, nullptr, &t2.root), yra::kUnexpected);
}

TEST(JsonNodes, ArrayPositionsAndChoice) {
  Tree tree;
  ASSERT_EQ(ParseText("[\"s\", {}, \"t\"]", &tree), 0);
  JsonNode* array = tree.root;
  yra::string8_t keyText;
  JsonKey key;
  JsonNode** slot = nullptr;
  // The second argument selects what is counted: false for texts, true for containers and nulls.
  // Text number 1 is "t", which stands at position 2 of the array, so its key is "0002".
  ASSERT_EQ(array->GetChildAt(1, false, &keyText, &key, &slot), 0);
  EXPECT_EQ(key.view(), "0002");
  EXPECT_EQ(TextOf(*slot), "t");
  ASSERT_EQ(array->GetChildAt(0, true, &keyText, &key, &slot), 0);
  EXPECT_EQ(key.view(), "0001");
  // The array has a single container, so number 1 does not exist. The slot is cleared, so no
  // pointer from the call before remains.
  EXPECT_EQ(array->GetChildAt(1, true, &keyText, &key, &slot), yra::kNotFound);
  EXPECT_EQ(slot, nullptr);
  // An array needs the keyText buffer to give an element its name, so leaving it out is refused.
  EXPECT_EQ(array->GetChildAt(0, true, nullptr, &key, &slot), yra::kInvalidArgument);

  EXPECT_EQ(array->RemoveChild(JsonKey(std::string_view("1"))), 0);
  EXPECT_EQ(array->AsArray()->Count(), 2u);
  // After the removal "s" and "t" remain, so the count is 2. Position 5 would leave a gap, while 2
  // appends an entry that stays null because nobody fills its slot.
  EXPECT_EQ(array->AddChild(JsonKey(std::string_view("5")), &slot), yra::kInvalidArgument);
  EXPECT_EQ(array->AddChild(JsonKey(std::string_view("2")), &slot), 0);
  EXPECT_EQ(array->AsArray()->Count(), 3u);
  EXPECT_EQ(array->RemoveChild(JsonKey(std::string_view("x"))), yra::kInvalidArgument);
  // A valid number past the end gives 1, while a key that is no number is an invalid argument.
  // Objects answer kNotFound for an unknown name.
  EXPECT_EQ(array->RemoveChild(JsonKey(std::string_view("9"))), 1);
  // An empty key is read as position 0.
  EXPECT_EQ(array->GetChild(JsonKey(std::string_view("")), &slot), 0);
  EXPECT_EQ(TextOf(*slot), "s");
  std::uint32_t count = 0;
  EXPECT_EQ(array->GetCount(&count, true), 0);
  EXPECT_EQ(count, 1u);  // the new null entry
}

TEST(JsonNodes, ObjectsAndStrings) {
  Tree tree;
  ASSERT_EQ(ParseText("{\"a\":null,\"b\":\"1\",\"a\":\"2\"}", &tree), 0);
  std::uint32_t count = 0;
  tree.root->GetCount(&count, true);
  // A null entry counts with the containers, not with the texts.
  EXPECT_EQ(count, 1u);
  // Removes only the first "a", the null one, so the second becomes the one that a lookup finds.
  EXPECT_EQ(tree.root->RemoveChild(JsonKey(std::string_view("a"))), 0);
  EXPECT_EQ(TextOf(Child(tree.root, "a")), "2");
  EXPECT_EQ(tree.root->RemoveChild(JsonKey(std::string_view("zz"))), yra::kNotFound);
  // A deliberately wrong, non-null pointer that is never followed: it proves that GetChild clears
  // the slot even when a text node refuses the call.
  JsonNode** slot = reinterpret_cast<JsonNode**>(1);
  JsonNode* text = Child(tree.root, "b");
  EXPECT_EQ(text->GetChild(JsonKey(std::string_view("a")), &slot), yra::kNotSupported);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(text->GetCount(&count, true), yra::kNotSupported);
  EXPECT_EQ(count, 0u);
}

TEST(JsonNodes, UseTheGivenAllocator) {
  storage_test::CountingAllocator allocator;
  {
    Tree tree;
    // Both the key and the value are too long for a string's inline buffer, so their characters
    // must come from the allocator too, not just the nodes.
    const std::string text = "{\"a long key name here\":[\"a long text value that leaves the inline buffer\"]}";
    MemoryCharSource source(text.data(), text.data() + text.size());
    ASSERT_EQ(JsonParseValue(&source, &allocator, &tree.root), 0);
    EXPECT_GT(allocator.live.size(), 3u);
    EXPECT_GT(allocator.refs.load(), 0u);
  }
  EXPECT_TRUE(allocator.live.empty());
  EXPECT_EQ(allocator.refs, 0u);
  // Every request now fails. The reader must report kOutOfMemory and hand out no partly built
  // tree.
  allocator.failAll = true;
  const std::string text = "[1]";
  MemoryCharSource source(text.data(), text.data() + text.size());
  JsonNode* node = nullptr;
  EXPECT_EQ(JsonParseValue(&source, &allocator, &node), yra::kOutOfMemory);
  EXPECT_EQ(node, nullptr);
}

// Switches the C locale and the C++ global locale together, since number conversion may depend on
// either, and restores both at the end of the scope.
class LocaleSwitch {
 public:
  explicit LocaleSwitch(const char* name) {
    // Copied into a string at once, because the text setlocale returns may be overwritten by the
    // next call.
    old_ = std::setlocale(LC_ALL, nullptr);
    active_ = std::setlocale(LC_ALL, name) != nullptr;
    try {
      // The std::locale constructor throws when the system lacks the name. oldGlobal_ then still
      // holds the global locale it copied when it was constructed, so the destructor restores the
      // right one in that case too.
      oldGlobal_ = std::locale::global(std::locale(name));
    } catch (...) {
      active_ = false;
    }
  }
  ~LocaleSwitch() {
    std::setlocale(LC_ALL, old_.c_str());
    std::locale::global(oldGlobal_);
  }
  bool Active() const { return active_; }

 private:
  std::string old_;
  std::locale oldGlobal_;
  bool active_ = false;
};

TEST(NumberText, CLocaleWhateverTheProcessLocale) {
  for (const char* name : {"C", "de_DE.UTF-8", "fr_FR.UTF-8", "C.UTF-8"}) {
    LocaleSwitch guard(name);
    // Locales that are not installed are skipped. "C" exists everywhere, so the checks run at
    // least once.
    if (!guard.Active()) continue;
    yra::string8_t text;
    double value = 0.1;
    DoubleToText(&value, &text);
    // 17 significant digits are enough to get the same double back, and for 0.1 they show its
    // rounding error in the last digit. The point must stay a point where the locale uses a comma.
    EXPECT_EQ(text.view(), "1.0000000000000001e-01") << name;
    double back = 0;
    ASSERT_TRUE(TextToDouble(&text, &back));
    EXPECT_EQ(back, 0.1);
    value = 1.5;
    DoubleToText(&value, &text);
    EXPECT_EQ(text.view(), "1.5000000000000000e+00");
    value = -12345.678e200;
    DoubleToText(&value, &text);
    EXPECT_EQ(text.view(), "-1.2345678000000000e+204");
    const yra::string8_t comma("1,5");
    ASSERT_TRUE(TextToDouble(&comma, &back));
    // Reading stops at the comma in every locale, so "1,5" gives 1, and the rest is ignored like
    // the xyz below.
    EXPECT_EQ(back, 1.0);
    const yra::string8_t spaced("  2.25xyz");
    ASSERT_TRUE(TextToDouble(&spaced, &back));
    EXPECT_EQ(back, 2.25);
    const yra::string8_t none("abc");
    // Without a number at the start there is nothing to convert, and the result is false, not a
    // zero.
    EXPECT_FALSE(TextToDouble(&none, &back));
    const yra::string8_t empty("");
    EXPECT_FALSE(TextToDouble(&empty, &back));
  }
}

}  // namespace
}  // namespace storage
