// The request object: the request bytes against hand-written ones, every row
// of the verdict table from hand-laid answers (whole and cut at every
// length), its trace lines, and what it does when memory runs out.
#include <gtest/gtest.h>

#include <wutils/testing/test_allocator.h>

#include "nbx_helper.h"
#include "rating_fakes.h"

namespace rating_testing {
namespace {

using namespace ratingcore;
using namespace ratingcore::data;

// The request for one query, 1.2.0.192. After four leading bytes come packet code 07 and body
// length 0D, 13 bytes. The inner length 0B, 11, covers the count 01, the string length 09 and nine
// characters; the two bytes 01 0B in front of them make up the 13.
constexpr char kExample[] = "01 00 00 FF 07 0D 01 0B 01 09 31 2E 32 2E 30 2E 31 39 32";

// The request object works with two allocators: the locator's for the object itself and the
// temporary request bytes, and the packet allocator for its queries. TearDown releases the object
// first and then demands that both are balanced, so each test here is also a leak test.
class NbxHelperTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CreateNbxHelper(&locator, packets.get(), helper.put()), 0); }
  void TearDown() override {
    helper.reset();
    EXPECT_EQ(yra::CanUnloadModule(), 0);
    EXPECT_EQ(packets.live(), 0u);
    EXPECT_EQ(locator.allocator.allocations.load(), locator.allocator.frees.load());
  }
  yra::result_t Add(const char* text) { return helper->Add(yra::string8_t(text)); }
  yra::vector_t<std::uint8_t> Vector(const std::vector<std::uint8_t>& bytes) {
    yra::vector_t<std::uint8_t> v;
    yra::VectorAppendBytes(v, bytes.data(), bytes.size());
    return v;
  }

  RatingLocator locator;
  zep_testing::TestAllocator packets;
  yra::ref_ptr<INbxHelper> helper;
};

// The three ids lead to one and the same address.
TEST_F(NbxHelperTest, AnswersItsThreeInterfaceIds) {
  for (const yra::iid_t iid : {0u, 0x68D5B16Fu, 0x769ABB42u}) {
    void* out = nullptr;
    EXPECT_EQ(helper->QueryInterface(iid, &out), 0);
    EXPECT_EQ(out, helper.get());
    // A successful query added a reference; without this release the object would outlive
    // TearDown's reset.
    helper->Release();
  }
  void* out = reinterpret_cast<void*>(0x1);
  // An id it does not know must also clear the output, which is why out starts non-null.
  EXPECT_EQ(helper->QueryInterface(0x880D785D, &out), yra::kInterfaceNotSupported);
  EXPECT_EQ(out, nullptr);
  const RatingCoreParams params{54945, 6, 0, 281, 1};
  EXPECT_EQ(helper->SetParams(&params), kRcOk);
}

TEST_F(NbxHelperTest, TheWorkedExampleReplacesWhatTheVectorHeld) {
  ASSERT_EQ(Add("1.2.0.192"), kRcOk);
  // Seven stale bytes go in, and the result must be the example alone: the old content is
  // replaced, not appended to.
  yra::vector_t<std::uint8_t> out = Vector({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11});
  ASSERT_EQ(helper->GetSerializedRequest(&out), kRcOk);
  EXPECT_EQ(Hex(out), kExample);
}

// The body reads 04 queries, then 01 61, 01 61, 00 and 01 62. Equal queries are both kept, an
// empty one goes out as a bare length 00, and the last one ends at its NUL. The list is 1+2+2+1+2
// = 8 bytes, hence 08, and 0A with the two bytes before it.
TEST_F(NbxHelperTest, QueriesGoOutInOrderUnmergedAndUpToTheirFirstNul) {
  ASSERT_EQ(Add("a"), kRcOk);
  ASSERT_EQ(Add("a"), kRcOk);
  ASSERT_EQ(Add(""), kRcOk);
  // The explicit length 3 gets the NUL and the c into the string; from a plain literal the string
  // would end at b.
  ASSERT_EQ(helper->Add(yra::string8_t("b\0c", 3)), kRcOk);
  yra::vector_t<std::uint8_t> out;
  ASSERT_EQ(helper->GetSerializedRequest(&out), kRcOk);
  EXPECT_EQ(Hex(out), "01 00 00 FF 07 0A 01 08 04 01 61 01 61 00 01 62");
}

