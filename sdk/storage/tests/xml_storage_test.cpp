// The XML storage: mapping of nodes and values, names, value texts, CDATA,
// positions, read-only handles, flushing to each target, and the parser.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <utility>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <storage/object_factory.h>
#include <storage/xml_storage.h>
#include <yra/ref_ptr.h>
#include <yra/to_string.h>

#include "storage_test_support.h"

namespace storage {
namespace {

using storage_test::MemoryIO;
using storage_test::NameOf;
using yra::StorageValue;
namespace fs = std::filesystem;

// Binary mode keeps the carriage returns, which the expected texts spell out. A file that cannot
// be opened reads as an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Both the storage factory and the parser are made through the fake locator, so the teardown can
// check for every test that all blocks and locator references came back. The handles a test holds
// are its locals and are gone before TearDown runs.
class XmlStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    yra::ref_ptr<yra::IObjectFactory> factory;
    ASSERT_EQ(GetStorageObjectFactory(&locator, kClsidXmlStorageFactory, factory.put()), 0);
    ASSERT_EQ(factory->CreateInstance(&locator, IXmlStorageFactory::kIid, xml.put_void()), 0);
    ASSERT_EQ(GetStorageObjectFactory(&locator, kClsidXmlParser, factory.put()), 0);
    ASSERT_EQ(factory->CreateInstance(&locator, yra::IXmlParser::kIid, parser.put_void()), 0);
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array, and
    // the folder is taken from it only after the call.
    char pattern[] = "/tmp/zep_xml_storage_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
  }
  void TearDown() override {
    // The two objects must go first, because they hold locator references and allocator blocks
    // that the checks below expect to be returned.
    xml.reset();
    parser.reset();
    EXPECT_EQ(locator.refs, 0u);
    EXPECT_TRUE(locator.allocator.live.empty());
    fs::remove_all(folder);
  }
  // Gives a null pointer when the text is refused; the optional result then tells why. The handles
  // obtained this way are read-only in structure, as the ReadOnlyHandles test shows.
  yra::ref_ptr<yra::IStorage> Text(const char* text, yra::result_t* result = nullptr) {
    yra::ref_ptr<yra::IStorage> s;
    const yra::result_t r = xml->OpenText(text, s.put());
    if (result) *result = r;
    return s;
  }
  // The document writes into the fixture's wide string, which is cleared first. There is one such
  // string, so a test should print one document of this kind at a time.
  yra::ref_ptr<yra::IStorage> NewDocument(std::string* printed) {
    yra::ref_ptr<yra::IStorage> s;
    wide = yra::string16_t();
    EXPECT_EQ(xml->OpenWideText(&wide, false, s.put()), 0);
    target = printed;
    return s;
  }
  // The text reaches the wide string on Flush, so flushing has to come before the conversion to
  // UTF-8.
  std::string Printed(yra::IStorage* s) {
    EXPECT_EQ(s->Flush(), 0);
    return qm_sdk::ToUtf8(wide);
  }

  storage_test::FakeLocator locator;
  yra::ref_ptr<IXmlStorageFactory> xml;
  yra::ref_ptr<yra::IXmlParser> parser;
  fs::path folder;
  yra::string16_t wide;
  std::string* target = nullptr;
};

TEST_F(XmlStorageTest, PrintsElementsAttributesAndCrLf) {
  yra::ref_ptr<yra::IStorage> root = NewDocument(nullptr);
  yra::ref_ptr<yra::IStorage> proxy;
  ASSERT_EQ(root->CreateNode("proxy", proxy.put()), 0);
  StorageValue v;
  v.Set<StorageValue::kUInt32>(8080);
  ASSERT_EQ(proxy->SetValue("port", &v, nullptr), 0);
  v.Set<StorageValue::kWideString>(yra::string16_t(u"a&b"));
  ASSERT_EQ(proxy->SetValue("host", &v, nullptr), 0);
  // The expected text fixes several rules at once: attributes in the order they were set, four
  // spaces per level, a space before the closing slash, an escaped ampersand, and CR LF after the
  // last line too.
  EXPECT_EQ(Printed(root.get()), "<root>\r\n    <proxy port=\"8080\" host=\"a&amp;b\" />\r\n</root>\r\n");
}

TEST_F(XmlStorageTest, NamesGetThePrefixAndBadNamesAreRefused) {
  yra::ref_ptr<yra::IStorage> root = NewDocument(nullptr);
  yra::ref_ptr<yra::IStorage> item, again, bad;
  // A name that starts with a digit is not a valid XML name, so it is stored as item_0001. The
  // lookup below uses the original 0001, which shows that reading applies the same mapping as
  // writing.
  ASSERT_EQ(root->CreateNode("0001", item.put()), 0);
  EXPECT_EQ(NameOf(item.get()), "item_0001");
  char name[32];
  std::uint32_t size = sizeof(name);
  // The size goes in as the room in the buffer and comes back as the length of the name without a
  // terminator, here 9.
  ASSERT_EQ(root->GetNodeName(0, name, &size), 0);
  EXPECT_EQ(std::string(name, size), "item_0001");
  ASSERT_EQ(root->GetNode("0001", again.put()), 0);
  EXPECT_EQ(root->CreateNode("a b", bad.put()), yra::kInvalidArgument);
  // An empty or null name answers a different code than one with a forbidden character.
  EXPECT_EQ(root->CreateNode("", bad.put()), yra::kUnknownException);
  EXPECT_EQ(root->CreateNode(nullptr, bad.put()), yra::kUnknownException);
  // A leading underscore gets the prefix as well, which is where the double underscore comes from.
  ASSERT_EQ(root->CreateNode("_x", bad.put()), 0);
  EXPECT_EQ(NameOf(bad.get()), "item__x");
  // Bytes of a multi-byte UTF-8 character are taken into the name as they are.
  ASSERT_EQ(root->CreateNode("n\xC3\xA4me", bad.put()), 0);
  EXPECT_EQ(NameOf(bad.get()), "n\xC3\xA4me");
  StorageValue v;
  v.Set<StorageValue::kUInt32>(1);
  EXPECT_EQ(root->SetValue("x<y", &v, nullptr), yra::kInvalidArgument);
  // GetName with a zero-sized buffer copies nothing and succeeds.
  size = 0;
  EXPECT_EQ(item->GetName(name, &size), 0);
  EXPECT_EQ(size, 0u);
  // Five bytes cannot hold the 9 characters of item_0001; only a size of exactly 0 is treated as a
  // request that copies nothing.
  size = 5;
  EXPECT_EQ(item->GetName(name, &size), yra::kBufferTooSmall);
}

