// The check of one message through the real loader and reference engine. The
// bytes of the blocks are read back from what the engine received (its dump
// switch) and compared with hand-written tables.
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "antispam_env.h"

namespace zepsdk {
namespace {

using testing::AntispamTest;
using testing::Utf8;
namespace fs = std::filesystem;

// The well-known GTUBE test string, which the reference engine rates as spam with rating 100.
constexpr char kGtube[] = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";

// What the reference engine wrote about one check.
struct Dump {
  std::vector<std::uint8_t> parameters;  // 104 bytes
  std::vector<std::uint8_t> envelope;    // 88 bytes
  // Id and value of each extra parameter, in the order the engine received them.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  std::uint32_t messageLength = 0;
  std::string client, helo, mailFrom;
  // Tells a null client name from an empty one, as both leave client empty.
  bool clientNull = false;
  std::vector<std::string> recipients;
  // One entry per engine list, in engine order, each holding its items as weight and text.
  std::vector<std::vector<std::pair<std::uint32_t, std::string>>> lists;

  // Takes eight bytes of a block as an address. The tests only compare it with null or with
  // another address and do not follow it. The memcpy avoids an unaligned read.
  std::uint64_t Pointer(const std::vector<std::uint8_t>& block, std::size_t at) const {
    std::uint64_t v = 0;
    std::memcpy(&v, block.data() + at, 8);
    return v;
  }
};

// A cursor over the dump's bytes: each read starts where the previous one ended. A read past the
// end throws, so a truncated dump fails the test instead of yielding zeros.
class Reader {
 public:
  explicit Reader(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint32_t U32() {
    std::uint32_t v = 0;
    if (at_ + 4 > bytes_.size()) throw std::runtime_error("short dump");
    std::memcpy(&v, bytes_.data() + at_, 4);
    at_ += 4;
    return v;
  }
  std::vector<std::uint8_t> Bytes(std::size_t n) {
    if (at_ + n > bytes_.size()) throw std::runtime_error("short dump");
    std::vector<std::uint8_t> out(bytes_.begin() + at_, bytes_.begin() + at_ + n);
    at_ += n;
    return out;
  }
  // A text is a 32-bit length followed by its bytes, so "abc" takes seven bytes in the dump. The
  // length 0xFFFFFFFF stands for a null pointer and has no bytes after it; it reads as an empty
  // string with isNull set.
  std::string Text(bool* isNull = nullptr) {
    const std::uint32_t n = U32();
    if (isNull != nullptr) *isNull = n == 0xFFFFFFFFu;
    if (n == 0xFFFFFFFFu) return {};
    const auto b = Bytes(n);
    return std::string(b.begin(), b.end());
  }
  bool AtEnd() const { return at_ == bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Reads the fields strictly in the order they were written; a field skipped or added here shifts
// everything behind it. The checks are EXPECT because gtest's ASSERT macros cannot be used in a
// function that returns a value.
Dump ReadDump(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  Reader r(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
  Dump d;
  const auto magic = r.Bytes(4);
  EXPECT_EQ(std::string(magic.begin(), magic.end()), "RDMP");
  EXPECT_EQ(r.U32(), 1u);
  EXPECT_EQ(r.U32(), 104u);
  d.parameters = r.Bytes(104);
  EXPECT_EQ(r.U32(), 88u);
  d.envelope = r.Bytes(88);
  for (std::uint32_t n = r.U32(); n > 0; --n) {
    // Read in its own statement, because the order in which function arguments are evaluated is
    // unspecified and the id comes before the value in the dump.
    const std::uint32_t id = r.U32();
    d.pairs.emplace_back(id, r.U32());
  }
  d.messageLength = r.U32();
  d.client = r.Text(&d.clientNull);
  d.helo = r.Text();
  d.mailFrom = r.Text();
  for (std::uint32_t n = r.U32(); n > 0; --n) d.recipients.push_back(r.Text());
  // The dump carries no count of lists, only a count of items for each, so the number eight is
  // fixed here.
  for (int list = 0; list < 8; ++list) {
    d.lists.emplace_back();
    for (std::uint32_t n = r.U32(); n > 0; --n) {
      const std::uint32_t weight = r.U32();
      d.lists.back().emplace_back(weight, r.Text());
    }
  }
  // Leftover bytes mean that the layout read here and the one written no longer agree.
  EXPECT_TRUE(r.AtEnd());
  return d;
}

class CheckMessageTest : public AntispamTest {
 protected:
  void SetUp() override {
    AntispamTest::SetUp();
    CopyBases();
    holder = Make();
    dumpPath = dir / "dump.bin";
  }
  void TearDown() override {
    // The engine was made with the locator of the base fixture's root, so it is released before
    // that fixture is torn down.
    holder.reset();
    AntispamTest::TearDown();
  }
  // Checks `data` with `settings`; the engine's dump of it comes back.
  Dump CheckAndDump(const EngineSettings& settings, const ScanData& data) {
    // The engine takes its switches from the environment. The variable is removed after the check
    // so that later checks in the same test do not write the dump again.
    Switches("dump=" + dumpPath.string());
    Check(settings, data);
    ::unsetenv(testing::kSwitches);
    return ReadDump(dumpPath);
  }
  void Check(const EngineSettings& settings, const ScanData& data) {
    // Every output is made fresh for each check, so nothing from an earlier one can satisfy an
    // expectation. hold starts as true to make it visible that CheckMessage clears it.
    messageData = zep_engine::MessageData{};
    result = std::make_unique<CheckResult>(0);
    hold = true;
    holder->CheckMessage(settings, data, messageData, *result, hold);
  }
  static ScanData Message(std::string content) {
    ScanData data;
    data.content = std::move(content);
    // Hashes data.content, as the parameter has already been moved from.
    data.md5 = ContentMD5Hex(data.content);
    return data;
  }
  static EngineSettings AllOff(std::uint32_t timeout) {
    EngineSettings s;
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(kOptionCount); ++i) s.SetOption(i, false);
    s.scanTimeoutMs = timeout;
    return s;
  }

  std::unique_ptr<AntispamEngine> holder;
  fs::path dumpPath;
  zep_engine::MessageData messageData{};
  std::unique_ptr<CheckResult> result;
  bool hold = true;
};

// The first 0x40 bytes of the parameter block (the rest are pointers) with
// every option off and time-out T = 0x12345678; options set bytes on top.
std::vector<std::uint8_t> FixedParameters() {
  // The time-out appears three times, at 0x10, 0x34 and 0x38, each as the little-endian bytes 78
  // 56 34 12.
  return {
      0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x00
      0x78, 0x56, 0x34, 0x12, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA1, 0xD6, 0x00, 0x00,  // 0x10
      0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x19, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // 0x20
      0x00, 0x01, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00,  // 0x30
  };
}

// Switches on one option at a time over an all-off block, so a byte or pair that reacts to the
// wrong option shows up. Options with empty lists, such as 4 or 13, must leave both the bytes and
// the pairs as they were.
TEST_F(CheckMessageTest, EachOptionReachesItsParameterBytesAndPairs) {
  struct Case {
    std::int32_t option;
    std::vector<std::size_t> bytes;  // offsets set to 1
    std::vector<std::uint32_t> pairsOn;
  };
  const Case cases[] = {
      {-1, {}, {}},  // all off
      {0, {0x0A, 0x0B}, {}},
      {1, {0x03}, {1000}},
      {2, {0x04}, {}},
      {3, {0x05, 0x06, 0x07, 0x08}, {}},
      {4, {}, {}},
      {5, {}, {}},
      {6, {0x30}, {}},
      {7, {0x09}, {}},
      {8, {}, {}},
      {9, {0x01}, {}},
      {10, {0x0C, 0x0D, 0x0E}, {}},
      {11, {}, {20}},
      {12, {}, {16, 17, 18, 19}},
      {13, {}, {}},
      {14, {}, {}},
      {15, {}, {29}},
  };
  // All seven pairs are sent in this order whatever the options are; an option changes only the
  // value from 0 to 1. Option 12 drives four of them at once.
  const std::uint32_t pairOrder[] = {1000, 20, 16, 17, 18, 19, 29};
  for (const Case& c : cases) {
    EngineSettings settings = AllOff(0x12345678);
    if (c.option >= 0) settings.SetOption(c.option, true);
    const Dump d = CheckAndDump(settings, Message("Subject: x\r\n\r\nbody\r\n"));
    std::vector<std::uint8_t> expected = FixedParameters();
    for (std::size_t at : c.bytes) expected[at] = 1;
    EXPECT_EQ(std::vector<std::uint8_t>(d.parameters.begin(), d.parameters.begin() + 0x40), expected) << c.option;
    // Must be fatal, since the loop below indexes seven pairs.
    ASSERT_EQ(d.pairs.size(), 7u) << c.option;
    for (std::size_t i = 0; i < 7; ++i) {
      EXPECT_EQ(d.pairs[i].first, pairOrder[i]) << c.option;
      const bool on = std::find(c.pairsOn.begin(), c.pairsOn.end(), pairOrder[i]) != c.pairsOn.end();
      EXPECT_EQ(d.pairs[i].second, on ? 1u : 0u) << c.option << " pair " << pairOrder[i];
    }
    // Pair range: seven 8-byte pairs, storage end not before their end, no
    // allocator; the list array is there.
    const std::uint64_t begin = d.Pointer(d.parameters, 0x40), end = d.Pointer(d.parameters, 0x48);
    EXPECT_NE(begin, 0u);
    EXPECT_EQ(end - begin, 56u);
    EXPECT_GE(d.Pointer(d.parameters, 0x50), end);
    EXPECT_EQ(d.Pointer(d.parameters, 0x58), 0u);
    EXPECT_NE(d.Pointer(d.parameters, 0x60), 0u);
  }
}

TEST_F(CheckMessageTest, DefaultSettingsAndTheVantoByteAsStored) {
  EngineSettings settings;  // options 0..11, 13, 14 on; 6000 ms
  Dump d = CheckAndDump(settings, Message("x"));
  // 6000 ms is 0x1770, stored as 70 17 in the three time-out fields. Options 12 and 15 are off by
  // default, which leaves pairs 16 to 19 and 29 at 0.
  const std::vector<std::uint8_t> expected = {
      0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00,
      0x70, 0x17, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA1, 0xD6, 0x00, 0x00,
      0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x19, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
      0x01, 0x01, 0x00, 0x00, 0x70, 0x17, 0x00, 0x00, 0x70, 0x17, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  };
  EXPECT_EQ(std::vector<std::uint8_t>(d.parameters.begin(), d.parameters.begin() + 0x40), expected);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs = {{1000, 1}, {20, 1}, {16, 0}, {17, 0},
                                                                      {18, 0},   {19, 0}, {29, 0}};
  EXPECT_EQ(d.pairs, pairs);

  // Written straight into the options array, past SetOption and its bool. The engine must get the
  // stored 5 at 0x09, not a value reduced to 1.
  settings.options[kOptionVanto] = 5;
  d = CheckAndDump(settings, Message("x"));
  EXPECT_EQ(d.parameters[0x09], 5u);
}

TEST_F(CheckMessageTest, EnvelopeBytesForIPv4IPv6AndNoAddress) {
  struct Case {
    std::string address;
    // A 16-bit little-endian address size, 4 or 16 or 0 for none, then sixteen bytes of address in
    // network order. An IPv4 address fills the first four and leaves the other twelve zero.
    std::vector<std::uint8_t> head;  // bytes 0x00..0x11
  };
  const Case cases[] = {
      {"192.0.2.1", {4, 0, 0xC0, 0x00, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"2001:db8::ff00:42:8329",
       {16, 0, 0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0xFF, 0x00, 0x00, 0x42, 0x83, 0x29}},
      {"", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    ScanData data = Message("Subject: hi\r\n\r\nhello\r\n");
    if (!c.address.empty()) {
      ASSERT_TRUE(IpAddress::Parse(c.address, data.envelope.senderAddress)) << c.address;
    }
    data.envelope.clientName = "mx.example.net";
    data.envelope.heloName = "helo.example.net";
    // The text after the address must reach the engine unchanged.
    data.envelope.mailFrom = "<a@example.org> SIZE=10";
    // The repeated recipient is deliberate: duplicates are neither merged nor reordered, so the
    // count stays 3.
    data.envelope.recipients = {"b@example.net", "c@example.net", "b@example.net"};
    const Dump d = CheckAndDump(EngineSettings(), data);
    EXPECT_EQ(std::vector<std::uint8_t>(d.envelope.begin(), d.envelope.begin() + 0x12), c.head) << c.address;
    EXPECT_EQ(std::vector<std::uint8_t>(d.envelope.begin() + 0x12, d.envelope.begin() + 0x18),
              std::vector<std::uint8_t>(6, 0));
    EXPECT_NE(d.Pointer(d.envelope, 0x30), 0u);
    std::uint32_t count = 0;
    std::memcpy(&count, d.envelope.data() + 0x38, 4);
    EXPECT_EQ(count, 3u);
    // The recipient count ends at 0x3C, and the remaining 28 of the 88 bytes must be zero.
    EXPECT_EQ(std::vector<std::uint8_t>(d.envelope.begin() + 0x3C, d.envelope.end()), std::vector<std::uint8_t>(28, 0));
    EXPECT_EQ(d.client, "mx.example.net");
    EXPECT_EQ(d.helo, "helo.example.net");
    EXPECT_EQ(d.mailFrom, "<a@example.org> SIZE=10");
    EXPECT_EQ(d.recipients, (std::vector<std::string>{"b@example.net", "c@example.net", "b@example.net"}));
    EXPECT_EQ(d.messageLength, data.content.size());
  }
}

// Without recipients the array pointer is null and the count 0, while an unset client name arrives
// as an empty string and not as a null pointer.
TEST_F(CheckMessageTest, NoRecipientsGiveANullArrayAndEmptyStringsStayStrings) {
  const Dump d = CheckAndDump(EngineSettings(), Message(""));
  EXPECT_EQ(d.Pointer(d.envelope, 0x30), 0u);
  EXPECT_EQ(d.envelope[0x38], 0u);
  EXPECT_TRUE(d.recipients.empty());
  EXPECT_FALSE(d.clientNull);
  EXPECT_EQ(d.client, "");
  EXPECT_EQ(d.messageLength, 0u);
}

// Items are added in an order unlike the engine's, so the expected result shows that the table
// decides the order of lists. Within one list the order of adding is kept, as the two black
// phrases show. Items of weighted lists carry 100, the others 0.
TEST_F(CheckMessageTest, EightListsInEngineOrderWithTheirWeights) {
  EngineSettings settings;
  settings.AddListItem(kListWhitePhrase, "white phrase");
  settings.AddListItem(kListBlackPhrase, "black phrase");
  settings.AddListItem(kListBlackPhrase, "second black phrase");
  settings.AddListItem(kListWhiteIp, "198.51.100.7");
  settings.AddListItem(kListBlackIp, "203.0.113.0/24");
  settings.AddListItem(kListWhiteEmail, "friend@example.org");
  settings.AddListItem(kListBlackEmail, "@spam.example");
  settings.AddListItem(kListBlackSur, "sur.example");
  settings.AddListItem(kListBlackDns, "dns.example");
  const Dump d = CheckAndDump(settings, Message("Subject: x\r\n\r\ny\r\n"));
  using Items = std::vector<std::pair<std::uint32_t, std::string>>;
  const std::vector<Items> expected = {
      {{100, "dns.example"}},
      {{100, "sur.example"}},
      {{0, "203.0.113.0/24"}},
      {{0, "198.51.100.7"}},
      {{0, "@spam.example"}},
      {{0, "friend@example.org"}},
      {{100, "black phrase"}, {100, "second black phrase"}},
      {{100, "white phrase"}},
  };
  EXPECT_EQ(d.lists, expected);
  // Empty settings lists still give eight (empty) lists.
  const Dump none = CheckAndDump(EngineSettings(), Message("x"));
  // Fatal, because with no lists at all the loop below would pass without checking anything.
  ASSERT_EQ(none.lists.size(), 8u);
  for (const Items& items : none.lists) EXPECT_TRUE(items.empty());
}

TEST_F(CheckMessageTest, RealVerdictsFillTheResult) {
  ScanData spam = Message(std::string("Subject: test\r\n\r\n") + kGtube + "\r\n");
  Check(EngineSettings(), spam);
  EXPECT_EQ(result->status, kStatusSpam);
  EXPECT_EQ(result->rating, 100u);
  EXPECT_EQ(result->method, "gtube");
  EXPECT_EQ(result->md5, spam.md5);
  EXPECT_EQ(result->serviceHeaders,
            std::vector<std::string>{"X-ZEP-RefEngine: content=spam; content-rating=100; method=gtube"});
  ASSERT_EQ(result->HeaderPointers().size(), 1u);
  EXPECT_STREQ(result->HeaderPointers()[0], result->serviceHeaders[0].c_str());
  // Check set it to true, so the false comes from CheckMessage.
  EXPECT_FALSE(hold);
  EXPECT_TRUE(messageData.urls.empty());  // not asked for a spam message

  Check(EngineSettings(), Message("From: a@example.org\r\nSubject: lunch\r\n\r\nSee https://example.org/menu\r\n"));
  EXPECT_EQ(result->status, kStatusNotSpam);
  ASSERT_EQ(messageData.urls.size(), 1u);
  EXPECT_STREQ(messageData.urls[0].c_str(), "https://example.org/menu");

  EngineSettings black;
  black.AddListItem(kListBlackEmail, "@spam.example");
  ScanData listed = Message("Subject: hi\r\n\r\nhello\r\n");
  listed.envelope.mailFrom = "x@spam.example";
  Check(black, listed);
  EXPECT_EQ(result->status, kStatusBlacklisted);
}

// The engine is made to answer each verdict by a switch. An error verdict or an unknown one such
// as 1000 is a normal result with an error status, not an exception.
TEST_F(CheckMessageTest, EveryEngineVerdictAndAnUnknownOne) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, kStatusNotSpam},       {1, kStatusSpam},
                                                           {2, kStatusProbable},      {3, kStatusAutoResponder},
                                                           {4, kStatusBlacklisted},   {5, kStatusTrustedSource},
                                                           {6, kStatusMassMail},      {7, kStatusError},
                                                           {1000, kStatusError}};
  for (auto [verdict, status] : cases) {
    Switches("verdict=" + std::to_string(verdict));
    ASSERT_NO_THROW(Check(EngineSettings(), Message("x"))) << verdict;
    EXPECT_EQ(result->status, status) << verdict;
    EXPECT_EQ(result->method, "forced");
  }
}

// 65535 is the highest rating accepted. One more must throw instead of wrapping, as 65536 cut to
// 16 bits would read as 0.
TEST_F(CheckMessageTest, RatingLimits) {
  Switches("verdict=1;rating=65535");
  Check(EngineSettings(), Message("x"));
  EXPECT_EQ(result->rating, 65535u);
  Switches("verdict=1;rating=65536");
  EXPECT_THROW(Check(EngineSettings(), Message("x")), yra::CheckFailedException);
}

// The time-out code 0xA0000024 comes out as 0x80000221, while the message text keeps the engine's
// own code. The other failures keep their code, and those from reading the result or the message
// data carry no text.
TEST_F(CheckMessageTest, EngineTimeOutAndOtherFailuresGiveTheirCodesAndTheCheckerGoesBack) {
  struct Case {
    const char* switches;
    std::uint32_t code;
    const char* text;
  };
  const Case cases[] = {
      {"check-fail=a0000024", 0x80000221u, "Error checking message (zep-engine result code = 0xa0000024)"},
      {"check-fail=80000045", 0x80000045u, "Error checking message (zep-engine result code = 0x80000045)"},
      {"result-fail=8000006b", 0x8000006Bu, ""},
      {"data-fail=80000040", 0x80000040u, ""},
  };
  const std::shared_ptr<EngineInstance> instance = holder->CurrentInstance();
  for (const Case& c : cases) {
    Switches(c.switches);
    try {
      Check(EngineSettings(), Message("x"));
      ADD_FAILURE() << c.switches;
    } catch (const yra::CheckResultFailedException& e) {
      EXPECT_EQ(static_cast<std::uint32_t>(e.GetResult()), c.code) << c.switches;
      EXPECT_EQ(Utf8(e.Message()), c.text) << c.switches;
    }
    // One checker in the pool and one ever created means the failed check returned it and the next
    // check used it again.
    EXPECT_EQ(instance->PoolCount(), 1u) << c.switches;
    EXPECT_EQ(instance->CreatedCheckers(), 1u) << c.switches;
  }
  // Message data is asked only of a clean message.
  Switches("data-fail=80000040;verdict=1");
  // The data call is set to fail, yet nothing throws, because a spam verdict means it is not made.
  EXPECT_NO_THROW(Check(EngineSettings(), Message("x")));
}

TEST_F(CheckMessageTest, RefusedCheckerAndListsFailTheCheck) {
  Switches("checker-fail=80000041");
  try {
    Check(EngineSettings(), Message("x"));
    ADD_FAILURE();
  } catch (const yra::CheckResultFailedException& e) {
    EXPECT_EQ(static_cast<std::uint32_t>(e.GetResult()), 0x80000041u);
  }
  EngineSettings settings;
  settings.AddListItem(kListBlackDns, "dns.example");
  Switches("list-fail=80000046");
  // The second round shows that a failed build is not kept as a finished list, which would let the
  // next check pass without the item.
  for (int i = 0; i < 2; ++i) {  // every check fails alike
    try {
      Check(settings, Message("x"));
      ADD_FAILURE();
    } catch (const yra::CheckResultFailedException& e) {
      EXPECT_EQ(static_cast<std::uint32_t>(e.GetResult()), 0x80000046u);
      EXPECT_EQ(Utf8(e.Message()), "Error adding item 'dns.example' to list");
    }
  }
  // Lists without items never meet the refusal.
  EXPECT_NO_THROW(Check(EngineSettings(), Message("x")));
  ::unsetenv(testing::kSwitches);
  // The same settings work once the refusal is gone, so the earlier failure leaves no trace.
  EXPECT_NO_THROW(Check(settings, Message("x")));
}

TEST_F(CheckMessageTest, ListsBuiltPerCheckGiveTheSameVerdicts) {
  AntispamEngineOptions perCheck;
  perCheck.shareLists = false;
  // Released first because the assignment below builds the new engine before destroying the old
  // one, and both would then be alive on the same working folder.
  holder.reset();
  holder = Make(false, perCheck);
  EngineSettings settings;
  settings.AddListItem(kListWhiteEmail, "friend@example.org");
  ScanData data = Message(std::string("Subject: x\r\n\r\n") + kGtube);
  data.envelope.mailFrom = "friend@example.org";
  Check(settings, data);
  // The white list entry outranks the GTUBE text in the body, which would otherwise give spam.
  EXPECT_EQ(result->status, kStatusTrustedSource);
  const Dump d = CheckAndDump(settings, data);
  // Index 5 is the white e-mail list in engine order.
  EXPECT_EQ(d.lists[5].size(), 1u);
}

}  // namespace
}  // namespace zepsdk