// Having nothing to send counts as success, so the return code alone does not tell a caller
// whether there is a request.
TEST_F(NbxHelperTest, NoQueryLeavesTheOutputAlone) {
  yra::vector_t<std::uint8_t> out = Vector({0x09});
  EXPECT_EQ(helper->GetSerializedRequest(&out), kRcOk);
  EXPECT_EQ(Hex(out), "09");
  const auto lines = locator.tracer.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, yra::kTraceDebug);
  EXPECT_EQ(lines[0].text, "ratingcore::data::NbxHelper::GetSerializedRequest No data to send");
}

TEST_F(NbxHelperTest, ARequestThatCannotBeWrittenWholeNeverLeaves) {
  ASSERT_EQ(Add("1.2.0.192"), kRcOk);
  ASSERT_EQ(Add("example.com"), kRcOk);
  // The temporary bytes grow through the object's allocator; let the first n
  // growths succeed and the next fail, for every n up to a whole request.
  for (int allowed = 0;; ++allowed) {
    SCOPED_TRACE(allowed);
    // failFrom is compared with the allocator's running call count, so the calls already made are
    // added to get a position relative to this attempt.
    locator.allocator.failFrom = locator.allocator.calls.load() + allowed;
    yra::vector_t<std::uint8_t> out = Vector({0x01, 0x02});
    const yra::result_t r = helper->GetSerializedRequest(&out);
    // Switched off before the expectations, so that no later step runs into the planned failure.
    locator.allocator.failFrom = -1;
    if (r == kRcOk) {
      // The whole request is 31 bytes: four leading bytes, code and length, the inner tag and
      // length, the count, then 1+9 for the address and 1+11 for the domain.
      EXPECT_EQ(out.size(), 4u + 2u + 2u + 1u + 10u + 12u);
      // Proves that at least one attempt failed before this one; otherwise the failure path would
      // never have been exercised.
      EXPECT_GT(allowed, 0);
      break;
    }
    EXPECT_EQ(r, kRcException);
    // The two bytes put in beforehand are gone as well: a failed write empties the output, so a
    // caller cannot send a torn request by ignoring the code.
    EXPECT_TRUE(out.empty());
    // Stops the loop if no number of allowed growths ever leads to success.
    ASSERT_LT(allowed, 100);
  }
}

TEST_F(NbxHelperTest, QueriesThePacketAllocatorRefuses) {
  // Building the string, then copying it into the list: each failure is
  // reported and leaves the list as it was.
  for (std::size_t call = 1; call <= 2; ++call) {
    SCOPED_TRACE(call);
    locator.tracer.clear();
    // Starts afresh for each round, so that call 2 is again the copy into the list.
    packets.Reset();
    packets.FailAt(call);
    const yra::result_t r = Add("example.com");
    packets.FailAt(0);
    if (call == 1) {
      // A string that cannot be built surfaces as an exception which Add catches and traces; a
      // list that cannot take the copy is answered with a code of its own.
      EXPECT_EQ(r, kRcException);
      EXPECT_EQ(LinesAt(locator.tracer, yra::kTraceError),
                std::vector<std::string>{"ratingcore::data::NbxHelper::Add unknown exception caught "});
    } else {
      EXPECT_EQ(r, kRcQueryRefused);
    }
  }
  yra::vector_t<std::uint8_t> out;
  // Serializing is the way to look into the list from outside: an untouched, empty output means
  // that neither failed Add left a query behind.
  EXPECT_EQ(helper->GetSerializedRequest(&out), kRcOk);
  EXPECT_TRUE(out.empty()) << "no query was taken";
}