// Siblings may share a name. Lookup and removal by name both act on the first, so removing twice
// empties the document and the third attempt finds nothing.
TEST_F(XmlStorageTest, DuplicateNamesAndRemoval) {
  yra::ref_ptr<yra::IStorage> root = NewDocument(nullptr);
  yra::ref_ptr<yra::IStorage> first, second, found;
  ASSERT_EQ(root->CreateNode("n", first.put()), 0);
  ASSERT_EQ(root->CreateNode("n", second.put()), 0);
  StorageValue v;
  v.Set<StorageValue::kUInt32>(2);
  // The id is set on the second node alone, which lets the test tell which of the two a lookup
  // returned.
  ASSERT_EQ(second->SetValue("id", &v, nullptr), 0);
  std::uint32_t count = 0;
  ASSERT_EQ(root->GetNodesCount(&count), 0);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(root->GetNode("n", found.put()), 0);
  EXPECT_EQ(found->GetValue("id", &v, nullptr), yra::kPlatformFileNotFound);
  first.reset();
  found.reset();
  ASSERT_EQ(root->RemoveNode("n"), 0);
  ASSERT_EQ(root->GetNode("n", found.put()), 0);
  // Emplace gives the value a type to convert into; GetValue then turns the stored text into that
  // type.
  v.Emplace<StorageValue::kUInt32>();
  ASSERT_EQ(found->GetValue("id", &v, nullptr), 0);
  EXPECT_EQ(*v.Get<StorageValue::kUInt32>(), 2u);
  ASSERT_EQ(root->RemoveNode("n"), 0);
  EXPECT_EQ(root->RemoveNode("n"), yra::kPlatformPathNotFound);
  EXPECT_EQ(root->GetNode("n", found.put()), yra::kPlatformPathNotFound);
  // The suffix selects the overload by index; a plain 0 would be ambiguous between an integer and
  // a null name.
  EXPECT_EQ(root->GetNode(0u, found.put()), yra::kPlatformPathNotFound);
}

// Attributes hold text, so the type a value had when written is lost. The type of the value passed
// to GetValue decides how the text is read back.
TEST_F(XmlStorageTest, ValueTextsRoundTrip) {
  yra::ref_ptr<yra::IStorage> root = NewDocument(nullptr);
  StorageValue v;
  // A signed 32-bit value is written as its unsigned pattern: -1 becomes 4294967295, which is 2 to
  // the 32nd minus 1.
  v.Set<StorageValue::kInt32>(-1);
  ASSERT_EQ(root->SetValue("count", &v, nullptr), 0);
  EXPECT_EQ(Printed(root.get()), "<root count=\"4294967295\" />\r\n");
  std::int32_t signedValue = 0;
  // With a reference the result goes into the caller's variable, and the tag keeps its reference
  // flag. The same text wraps back to -1 because the target is a signed 32-bit integer.
  v.SetReference<StorageValue::kInt32>(&signedValue);
  ASSERT_EQ(root->GetValue("count", &v, nullptr), 0);
  EXPECT_EQ(signedValue, -1);
  EXPECT_EQ(v.tag(), StorageValue::kInt32 | StorageValue::kRefFlag);
  // Reading into 64 bits does not extend the sign, so the same attribute gives 4294967295 here.
  v.Emplace<StorageValue::kUInt64>();
  ASSERT_EQ(root->GetValue("count", &v, nullptr), 0);
  EXPECT_EQ(*v.Get<StorageValue::kUInt64>(), 4294967295ull);
  // A value without a type receives the plain text as a wide string.
  StorageValue any;
  ASSERT_EQ(root->GetValue("count", &any, nullptr), 0);
  EXPECT_EQ(any.tag(), StorageValue::kWideString);
  EXPECT_EQ(*any.Get<StorageValue::kWideString>(), yra::string16_t(u"4294967295"));
  StorageValue at;
  ASSERT_EQ(root->GetValueAt(0, &at, nullptr), 0);
  EXPECT_EQ(root->GetValueAt(1, &at, nullptr), yra::kPlatformFileNotFound);
  // The index is checked even when only the size is asked for.
  std::uint32_t size = 0;
  EXPECT_EQ(root->GetValueName(1, nullptr, &size), yra::kPlatformFileNotFound);

  yra::ByteVector bytes;
  bytes.push_back(0x01);
  bytes.push_back(0xAB);
  v.Set<StorageValue::kByteVector>(bytes);
  ASSERT_EQ(root->SetValue("bytes", &v, nullptr), 0);
  v.Reset();
  v.Emplace<StorageValue::kByteVector>();
  ASSERT_EQ(root->GetValue("bytes", &v, nullptr), 0);
  EXPECT_EQ(v.Get<StorageValue::kByteVector>()->size(), 2u);

  // An object has no text form, so the call fails and, as the next line checks, leaves no
  // attribute behind.
  v.AdoptObject(nullptr);
  EXPECT_EQ(root->SetValue("object", &v, nullptr), yra::kUnspecifiedError);
  EXPECT_EQ(root->GetValue("object", &at, nullptr), yra::kPlatformFileNotFound);

  // Setting an empty value removes the attribute.
  StorageValue empty;
  ASSERT_EQ(root->SetValue("count", &empty, nullptr), 0);
  EXPECT_EQ(root->GetValue("count", &at, nullptr), yra::kPlatformFileNotFound);
}

