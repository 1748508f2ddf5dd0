// The XML configuration reader over the parser service of a real locator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <platform/file.h>
#include <storage/object_factory.h>
#include <yra/exception.h>
#include <yra/file_io.h>
#include <yra/ref_ptr.h>
#include <yra/root_service_locator.h>
#include <yra/service_registry.h>
#include <yra/to_string.h>
#include <yra/xml_config.h>

namespace {

namespace fs = std::filesystem;
using qm_sdk::XmlConfig;

// Runs the reader against real files and a real parser service. Every test gets its own locator
// with the storage services registered and its own temporary folder, and both are torn down
// afterwards. Tests write a small XML text, load it and then check either the values read or the
// exact message, result code and number carried by the exception. The expected rows and columns
// depend on the line breaks and indentation of the XML literals, so reformatting those changes the
// results.
class XmlConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The locator must be loaded before services can be registered on it.
    root.Load();
    ASSERT_EQ(storage::RegisterStorageServices(root.Locator()), 0);
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char pattern[] = "/tmp/zep_xml_config_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
  }
  void TearDown() override {
    {
      // Scoped so that the control reference is gone before the root locator is released.
      yra::ref_ptr<yra::IServiceLocatorControl> control;
      if (root.Locator()->QueryInterface(yra::IServiceLocatorControl::kIid, control.put_void()) == 0)
        control->Stop();
    }
    root.Release();
    fs::remove_all(folder);
  }
  std::string Write(const std::string& name, const std::string& text) {
    const fs::path p = folder / name;
    // The temporary stream closes at the end of the statement, so the text is on file and no
    // writer is left when Load opens it. Binary mode keeps the bytes as written.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  yra::ref_ptr<yra::IStorage> LoadText(const std::string& text) {
    yra::ref_ptr<yra::IStorage> node;
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    // On failure the node may be null, so the caller checks it.
    EXPECT_TRUE(XmlConfig::Load(node, root.Locator(), Write("c.xml", text).c_str()));
    return node;
  }

  RootServiceLocator root;
  fs::path folder;
};

std::string Message(const yra::Exception& e) { return qm_sdk::ToUtf8(e.Message()); }

TEST_F(XmlConfigTest, MissingFileOrFolderIsNotAnError) {
  yra::ref_ptr<yra::IStorage> node;
  EXPECT_FALSE(XmlConfig::Load(node, root.Locator(), (folder / "none.conf").c_str()));
  // Here the folder itself is missing, which may be reported with a different result code from a
  // missing file; both must give false.
  EXPECT_FALSE(XmlConfig::Load(node, root.Locator(), (folder / "no" / "none.conf").c_str()));
  EXPECT_FALSE(node);
}

TEST_F(XmlConfigTest, FileHeldWithoutSharingIsAnError) {
  const std::string path = Write("held.conf", "<LOGGING/>");
  platform::OpenOptions options;
  options.access = platform::Access::kReadWrite;
  options.disposition = platform::Disposition::kOpenExisting;
  // Shares nothing, so while holder lives the read-only open in Load must collide with it.
  options.share = platform::Share::kNone;
  yra::ref_ptr<yra::IIO> holder;
  ASSERT_EQ(yra::OpenFileIO(qm_sdk::ToWideFromStdString(path), options, holder.put()), 0);
  yra::ref_ptr<yra::IStorage> node;
  try {
    XmlConfig::Load(node, root.Locator(), path.c_str());
    FAIL() << "no exception";
  } catch (const yra::CheckResultFailedException& e) {
    EXPECT_EQ(Message(e), "Error opening config file: '" + path + "'");
    EXPECT_EQ(e.GetResult(), yra::kPlatformSharingViolation);
    EXPECT_EQ(e.Line(), 69);
  }
}

TEST_F(XmlConfigTest, MalformedXmlNamesRowAndColumn) {
  // The level element is still open when the end tag of LOGGING arrives at the start of the third
  // line, hence row 3, column 1.
  const std::string path = Write("bad.conf", "<LOGGING>\n  <level>\n</LOGGING>");
  yra::ref_ptr<yra::IStorage> node;
  try {
    XmlConfig::Load(node, root.Locator(), path.c_str());
    FAIL() << "no exception";
  } catch (const yra::CheckResultFailedException& e) {
    EXPECT_EQ(Message(e).rfind("Error parsing config file '" + path + "' at row 3, column 1: ", 0), 0u) << Message(e);
    // Something must follow the prefix, which shows that the parser's own text reached the
    // message.
    EXPECT_GT(Message(e).size(), ("Error parsing config file '" + path + "' at row 3, column 1: ").size());
    EXPECT_EQ(e.GetResult(), yra::kMediaError);
    EXPECT_EQ(e.Line(), 75);
  }
}