// Hand-laid answers: packet code 8, body length, the overall verdict, the
// parts.
struct VerdictRow {
  const char* what;
  const char* answer;
  yra::result_t result;
  std::int32_t verdict;
  std::vector<std::string> errors;  // the level-300 lines
};

const std::string kConvert = "ratingcore::data::NbxHelper::ConvertResponseToVerdict unspecified cloud verdict ";
// The leading blank is part of the traced text, as this line carries no method name.
const std::string kNoVerdict = " Can't get reputation verdict from packet";

// In 08 04 03 01 01 00, 08 is the packet code, 04 the body length, 03 the overall verdict and the
// last 00 an empty list of parts. Verdict bytes are hex, so 15 is 21, 14 is 20 and 63 is 99. The
// last row has two parts marked 03 under an overall 01 and must still give 6: the parts do not
// change the result.
const VerdictRow kRows[] = {
    {"trusted", "08 04 01 01 01 00", kRcOk, 6, {}},
    {"not detected", "08 04 06 01 01 00", kRcOk, 6, {}},
    {"spam", "08 04 03 01 01 00", kRcOk, 3, {}},
    {"probable spam", "08 04 04 01 01 00", kRcOk, 4, {}},
    {"server time-out", "08 04 15 01 01 00", kRcServerTimeout, 0, {}},
    {"none", "08 04 00 01 01 00", kRcNoVerdict, 0, {kConvert + "0", kNoVerdict}},
    {"server error", "08 04 14 01 01 00", kRcNoVerdict, 0, {kConvert + "20", kNoVerdict}},
    {"unlisted code 2", "08 04 02 01 01 00", kRcNoVerdict, 0, {kConvert + "2", kNoVerdict}},
    {"unlisted code 99", "08 04 63 01 01 00", kRcNoVerdict, 0, {kConvert + "99", kNoVerdict}},
    {"no alternative selected", "08 0B FF FF FF FF FF FF FF FF FF 01 00", kRcNoVerdict, 0,
     {kConvert + "-1", kNoVerdict}},
    {"trusted overall, every part spam", "08 14 01 01 01 02 03 01 01 01 03 61 62 63 03 01 01 01 03 64 65 66",
     kRcOk, 6, {}},
};

TEST_F(NbxHelperTest, EveryRowOfTheVerdictTable) {
  for (const VerdictRow& row : kRows) {
    SCOPED_TRACE(row.what);
    yra::ref_ptr<INbxHelper> fresh;
    // A new object for each row, so no answer is read by one that has already parsed another.
    ASSERT_EQ(CreateNbxHelper(&locator, packets.get(), fresh.put()), 0);
    locator.tracer.clear();
    const yra::vector_t<std::uint8_t> answer = Vector(Bytes(row.answer));
    std::int32_t verdict = 77;
    EXPECT_EQ(fresh->ExtractReputationVerdict(&answer, &verdict), row.result);
    // A complete answer without a usable verdict writes 0, unlike one that cannot be parsed, which
    // leaves the caller's value.
    EXPECT_EQ(verdict, row.verdict);
    EXPECT_EQ(LinesAt(locator.tracer, yra::kTraceError), row.errors);
  }
}