// The empty name stands for the element's text instead of an attribute. The CDATA flag belongs to
// a handle and passes to the nodes created through it afterwards.
TEST_F(XmlStorageTest, TextValueAndCdata) {
  yra::ref_ptr<yra::IStorage> root = NewDocument(nullptr);
  yra::ref_ptr<yra::IStorage> child, text, other;
  ASSERT_EQ(root->CreateNode("child", child.put()), 0);
  StorageValue v;
  v.Set<StorageValue::kWideString>(yra::string16_t(u"hello"));
  ASSERT_EQ(root->SetValue("", &v, nullptr), 0);
  ASSERT_EQ(root->SetValue("", &v, nullptr), 0);  // replaces the text after the element
  StorageValue got;
  // Reading the text looks at the first child. Here that is an element, so the result is an empty
  // string and not an error, although a text follows it.
  ASSERT_EQ(root->GetValue("", &got, nullptr), 0);
  EXPECT_TRUE(got.Get<StorageValue::kWideString>()->empty());  // first child is an element
  ASSERT_EQ(root->CreateNode("t", text.put()), 0);
  ASSERT_EQ(text->SetValue("", &v, nullptr), 0);
  ASSERT_EQ(text->GetValue("", &got, nullptr), 0);
  EXPECT_EQ(*got.Get<StorageValue::kWideString>(), yra::string16_t(u"hello"));

  yra::ref_ptr<IXmlStorageFlags> flags;
  ASSERT_EQ(root->QueryInterface(IXmlStorageFlags::kIid, flags.put_void()), 0);
  // The flag is set after t was created, so the handle held on t goes on escaping while c and e,
  // created later, inherit it.
  ASSERT_EQ(flags->SetFlags(kXmlFlagCdata), 0);
  yra::ref_ptr<yra::IStorage> cdata, escaped;
  ASSERT_EQ(root->CreateNode("c", cdata.put()), 0);
  v.Set<StorageValue::kWideString>(yra::string16_t(u"a<b"));
  ASSERT_EQ(cdata->SetValue("", &v, nullptr), 0);
  ASSERT_EQ(root->CreateNode("e", escaped.put()), 0);
  // A CDATA section ends at the first ]]>, so a text that contains this sequence cannot be put in
  // one and is escaped instead, even though the flag is set.
  v.Set<StorageValue::kWideString>(yra::string16_t(u"x]]>y<"));
  ASSERT_EQ(escaped->SetValue("", &v, nullptr), 0);
  // Existing handles keep their own flags.
  v.Set<StorageValue::kWideString>(yra::string16_t(u"1<2"));
  ASSERT_EQ(text->SetValue("", &v, nullptr), 0);
  // Starting at 7 shows that GetFlags really writes the word.
  std::uint32_t word = 7;
  yra::ref_ptr<IXmlStorageFlags> childFlags;
  ASSERT_EQ(cdata->QueryInterface(IXmlStorageFlags::kIid, childFlags.put_void()), 0);
  ASSERT_EQ(childFlags->GetFlags(&word), 0);
  EXPECT_EQ(word, kXmlFlagCdata);
  // The hello appears once although it was set twice. The CDATA section stands on a line of its
  // own, while plain text stays beside its tags.
  EXPECT_EQ(Printed(root.get()),
            "<root>\r\n    <child />\r\n    hello\r\n    <t>1&lt;2</t>\r\n    <c>\r\n"
            "        <![CDATA[a<b]]>\r\n    </c>\r\n    <e>x]]&gt;y&lt;</e>\r\n</root>\r\n");
}

// Rows and columns count from 1 and point at the start of the tag or the attribute name. Nodes
// made by code have no place in a source text and report 0 for both.
TEST_F(XmlStorageTest, PositionsOfParsedAndCreatedNodes) {
  yra::result_t r = 0;
  // The tag of b follows two spaces on the second line, giving row 2, column 3; y follows five
  // spaces on the third, giving row 3, column 6.
  yra::ref_ptr<yra::IStorage> root = Text("<a>\n  <b x=\"1\"\n     y=\"2\"/>\n</a>", &r);
  ASSERT_EQ(r, 0);
  yra::ref_ptr<yra::IStorage> b;
  ASSERT_EQ(root->GetNode("b", b.put()), 0);
  yra::ref_ptr<yra::INodePosition> position;
  ASSERT_EQ(b->QueryInterface(yra::INodePosition::kIid, position.put_void()), 0);
  std::uint32_t row = 0, column = 0;
  ASSERT_EQ(position->GetPosition(&row, &column), 0);
  EXPECT_EQ(row, 2u);
  EXPECT_EQ(column, 3u);
  ASSERT_EQ(position->GetValuePosition("y", &row, &column), 0);
  EXPECT_EQ(row, 3u);
  EXPECT_EQ(column, 6u);
  EXPECT_EQ(position->GetValuePosition("z", &row, &column), yra::kNotFound);

  yra::ref_ptr<yra::IStorage> doc = NewDocument(nullptr);
  yra::ref_ptr<yra::IStorage> made;
  ASSERT_EQ(doc->CreateNode("m", made.put()), 0);
  ASSERT_EQ(made->QueryInterface(yra::INodePosition::kIid, position.put_void()), 0);
  ASSERT_EQ(position->GetPosition(&row, &column), 0);
  EXPECT_EQ(row, 0u);
  EXPECT_EQ(column, 0u);
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(made->QueryInterface(0x12345678, &none), yra::kInterfaceNotSupported);
  EXPECT_EQ(none, nullptr);
}

// Read-only forbids creating and removing nodes, but values may still be set in memory. Flush
// answers 0 although the text it came from is not written.
TEST_F(XmlStorageTest, ReadOnlyHandles) {
  yra::ref_ptr<yra::IStorage> root = Text("<r><c v=\"1\"/></r>");
  ASSERT_TRUE(root);
  yra::ref_ptr<yra::IStorage> c, made;
  ASSERT_EQ(root->GetNode("c", c.put()), 0);
  EXPECT_EQ(c->CreateNode("x", made.put()), yra::kUnspecifiedError);
  EXPECT_EQ(root->RemoveNode("c"), yra::kUnspecifiedError);
  StorageValue v;
  v.Set<StorageValue::kUInt32>(5);
  EXPECT_EQ(c->SetValue("v", &v, nullptr), 0);
  EXPECT_EQ(root->Flush(), 0);
  EXPECT_EQ(c->Flush(), 0);
  yra::result_t r = 0;
  // An empty text is refused with a code of its own; broken nesting and a document without a root
  // element both count as media errors.
  EXPECT_FALSE(Text("", &r));
  EXPECT_EQ(r, yra::kUnspecifiedError);
  EXPECT_FALSE(Text("<a><b></a>", &r));
  EXPECT_EQ(r, yra::kMediaError);
  EXPECT_FALSE(Text("<!-- only a comment -->", &r));
  EXPECT_EQ(r, yra::kMediaError);
}