TEST_F(XmlConfigTest, ChildrenValuesAndDescriptions) {
  // The bytes C3 A4 are the UTF-8 form of U+00E4, so reading the path also checks the conversion
  // to a wide string.
  yra::ref_ptr<yra::IStorage> config = LoadText("<LOGGING>\n  <level>700</level>\n  <path>C:/logs \xC3\xA4</path>\n"
                                                "  <bad>x1</bad>\n</LOGGING>");
  ASSERT_TRUE(config);
  EXPECT_EQ(XmlConfig::GetNodeName(config.get()), "LOGGING");
  yra::ref_ptr<yra::IStorage> level, path, bad, none;
  ASSERT_TRUE(XmlConfig::FindChild(config.get(), "level", level));
  EXPECT_EQ(XmlConfig::GetUInt32(level.get()), 700u);
  XmlConfig::GetChild(config.get(), path, "path");
  EXPECT_EQ(XmlConfig::GetString(path.get()), yra::string16_t(u"C:/logs \u00e4"));
  // The tag follows one line break and two spaces, and positions count from 1: row 2, column 3.
  EXPECT_EQ(XmlConfig::DescribeNode(level.get()), "at node 'level', row 2, column 3");
  EXPECT_FALSE(XmlConfig::FindChild(config.get(), "missing", none));
  try {
    XmlConfig::GetChild(config.get(), none, "missing");
    FAIL() << "no exception";
  } catch (const yra::CheckFailedException& e) {
    EXPECT_EQ(Message(e), " 'missing' section is missing");
    EXPECT_EQ(e.Line(), 115);
  }
  ASSERT_TRUE(XmlConfig::FindChild(config.get(), "bad", bad));
  try {
    // The text "x1" is no number, so the storage refuses the read; the message then names the node
    // on the fourth line.
    XmlConfig::GetUInt32(bad.get());
    FAIL() << "no exception";
  } catch (const yra::ResultCodeException& e) {
    EXPECT_EQ(Message(e), "Invalid node value at node 'bad', row 4, column 3: ");
    EXPECT_EQ(e.GetResult(), yra::kInvalidType);
    EXPECT_EQ(e.Line(), 107);
  }
  // A name the storage refuses is an error, not a missing key.
  EXPECT_THROW(XmlConfig::FindChild(config.get(), "a b", none), yra::ResultCodeException);
}

TEST_F(XmlConfigTest, ParseBoolAcceptsTheListedWordsOnly) {
  for (const char* yes : {"1", "on", "true", "TRUE", "Enabled", "enable", "yes", "YeS"})
    EXPECT_TRUE(XmlConfig::ParseBool(yes)) << yes;
  for (const char* no : {"0", "off", "OFF", "false", "Disabled", "disable", "no"})
    EXPECT_FALSE(XmlConfig::ParseBool(no)) << no;
  // These cover an unknown digit, a bare prefix, blanks on either side (nothing is trimmed), empty
  // text and a word with an extra letter.
  for (const char* bad : {"2", "y", " true", "true ", "", "enabledx"}) {
    try {
      XmlConfig::ParseBool(bad);
      FAIL() << bad;
    } catch (const yra::CheckFailedException& e) {
      EXPECT_EQ(Message(e), std::string("Invalid boolean value: '") + bad + "'");
      EXPECT_EQ(e.Line(), 151);
    }
  }
}

TEST_F(XmlConfigTest, MissingParserServiceIsReported) {
  ASSERT_EQ(storage::UnregisterStorageServices(root.Locator()), 0);
  // The file has to exist, because Load returns false for a missing one before it ever looks for
  // the parser.
  const std::string path = Write("ok.conf", "<a/>");
  yra::ref_ptr<yra::IStorage> node;
  EXPECT_THROW(XmlConfig::Load(node, root.Locator(), path.c_str()), yra::GetInterfaceException);
}

}  // namespace