TEST_F(NbxHelperTest, EveryAnswerCutShortIsRefusedAndLeavesTheVerdict) {
  for (const VerdictRow& row : kRows) {
    const std::vector<std::uint8_t> whole = Bytes(row.answer);
    // Starts at 1 because a length of 0 is no cut answer but the empty buffer, which counts as
    // success and has its own test.
    for (std::size_t length = 1; length < whole.size(); ++length) {
      SCOPED_TRACE(std::string(row.what) + " cut to " + std::to_string(length));
      yra::ref_ptr<INbxHelper> fresh;
      ASSERT_EQ(CreateNbxHelper(&locator, packets.get(), fresh.put()), 0);
      locator.tracer.clear();
      const yra::vector_t<std::uint8_t> answer = Vector({whole.begin(), whole.begin() + length});
      std::int32_t verdict = 77;
      EXPECT_EQ(fresh->ExtractReputationVerdict(&answer, &verdict), kRcNoVerdict);
      EXPECT_EQ(verdict, 77);
      EXPECT_EQ(LinesAt(locator.tracer, yra::kTraceError), std::vector<std::string>{" Can't parse packet"});
    }
  }
}

// In the last case the body length 12 hex is right: eight bytes plus a ten-byte string length make
// 18. What must be refused is the string length, which claims far more than the input holds.
TEST_F(NbxHelperTest, AnswersThatAreNoAnswer) {
  struct Case {
    const char* what;
    const char* bytes;
  } cases[] = {
      {"a request packet", "07 07 01 05 01 03 61 62 63"},
      {"an empty packet", "FF FF FF FF FF FF FF FF FF 01"},
      {"a string longer than any input", "08 12 06 01 01 01 06 01 01 01 FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    locator.tracer.clear();
    const yra::vector_t<std::uint8_t> answer = Vector(Bytes(c.bytes));
    std::int32_t verdict = 77;
    EXPECT_EQ(helper->ExtractReputationVerdict(&answer, &verdict), kRcNoVerdict);
    EXPECT_EQ(verdict, 77);
    EXPECT_EQ(LinesAt(locator.tracer, yra::kTraceError), std::vector<std::string>{" Can't parse packet"});
  }
}

// The verdict stays as the caller set it. The engine's check hands in 0 and so reports success
// with verdict 0 for an empty answer.
TEST_F(NbxHelperTest, EmptyAnswerGivesSuccessWithoutVerdict) {
  const yra::vector_t<std::uint8_t> answer;
  std::int32_t verdict = 77;
  EXPECT_EQ(helper->ExtractReputationVerdict(&answer, &verdict), kRcOk);
  EXPECT_EQ(verdict, 77);
  const auto lines = locator.tracer.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, yra::kTraceDebug);
  EXPECT_EQ(lines[0].text, "ratingcore::data::NbxHelper::ExtractReputationVerdict Empty buffer passed");
}

TEST_F(NbxHelperTest, EachAnsweredQueryIsTraced) {
  // Two parts under an overall 03. The first has verdict 03 and two queries, abc and an empty one;
  // the second has verdict 06 and the query def. The trace gives one line for each query, with the
  // verdict of its own part.
  const yra::vector_t<std::uint8_t> answer =
      Vector(Bytes("08 15 03 01 01 02 03 01 01 02 03 61 62 63 00 06 01 01 01 03 64 65 66"));
  std::int32_t verdict = 0;
  EXPECT_EQ(helper->ExtractReputationVerdict(&answer, &verdict), kRcOk);
  EXPECT_EQ(verdict, 3);
  EXPECT_EQ(LinesAt(locator.tracer, yra::kTraceDebug),
            (std::vector<std::string>{"Reputation answer: query=abc code:3", "Reputation answer: query= code:3",
                                      "Reputation answer: query=def code:6"}));
}

TEST_F(NbxHelperTest, PacketsThatCannotBeBuiltFailTheCreation) {
  zep_testing::TestAllocator refusing;
  // With no packet memory at all, creation has to fail as a whole: a code comes back, the pointer
  // stays empty and nothing is left allocated.
  refusing.FailAll();
  yra::ref_ptr<INbxHelper> none;
  EXPECT_EQ(CreateNbxHelper(&locator, refusing.get(), none.put()), yra::kUnknownException);
  EXPECT_FALSE(none);
  EXPECT_EQ(refusing.live(), 0u);
}

}  // namespace
}  // namespace rating_testing