TEST_F(XmlStorageTest, MissingFileGivesNewDocumentWrittenOnRelease) {
  const yra::string16_t path = qm_sdk::ToWideFromStdString((folder / "settings.xml").string());
  {
    // With the second argument true a missing file is an error and is not created. With false it
    // gives a new document with the root name root, written when the last handle goes, which is
    // why the handle sits in a block.
    yra::ref_ptr<yra::IStorage> s;
    EXPECT_EQ(xml->OpenFile(&path, true, s.put()), yra::kUnspecifiedError);
  }
  EXPECT_FALSE(fs::exists(folder / "settings.xml"));
  {
    yra::ref_ptr<yra::IStorage> s;
    ASSERT_EQ(xml->OpenFile(&path, false, s.put()), 0);
    EXPECT_EQ(NameOf(s.get()), "root");
  }
  EXPECT_EQ(ReadFile(folder / "settings.xml"), "<root />\r\n");
  const yra::string16_t missingFolder = qm_sdk::ToWideFromStdString((folder / "no" / "s.xml").string());
  yra::ref_ptr<yra::IStorage> s;
  // A missing folder fails at the opening already, not first when the document is written.
  EXPECT_EQ(xml->OpenFile(&missingFolder, false, s.put()), yra::kPlatformPathNotFound);
}

TEST_F(XmlStorageTest, FileIsReplacedAsAWholeNeverRewrittenInPlace) {
  const fs::path file = folder / "persist.xml";
  { std::ofstream(file, std::ios::binary) << "<root><old/></root>"; }
  // Both names refer to the same file data. Writing in place would change what the second name
  // shows; putting a new file under the first name leaves it alone.
  fs::create_hard_link(file, folder / "reader_view.xml");
  const yra::string16_t path = qm_sdk::ToWideFromStdString(file.string());
  yra::ref_ptr<yra::IStorage> s;
  ASSERT_EQ(xml->OpenFile(&path, false, s.put()), 0);
  yra::ref_ptr<yra::IStorage> n;
  ASSERT_EQ(s->CreateNode("new", n.put()), 0);
  ASSERT_EQ(s->Flush(), 0);
  EXPECT_EQ(ReadFile(file), "<root>\r\n    <old />\r\n    <new />\r\n</root>\r\n");
  // Whoever had the old file open still sees it whole.
  EXPECT_EQ(ReadFile(folder / "reader_view.xml"), "<root><old/></root>");
  int entries = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    (void)e;
    ++entries;
  }
  // The two entries are persist.xml and its hard link.
  EXPECT_EQ(entries, 2);  // no temporary file left behind
}

TEST_F(XmlStorageTest, FailedFileWriteKeepsTheOldFileAndTheChangedMark) {
  const fs::path sub = folder / "sub";
  fs::create_directory(sub);
  const fs::path file = sub / "s.xml";
  { std::ofstream(file, std::ios::binary) << "<root/>"; }
  const yra::string16_t path = qm_sdk::ToWideFromStdString(file.string());
  yra::ref_ptr<yra::IStorage> s;
  ASSERT_EQ(xml->OpenFile(&path, false, s.put()), 0);
  StorageValue v;
  v.Set<StorageValue::kUInt32>(1);
  ASSERT_EQ(s->SetValue("a", &v, nullptr), 0);
  // The folder is gone: nothing can be written, the change is kept.
  fs::remove_all(sub);
  // The exact code depends on how the write fails, so the test asks for any failure.
  EXPECT_TRUE(yra::Failed(s->Flush()));
  fs::create_directory(sub);
  // Nothing is changed between the two flushes, so this one writes only because the failed one
  // left the document marked as changed.
  ASSERT_EQ(s->Flush(), 0);
  EXPECT_EQ(ReadFile(file), "<root a=\"1\" />\r\n");
}

TEST_F(XmlStorageTest, StreamTargetsAndParser) {
  // The stream is a local and is not owned by its references, so it must outlive the storage that
  // writes back to it at the end of the block.
  MemoryIO io("<cfg><x>5</x></cfg>");
  {
    yra::ref_ptr<yra::IStorage> s;
    ASSERT_EQ(xml->OpenIO(&io, false, s.put()), 0);
    yra::ref_ptr<yra::IStorage> x;
    ASSERT_EQ(s->GetNode("x", x.put()), 0);
    StorageValue v;
    v.Emplace<StorageValue::kUInt32>();
    ASSERT_EQ(x->GetValue("", &v, nullptr), 0);
    EXPECT_EQ(*v.Get<StorageValue::kUInt32>(), 5u);
    // Setting a value with the empty name replaces the text 5 by 6; the change reaches the stream
    // when the handles are released, without a Flush.
    v.Set<StorageValue::kUInt32>(6);
    ASSERT_EQ(x->SetValue("", &v, nullptr), 0);
  }
  EXPECT_EQ(io.data, "<cfg>\r\n    <x>6</x>\r\n</cfg>\r\n");
  EXPECT_EQ(io.refs, 0u);

  MemoryIO empty;
  yra::ref_ptr<yra::IStorage> s;
  // Three callers treat an empty stream differently: the parser refuses it, the read-only opening
  // refuses it with another code, and the writable opening starts a new document.
  EXPECT_EQ(parser->Parse(&empty, false, s.put()), yra::kUnknownException);
  EXPECT_EQ(xml->OpenIO(&empty, true, s.put()), yra::kUnspecifiedError);
  ASSERT_EQ(xml->OpenIO(&empty, false, s.put()), 0);
  s.reset();
  EXPECT_EQ(empty.data, "<root />\r\n");

  const yra::string8_t settingsName("settings");
  // Without a stream the document has no target, so its Flush fails, unlike that of a read-only
  // handle.
  ASSERT_EQ(parser->CreateDocument(nullptr, &settingsName, s.put()), 0);
  EXPECT_EQ(NameOf(s.get()), "settings");
  EXPECT_EQ(s->Flush(), yra::kUnspecifiedError);
  yra::string8_t noName;
  EXPECT_EQ(parser->CreateDocument(nullptr, &noName, s.put()), yra::kInvalidArgument);
  MemoryIO created("unchanged");
  const yra::string8_t zeroName("0");
  // Creating a document does not touch the stream yet; its old content stays until the release,
  // which then replaces it. The name 0 gets the usual prefix.
  ASSERT_EQ(parser->CreateDocument(&created, &zeroName, s.put()), 0);
  EXPECT_EQ(created.data, "unchanged");
  s.reset();
  EXPECT_EQ(created.data, "<item_0 />\r\n");
}

