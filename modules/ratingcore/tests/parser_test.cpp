// The request parsers: what each takes, the query strings it adds and the
// lines it traces, as one table; the patterns; the factory's refusals.
#include <gtest/gtest.h>

#include <optional>

#include "rating_fakes.h"
#include "request_parser.h"

namespace rating_testing {
namespace {

using namespace ratingcore::data;
using ratingcore::ModuleObject;
using ratingcore::ModulePolicy;
using ratingcore::ReputationRequestItem;

// Each of the four numbers is limited to 0 to 255, but nothing ties the pattern to the start or
// end of the text or to the edges of a number. So it can match inside a longer run of digits,
// which the table below shows.
constexpr char kIpv4[] =
    "((?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?))";
// The captured group is the text after an at sign, up to a blank, a closing angle bracket or a
// further at sign.
constexpr char kEmail[] = "[^@\\s<]*@([^@\\s>]+)";

// Collects what the parsers add.
class Collector final : public INbxRequest {
 public:
  // Collectors live on the stack, so the counts are fixed and never reach zero; nothing here
  // deletes the object.
  std::uint32_t AddRef() override { return 2; }
  std::uint32_t Release() override { return 1; }
  yra::result_t QueryInterface(yra::iid_t, void**) override { return yra::kInterfaceNotSupported; }
  yra::result_t Add(const yra::string8_t& query) override {
    // Copied by length, so that a NUL inside a query would not hide what follows it.
    added.emplace_back(query.data(), query.size());
    return ratingcore::kRcOk;
  }
  std::vector<std::string> added;
};

class ParserTest : public ::testing::Test {
 protected:
  // Hands out an owned reference as a plain pointer; the test has to release it, or the module
  // count stays up.
  IRequestParser* Make(yra::clsid_t clsid) {
    IRequestParser* parser = nullptr;
    EXPECT_EQ(CreateRequestParser(clsid, &locator, &parser), 0);
    return parser;
  }
  RatingLocator locator;
};

TEST_F(ParserTest, PatternsAreTheModulesTexts) {
  EXPECT_EQ(std::string(Ipv4Pattern().c_str()), kIpv4);
  // The lengths are checked beside the texts because comparing through c_str would not notice
  // anything after a NUL.
  EXPECT_EQ(Ipv4Pattern().size(), 91u);
  EXPECT_EQ(std::string(EmailPattern().c_str()), kEmail);
  EXPECT_EQ(EmailPattern().size(), 19u);
}

TEST_F(ParserTest, ItemsQueriesAndTraceLines) {
  const std::string ipMethod = "ratingcore::data::IpParser::Parse";
  const std::string domainMethod = "ratingcore::data::DomainParser::Parse";
  const std::string noParse = " won't do any parse cause CanParse return false";
  struct Case {
    yra::clsid_t parser;
    std::int32_t kind;
    std::string text;
    bool canParse;
    std::vector<std::string> added;
    // Level and text of the one line expected; without a value the parser has to stay silent.
    std::optional<std::pair<std::int32_t, std::string>> line;
  } cases[] = {
      {kClsidIpParser, 1, "192.0.2.1", true, {"1.2.0.192"}, std::nullopt},
      {kClsidIpParser, 1, "10.0.0.1 via 10.0.0.2", true, {"1.0.0.10"}, std::nullopt},
      {kClsidIpParser, 1, "256.1.1.1", true, {"1.1.1.56"}, std::nullopt},
      {kClsidIpParser, 1, "1.2.3.4567", true, {"45.3.2.1"}, std::nullopt},
      {kClsidIpParser, 1, "[10.20.30.40]", true, {"40.30.20.10"}, std::nullopt},
      {kClsidIpParser, 1, "Received: from mx (001.02.3.004)", true, {"4.3.2.1"}, std::nullopt},
      {kClsidIpParser, 1, "1.2.3", true, {}, {{700, ipMethod + " String 1.2.3 didn't match with regex " + kIpv4}}},
      {kClsidIpParser, 1, "", false, {}, {{700, ipMethod + noParse}}},
      {kClsidIpParser, 2, "192.0.2.1", false, {}, {{700, ipMethod + noParse}}},
      {kClsidIpParser, 0, "192.0.2.1", false, {}, {{700, ipMethod + noParse}}},
      {kClsidIpParser, 4, "192.0.2.1", false, {}, {{700, ipMethod + noParse}}},
      {kClsidDomainParser, 2, "user@example.com", true, {"example.com"}, std::nullopt},
      {kClsidDomainParser, 2, "Jane Roe <jane.roe@mail.example.org>", true, {"mail.example.org"}, std::nullopt},
      {kClsidDomainParser, 3, "a@b@c", true, {"b"}, std::nullopt},
      {kClsidDomainParser, 2, "example.net", true, {"example.net"}, std::nullopt},
      {kClsidDomainParser, 2, "user@", true, {"user@"}, std::nullopt},
      {kClsidDomainParser, 2, "", true, {""}, std::nullopt},
      {kClsidDomainParser, 0, "x@y", true, {"y"}, std::nullopt},
      {kClsidDomainParser, -7, "x@y", true, {"y"}, std::nullopt},
      {kClsidDomainParser, 1, "x@y", false, {}, {{700, domainMethod + noParse}}},
      {kClsidDomainParser, 4, "x@y", false, {}, {{700, domainMethod + noParse}}},
  };
  // One parser of each kind serves all rows, so a row would also show state kept from the one
  // before.
  IRequestParser* ip = Make(kClsidIpParser);
  IRequestParser* domain = Make(kClsidDomainParser);
  ASSERT_NE(ip, nullptr);
  ASSERT_NE(domain, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " kind " + std::to_string(c.kind));
    locator.tracer.clear();
    IRequestParser* parser = c.parser == kClsidIpParser ? ip : domain;
    const ReputationRequestItem item{c.kind, yra::string8_t(c.text.data(), c.text.size())};
    // The address parser wants kind 1 and a text that is not empty. The domain parser turns down
    // kinds 1 and 4 but takes 0, -7 and an empty text.
    EXPECT_EQ(parser->CanParse(&item), c.canParse);
    Collector collector;
    // Parse is called even where CanParse said no: it repeats the question itself, adds nothing
    // and traces the refusal.
    parser->Parse(&item, &collector);
    EXPECT_EQ(collector.added, c.added);
    const auto lines = locator.tracer.lines();
    if (c.line) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, c.line->first);
      EXPECT_EQ(lines[0].text, c.line->second);
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
  // Parsers count as live module objects, so the module may be unloaded only after both have been
  // released.
  EXPECT_EQ(yra::CanUnloadModule(), 1);
  ip->Release();
  domain->Release();
  EXPECT_EQ(yra::CanUnloadModule(), 0);
  EXPECT_EQ(locator.allocator.allocations.load(), locator.allocator.frees.load());
}

TEST_F(ParserTest, ReversingRefusesWhatIsNoAddress) {
  struct Case {
    const char* text;
    yra::result_t result;
    const char* reversed;
  } cases[] = {
      {"192.0.2.1", 0, "1.2.0.192"},
      {"0.0.0.0", 0, "0.0.0.0"},
      {"255.255.255.255", 0, "255.255.255.255"},
      {"1.2.3.256", yra::kUnspecifiedError, ""},
      {"1.2.3", yra::kUnspecifiedError, ""},
      {"255.255.255.255.1", yra::kUnspecifiedError, ""},  // more than 15 characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    locator.tracer.clear();
    // Filled beforehand to show that a refusal empties the output and does not leave the old text.
    yra::string8_t out("left over");
    EXPECT_EQ(ReverseAddress(&locator.tracer, yra::string8_t(c.text), &out), c.result);
    EXPECT_STREQ(out.c_str(), c.reversed);
    const auto lines = LinesAt(locator.tracer, yra::kTraceDebug);
    if (yra::Failed(c.result)) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], std::string(c.text) + " is not an ip address");
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST_F(ParserTest, FactoryRefusesUnknownClassesAndNullArguments) {
  IRequestParser* parser = nullptr;
  EXPECT_EQ(CreateRequestParser(0, &locator, &parser), ratingcore::kRcInvalidArgument);
  EXPECT_EQ(CreateRequestParser(kClsidIpParser, nullptr, &parser), ratingcore::kRcInvalidArgument);
  EXPECT_EQ(CreateRequestParser(kClsidIpParser, &locator, nullptr), ratingcore::kRcInvalidArgument);
  EXPECT_EQ(parser, nullptr);
  // The refusals come before any memory is asked for, so bad arguments cost nothing and leave
  // nothing to free.
  EXPECT_EQ(locator.allocator.allocations.load(), 0);
  EXPECT_EQ(yra::CanUnloadModule(), 0);

  // With valid arguments but no memory, the factory reports that and still leaves the pointer
  // null.
  locator.allocator.failing = true;
  EXPECT_EQ(CreateRequestParser(kClsidDomainParser, &locator, &parser), yra::kOutOfMemory);
  EXPECT_EQ(parser, nullptr);
}

TEST_F(ParserTest, PatternThatDoesNotCompileIsTraced) {
  ModuleObject<IpParser>* parser = nullptr;
  // Made directly and not through CreateRequestParser, which takes no pattern, so that Init can be
  // given a broken one.
  ASSERT_EQ(ModulePolicy::Create<IpParser>(&locator, &parser, &locator), 0);
  EXPECT_EQ(parser->Init(yra::string8_t("(a")), ratingcore::kRcException);
  const auto lines = LinesAt(locator.tracer, yra::kTraceError);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ratingcore::data::RequestParser::Init Can't compile regex (a error: missing ) at 2");
  // A failed Init does not destroy the object; the reference is still the caller's to release.
  parser->Release();
  EXPECT_EQ(yra::CanUnloadModule(), 0);
}

}  // namespace
}  // namespace rating_testing