// The failures raised inside carry their texts; the operations answer their
// codes as before.
TEST_F(XmlStorageTest, FailuresCarryTheirDescriptions) {
  // The test puts this code into the stream and expects it back unchanged from each layer.
  const yra::result_t readFailure = yra::MakeResult(0x80010105);
  // Each row holds a call that must throw, the code it must carry and the beginning of its
  // description.
  const struct {
    const char* name;
    std::function<void()> raise;
    yra::result_t code;
    const char16_t* text;
  } table[] = {
      {"bad name", [] { (void)XmlNameOf("a b"); }, yra::kInvalidArgument, u"Invalid character in xml tag name"},
      {"bad first byte", [] { (void)XmlNameOf("<x"); }, yra::kInvalidArgument, u"Invalid character in xml tag name"},
      {"failed read",
       [&] {
         MemoryIO io("<a/>");
         io.readFailure = readFailure;
         std::vector<char> bytes;
         (void)ReadXmlDocument(&io, &bytes, nullptr);
       },
       readFailure, u"Can't read XML document from IO object"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    try {
      row.raise();
      // Reached only when the call returns normally, so a row that stops throwing does not pass
      // unnoticed.
      ADD_FAILURE() << "nothing raised";
    } catch (const yra::ResultCodeException& e) {
      EXPECT_EQ(e.GetResult(), row.code);
      // Just the beginning is compared, so the description may go on with further details.
      EXPECT_EQ(e.GetDescription().view().substr(0, std::char_traits<char16_t>::length(row.text)),
                std::u16string_view(row.text));
    }
  }
  // Through the storage and the parser: the codes, and the parser's error text.
  std::string ignored;
  auto doc = NewDocument(&ignored);
  yra::ref_ptr<yra::IStorage> child;
  EXPECT_EQ(doc->CreateNode("a b", child.put()), yra::kInvalidArgument);
  std::string name;
  EXPECT_EQ(ToXmlName("a b", &name), yra::kInvalidArgument);
  ASSERT_EQ(ToXmlName("0001", &name), 0);
  EXPECT_EQ(name, "item_0001");
  MemoryIO io("<a/>");
  // The failure stays switched on, so both the storage and the parser meet it. The parser reports
  // its own wording through the error structure, not the one from the table.
  io.readFailure = readFailure;
  yra::ref_ptr<yra::IStorage> s;
  EXPECT_EQ(xml->OpenIO(&io, false, s.put()), readFailure);
  yra::XmlParseError error;
  EXPECT_EQ(parser->ParseWithError(&io, false, s.put(), &error), readFailure);
  EXPECT_EQ(qm_sdk::ToUtf8(error.text).rfind("Can't read from IO object. Error code: ", 0), 0u);
}

TEST_F(XmlStorageTest, ParseErrorsCarryRowColumnAndKind) {
  // The b element is still open when the end tag of a arrives at the start of the third line.
  MemoryIO bad("<a>\n  <b>\n</a>");
  yra::XmlParseError error;
  yra::ref_ptr<yra::IStorage> s;
  EXPECT_EQ(parser->ParseWithError(&bad, true, s.put(), &error), yra::kMediaError);
  EXPECT_FALSE(s);
  // TinyXML notices the fault at the end tag of a.
  EXPECT_EQ(error.row, 3u);
  EXPECT_EQ(error.column, 1u);
  EXPECT_NE(error.kind, 0u);
  EXPECT_FALSE(error.text.empty());

  MemoryIO failing("<a/>");
  // A stream that cannot be read is told apart from bad XML: the result is the stream's own code,
  // not a media error.
  failing.readFailure = yra::kPlatformSharingViolation;
  yra::XmlParseError readError;
  EXPECT_EQ(parser->ParseWithError(&failing, true, s.put(), &readError), yra::kPlatformSharingViolation);
  EXPECT_EQ(qm_sdk::ToUtf8(readError.text).rfind("Can't read from IO object. Error code: ", 0), 0u);
  EXPECT_EQ(failing.refs, 0u);
}

TEST_F(XmlStorageTest, TruncatedUtf8AtTheEndIsAParseErrorNotAnOverread) {
  // Lead bytes that announce longer sequences than the text still holds.
  const char* cases[] = {"<a\xF0", "<a\xF4\x80", "<\xF0", "<a b\xEF", "<a b='\xF0", "<a>\xF0", "<a x\xC3"};
  for (const char* text : cases) {
    MemoryIO io(text);
    yra::XmlParseError error;
    yra::ref_ptr<yra::IStorage> s;
    EXPECT_EQ(parser->ParseWithError(&io, true, s.put(), &error), yra::kMediaError) << text;
    EXPECT_FALSE(s);
  }
}

// The handle on the root is gone after the block, so the child handle alone must keep the document
// in memory.
TEST_F(XmlStorageTest, ChildKeepsTheDocumentAlive) {
  yra::ref_ptr<yra::IStorage> child;
  {
    yra::ref_ptr<yra::IStorage> root = Text("<r><c a=\"x\"/></r>");
    ASSERT_EQ(root->GetNode(0u, child.put()), 0);
  }
  StorageValue v;
  ASSERT_EQ(child->GetValue("a", &v, nullptr), 0);
  EXPECT_EQ(*v.Get<StorageValue::kWideString>(), yra::string16_t(u"x"));
}

TEST_F(XmlStorageTest, HandlesOfARemovedElementReadAsMissing) {
  // The removal frees the element and everything below it; handles still held
  // on them must not reach the freed elements.
  yra::ref_ptr<yra::IStorage> root = NewDocument(nullptr);
  yra::ref_ptr<yra::IStorage> a;
  yra::ref_ptr<yra::IStorage> inner;
  yra::ref_ptr<yra::IStorage> sibling;
  ASSERT_EQ(root->CreateNode("a", a.put()), 0);
  ASSERT_EQ(a->CreateNode("b", inner.put()), 0);
  ASSERT_EQ(root->CreateNode("c", sibling.put()), 0);
  StorageValue v;
  v.Set<StorageValue::kUInt32>(7);
  // The attribute exists on b before the removal, and the expected code is path not found, not the
  // one for a missing value. The failure thus comes from the element being gone.
  ASSERT_EQ(inner->SetValue("n", &v, nullptr), 0);
  ASSERT_EQ(root->RemoveNode("a"), 0);

  yra::ref_ptr<yra::IStorage> none;
  std::uint32_t count = 0;
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  char name[8];
  std::uint32_t size = sizeof(name);
  // Both the removed element and one below it are tried, since the removal reaches the whole
  // subtree.
  for (yra::IStorage* gone : {a.get(), inner.get()}) {
    EXPECT_EQ(gone->SetValue("n", &v, nullptr), yra::kPlatformPathNotFound);
    EXPECT_EQ(gone->GetValue("n", &v, nullptr), yra::kPlatformPathNotFound);
    EXPECT_EQ(gone->GetValueAt(0, &v, nullptr), yra::kPlatformPathNotFound);
    EXPECT_EQ(gone->CreateNode("d", none.put()), yra::kPlatformPathNotFound);
    EXPECT_EQ(gone->GetNode(0u, none.put()), yra::kPlatformPathNotFound);
    EXPECT_EQ(gone->GetNode("b", none.put()), yra::kPlatformPathNotFound);
    EXPECT_EQ(gone->RemoveNode("b"), yra::kPlatformPathNotFound);
    EXPECT_EQ(gone->GetName(name, &size), yra::kPlatformPathNotFound);
    EXPECT_EQ(gone->GetNodesCount(&count), yra::kPlatformPathNotFound);
    EXPECT_EQ(gone->GetValuesCount(&count), yra::kPlatformPathNotFound);
    EXPECT_EQ(gone->GetNodeName(0, name, &size), yra::kPlatformPathNotFound);
    EXPECT_EQ(gone->GetValueName(0, name, &size), yra::kPlatformPathNotFound);
    yra::ref_ptr<yra::INodePosition> position;
    // The handle itself is still alive and answers for its interfaces; it is the call on the
    // element that fails.
    ASSERT_EQ(gone->QueryInterface(yra::INodePosition::kIid, position.put_void()), 0);
    EXPECT_EQ(position->GetPosition(&row, &column), yra::kPlatformPathNotFound);
  }
  EXPECT_FALSE(none);

  // The rest of the document is untouched and still written.
  ASSERT_EQ(sibling->SetValue("n", &v, nullptr), 0);
  EXPECT_EQ(Printed(root.get()), "<root>\r\n    <c n=\"7\" />\r\n</root>\r\n");
}

TEST_F(XmlStorageTest, NarrowTextTheLocaleCannotReadIsAFailureAndChangesNothing) {
  yra::ref_ptr<yra::IStorage> root = NewDocument(nullptr);
  StorageValue v;
  v.Set<StorageValue::kString>(yra::string8_t("old"));
  ASSERT_EQ(root->SetValue("n", &v, nullptr), 0);
  // The name is copied into a string because the next setlocale call may overwrite the buffer it
  // returns.
  const std::string old = std::setlocale(LC_CTYPE, nullptr);
  std::setlocale(LC_CTYPE, "C");
  v.Set<StorageValue::kString>(yra::string8_t("caf\xE9"));
  const yra::result_t r = root->SetValue("n", &v, nullptr);
  // The locale belongs to the whole process, so it is restored before any check or skip can leave
  // the test.
  std::setlocale(LC_CTYPE, old.c_str());
  if (r == 0) GTEST_SKIP() << "this C library's C locale takes every byte";
  EXPECT_TRUE(yra::Failed(r));
  StorageValue back;
  back.Emplace<StorageValue::kString>();
  // The conversion has to succeed before the attribute is touched, so the refused value leaves the
  // old one in place.
  ASSERT_EQ(root->GetValue("n", &back, nullptr), 0);
  EXPECT_EQ(back.Get<StorageValue::kString>()->view(), "old");
}

// Nesting is measured on the raw text before the parser runs. The measuring must skip quotes,
// comments and processing instructions, or it would count tags that are not there or miss ends
// that are not ends.
TEST_F(XmlStorageTest, HostileNestingIsRefusedBeforeParsing) {
  std::string ok;
  // The innermost empty element stands at the deepest level allowed.
  for (std::size_t i = 0; i + 1 < kMaxXmlDepth; ++i) ok += "<a x='/>'><!-- <b> --><?p <c>?><e/>";
  for (std::size_t i = 0; i + 1 < kMaxXmlDepth; ++i) ok += "</a>";
  yra::result_t r = -1;
  EXPECT_TRUE(Text(ok.c_str(), &r));
  EXPECT_EQ(r, 0);
  // The shapes put an end-like text or a lone quote of the other kind inside an attribute, or an
  // instruction before the tag; none of them may hide the real depth.
  struct Case {
    std::string open;
    std::string close;
  } cases[] = {{"<a>", "</a>"}, {"<a x='/>'>", "</a>"}, {"<a x=\"'\">", "</a>"}, {"<?x><a>", "</a>"}};
  for (const Case& c : cases) {
    // The line break puts all the nested tags on the second row, which is the row the error must
    // name.
    std::string deep = "<r>\n";
    for (int i = 0; i < 200000; ++i) deep += c.open;
    for (int i = 0; i < 200000; ++i) deep += c.close;
    deep += "</r>";
    MemoryIO io(deep);
    yra::XmlParseError error;
    yra::ref_ptr<yra::IStorage> s;
    EXPECT_EQ(parser->ParseWithError(&io, true, s.put(), &error), yra::kMediaError) << c.open;
    EXPECT_EQ(error.row, 2u);
    EXPECT_EQ(error.kind, static_cast<std::uint32_t>(yra::kXmlErrorElement));
  }
}

// Each new attribute is checked against all earlier ones of its element, so
// an element with very many would take the square of their count to parse.
TEST_F(XmlStorageTest, ElementsWithTooManyAttributesAreRefusedBeforeParsing) {
  // The names a0, a1 and so on are all different, so no duplicate is reported first. The equals
  // sign inside the quoted value must not be counted as another attribute. The element starts at
  // row 2, column 2.
  auto element = [](std::size_t attributes) {
    std::string text = "<r>\n <e";
    for (std::size_t i = 0; i < attributes; ++i) text += " a" + std::to_string(i) + "='=" + std::to_string(i) + "'";
    return text + "/></r>";
  };
  yra::result_t r = -1;
  yra::ref_ptr<yra::IStorage> ok = Text(element(kMaxXmlAttributes).c_str(), &r);
  ASSERT_EQ(r, 0);
  yra::ref_ptr<yra::IStorage> e;
  ASSERT_EQ(ok->GetNode(0u, e.put()), 0);
  std::uint32_t count = 0;
  ASSERT_EQ(e->GetValuesCount(&count), 0);
  EXPECT_EQ(count, kMaxXmlAttributes);

  // One attribute too many tests the exact limit, and 200000 tests that a very long element is
  // refused by the same rule.
  for (std::size_t attributes : {kMaxXmlAttributes + 1, std::size_t{200000}}) {
    MemoryIO io(element(attributes));
    yra::XmlParseError error;
    yra::ref_ptr<yra::IStorage> s;
    EXPECT_EQ(parser->ParseWithError(&io, true, s.put(), &error), yra::kMediaError) << attributes;
    EXPECT_EQ(error.row, 2u);
    EXPECT_EQ(error.column, 2u);
    EXPECT_EQ(error.kind, static_cast<std::uint32_t>(yra::kXmlErrorAttributes));
    EXPECT_EQ(qm_sdk::ToUtf8(error.text), "Too many attributes");
  }

  // What is written must read back: no element is given more than that.
  yra::ref_ptr<yra::IStorage> root = NewDocument(nullptr);
  StorageValue v;
  v.Set<StorageValue::kUInt32>(1);
  for (std::size_t i = 0; i < kMaxXmlAttributes; ++i)
    ASSERT_EQ(root->SetValue(("a" + std::to_string(i)).c_str(), &v, nullptr), 0) << i;
  // The loop filled the element to the limit, so a new name is refused already when it is set and
  // not first when the written text is read again.
  EXPECT_EQ(root->SetValue("one_more", &v, nullptr), yra::kOutOfSpace);
  v.Set<StorageValue::kUInt32>(2);
  // A new value for an existing name adds no attribute. It also keeps its place, so the lookup by
  // index 7 below still finds a7.
  EXPECT_EQ(root->SetValue("a7", &v, nullptr), 0) << "an existing attribute still takes a new value";
  StorageValue back;
  back.Emplace<StorageValue::kUInt32>();
  ASSERT_EQ(root->GetValueAt(7, &back, nullptr), 0);
  EXPECT_EQ(*back.Get<StorageValue::kUInt32>(), 2u);
}

// Walks by index and lookups by name continue from what the handle found
// last; they must still see every change made through any handle.
TEST_F(XmlStorageTest, WalksAndLookupsFollowChangesMadeThroughOtherHandles) {
  // SetValue takes a pointer, so the helper returns an owning one; the temporary lives until the
  // end of the call it is passed to.
  auto U32 = [](std::uint32_t n) {
    auto v = std::make_unique<StorageValue>();
    v->Set<StorageValue::kUInt32>(n);
    return v;
  };
  yra::ref_ptr<yra::IStorage> root = NewDocument(nullptr);
  // The names n0 to n99 are used twice while the ids run from 0 to 199, so the name n5 belongs to
  // the ids 5 and 105.
  for (int i = 0; i < 200; ++i) {
    yra::ref_ptr<yra::IStorage> n;
    ASSERT_EQ(root->CreateNode(("n" + std::to_string(i % 100)).c_str(), n.put()), 0);
    StorageValue v;
    v.Set<StorageValue::kUInt32>(static_cast<std::uint32_t>(i));
    ASSERT_EQ(n->SetValue("id", &v, nullptr), 0);
  }
  yra::ref_ptr<yra::IStorage> other;
  ASSERT_EQ(root->GetNode(0u, other.put()), 0);
  yra::ref_ptr<yra::IStorage> parent = root;  // a second handle on the same element
  // The fallback 9999 is not used as an id anywhere in this test, so a failed read cannot look
  // like a correct one.
  auto idOf = [](yra::IStorage* node) {
    StorageValue v;
    v.Emplace<StorageValue::kUInt32>();
    EXPECT_EQ(node->GetValue("id", &v, nullptr), 0);
    return v.Get<StorageValue::kUInt32>() ? *v.Get<StorageValue::kUInt32>() : 9999u;
  };
  auto idAt = [&](std::uint32_t index) {
    yra::ref_ptr<yra::IStorage> n;
    EXPECT_EQ(root->GetNode(index, n.put()), 0) << index;
    return n ? idOf(n.get()) : 9999u;
  };
  auto idNamed = [&](const std::string& name) {
    yra::ref_ptr<yra::IStorage> n;
    EXPECT_EQ(root->GetNode(name.c_str(), n.put()), 0) << name;
    return n ? idOf(n.get()) : 9999u;
  };
  auto countOf = [](yra::IStorage* node) {
    std::uint32_t n = 0;
    EXPECT_EQ(node->GetNodesCount(&n), 0);
    return n;
  };
  auto valuesOf = [](yra::IStorage* node) {
    std::uint32_t n = 0;
    EXPECT_EQ(node->GetValuesCount(&n), 0);
    return n;
  };
  EXPECT_EQ(countOf(root.get()), 200u);
  // This walk leaves the handle far along the children; the lookups and the removal that follow
  // must not be misled by that remembered place.
  EXPECT_EQ(idAt(150), 150u);
  EXPECT_EQ(idNamed("n99"), 99u) << "the first of that name";
  EXPECT_EQ(idNamed("n5"), 5u);
  // Removing the first n5 through another handle shifts the indexes.
  yra::ref_ptr<yra::IStorage> again;
  ASSERT_EQ(root->GetNode("n5", again.put()), 0);
  ASSERT_EQ(again->SetValue("touched", U32(1).get(), nullptr), 0);
  again.reset();
  ASSERT_EQ(parent->RemoveNode("n5"), 0);
  EXPECT_EQ(countOf(root.get()), 199u);
  // With index 5 gone, the later children move down by one: index 150 now holds id 151 and index 5
  // holds id 6, while index 4 is unchanged. The next n5 is the one with id 105.
  EXPECT_EQ(idAt(150), 151u);
  EXPECT_EQ(idAt(4), 4u);
  EXPECT_EQ(idAt(5), 6u);
  EXPECT_EQ(idNamed("n5"), 105u);
  char name[16];
  std::uint32_t size = sizeof(name);
  // Of 199 children the last has index 198 and is the second n99; index 199 is already past the
  // end.
  ASSERT_EQ(root->GetNodeName(198, name, &size), 0);
  EXPECT_STREQ(name, "n99");
  EXPECT_EQ(root->GetNode(199u, again.put()), yra::kPlatformPathNotFound);
  // A node added through another handle is found by index and by name.
  yra::ref_ptr<yra::IStorage> added;
  ASSERT_EQ(parent->CreateNode("late", added.put()), 0);
  ASSERT_EQ(added->SetValue("id", U32(777).get(), nullptr), 0);
  EXPECT_EQ(countOf(root.get()), 200u);
  // New nodes go to the end, so the added one takes the index 199 that was missing a moment ago.
  EXPECT_EQ(idAt(199), 777u);
  EXPECT_EQ(idNamed("late"), 777u);
  // Values by index see removals and additions the same way.
  for (std::uint32_t i = 0; i < 50; ++i)
    ASSERT_EQ(added->SetValue(("v" + std::to_string(i)).c_str(), U32(i).get(), nullptr), 0);
  auto valueAt = [&](std::uint32_t index) {
    StorageValue v;
    v.Emplace<StorageValue::kUInt32>();
    EXPECT_EQ(added->GetValueAt(index, &v, nullptr), 0) << index;
    return v.Get<StorageValue::kUInt32>() ? *v.Get<StorageValue::kUInt32>() : 9999u;
  };
  EXPECT_EQ(valueAt(30), 29u);  // "id" comes first
  EXPECT_EQ(valuesOf(added.get()), 51u);
  yra::ref_ptr<yra::IStorage> sameElement;
  ASSERT_EQ(root->GetNode("late", sameElement.put()), 0);
  const StorageValue empty;
  // The attribute is removed through another handle after the first has walked to index 30. One
  // earlier attribute less moves v30 to index 30, where v29 stood, and leaves 50 in all.
  ASSERT_EQ(sameElement->SetValue("v3", &empty, nullptr), 0);
  EXPECT_EQ(valuesOf(added.get()), 50u);
  EXPECT_EQ(valueAt(30), 30u);
  StorageValue none;
  EXPECT_EQ(added->GetValueAt(50, &none, nullptr), yra::kPlatformFileNotFound);
}

// Reading every child of a long element by index and by name from outside
// text goes once along the element, not once per child.
TEST_F(XmlStorageTest, LongElementsAreWalkedChildByChild) {
  // Starting from the first child each time would take about 5 billion steps for 100000 children,
  // so a return to that shows as a test that hardly ends.
  constexpr int kChildren = 100000;
  std::string text = "<r>";
  for (int i = 0; i < kChildren; ++i) text += "<c" + std::to_string(i) + "/>";
  text += "</r>";
  yra::result_t r = -1;
  yra::ref_ptr<yra::IStorage> root = Text(text.c_str(), &r);
  ASSERT_EQ(r, 0);
  int wrong = 0;
  // Callers may hold a handle on every child (the values-free adapter does)
  // and let them go in any order.
  std::vector<yra::ref_ptr<yra::IStorage>> held;
  for (int i = 0; i < kChildren; ++i) {
    char name[32];
    std::uint32_t size = sizeof(name);
    // Mismatches are counted and checked once after the loop, which keeps a general failure from
    // printing a message per child.
    if (root->GetNodeName(static_cast<std::uint32_t>(i), name, &size) != 0 || "c" + std::to_string(i) != name) ++wrong;
    yra::ref_ptr<yra::IStorage> byName;
    if (root->GetNode(name, byName.put()) != 0) ++wrong;
    held.push_back(std::move(byName));
  }
  EXPECT_EQ(wrong, 0);
  // This releases the handles with even numbers. The last child has the odd number 99999, so its
  // handle is still held and must still work after its neighbours are gone.
  for (std::size_t i = 0; i < held.size(); i += 2) held[i].reset();
  EXPECT_EQ(NameOf(held[kChildren - 1].get()), "c" + std::to_string(kChildren - 1));
  held.clear();
}

// A converter whose text does not fit at first. It ignores the value it is given, writes a fixed
// run of Z, and on the way back records the text and answers its length as the value.
class UpperConverter final : public yra::ValueTextConverter {
 public:
  yra::result_t ToText(const StorageValue*, char* buffer, std::uint32_t* size) override {
    // The size must leave room for the terminator: 300 characters need 301 bytes. A smaller buffer
    // is refused, and the size needed is reported so that the caller can try again.
    if (*size < needed + 1) {
      *size = needed + 1;
      return yra::kBufferTooSmall;
    }
    std::string text(needed, 'Z');
    std::memcpy(buffer, text.c_str(), needed + 1);
    return 0;
  }
  yra::result_t FromText(const char* text, std::uint32_t length, StorageValue* value) override {
    seen.assign(text, length);
    value->Set<StorageValue::kUInt32>(length);
    return 0;
  }
  std::uint32_t needed = 300;
  std::string seen;
};

TEST_F(XmlStorageTest, ConverterGrowsItsBuffer) {
  yra::ref_ptr<yra::IStorage> root = NewDocument(nullptr);
  UpperConverter converter;
  // Taken with the document already open, so the comparison at the end sees just the blocks that
  // the two conversions leave behind.
  const std::size_t blocks = locator.allocator.live.size();
  StorageValue v;
  v.Set<StorageValue::kUInt32>(1);
  ASSERT_EQ(root->SetValue("long", &v, &converter), 0);
  StorageValue back;
  ASSERT_EQ(root->GetValue("long", &back, &converter), 0);
  // The text comes back whole, and its length does not include the terminator.
  EXPECT_EQ(converter.seen, std::string(300, 'Z'));
  EXPECT_EQ(locator.allocator.live.size(), blocks);  // the larger buffer went back
}

}  // namespace
}  // namespace storage
