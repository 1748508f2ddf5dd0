// Running out of memory at any allocation leaves no leak and frees nothing twice.
#include <gtest/gtest.h>

#include <string>

#include "codec_helpers.h"
#include "nbx/testing/sample_messages.h"
#include "wutils/testing/test_allocator.h"

namespace {

using nbx_testing::Encode;
using zep_testing::TestAllocator;
using namespace nbx_test;

std::string SampleWire() {
  TestAllocator t;
  Packet p(t.get());
  p.Select(5);
  Everything& e = *p.everything();
  e.text.Assign("a text long enough to need a buffer of its own");
  e.blob.Assign("blob");
  for (std::uint64_t i = 0; i < 40; ++i) e.numbers.push_back(i);  // beyond the inline room
  for (int i = 0; i < 5; ++i) e.strings.push_back(nbx::OctetString(t.get(), "octets", 6));
  for (const char* k : {"k1", "k2", "k3"}) e.pairs.Set(nbx::String(t.get(), k), nbx::String(t.get(), "v"));
  e.part.p_answerCode.Select(1);
  for (int i = 0; i < 4; ++i) e.part.p_answerStrings.push_back(nbx::String(t.get(), "answer"));
  e.verdict.Select(6);
  return Encode(p);
}

TEST(NbxOutOfMemory, DecodeCopyAndAssignAtEveryFailingAllocation) {
  const std::string wire = SampleWire();
  std::size_t total_calls = 0;
  {
    TestAllocator t;
    Packet p(t.get());
    ASSERT_EQ(p.Read(wire.data(), wire.size()).status, 0);
    Packet copy(p);
    Packet assigned(t.get());
    assigned = p;
    total_calls = t.calls();
  }
  ASSERT_GT(total_calls, 20u);
  for (std::size_t n = 1; n <= total_calls + 1; ++n) {
    TestAllocator t;
    t.FailAt(n);
    bool threw = false;
    {
      Packet p(t.get());
      try {
        const nbx::DecodeResult r = p.Read(wire.data(), wire.size());
        EXPECT_EQ(r.status, 0);
        Packet copy(p);
        Packet assigned(t.get());
        assigned = p;
        EXPECT_EQ(Encode(assigned), wire);
      } catch (const ZEPErrorException& e) {
        threw = true;
        EXPECT_EQ(e.code(), ZEP_ERROR_NO_MEMORY);
        p.ResetReadState();
      }
    }
    EXPECT_EQ(threw, n <= total_calls) << n;
    EXPECT_EQ(t.live(), 0u) << n;
    EXPECT_EQ(t.bad_frees(), 0u) << n;
  }
}

TEST(NbxOutOfMemory, ByteAtATimeDecodeAtEveryFailingAllocation) {
  const std::string wire = SampleWire();
  for (std::size_t n = 1; n < 200; ++n) {
    TestAllocator t;
    t.FailAt(n);
    {
      Packet p(t.get());
      try {
        nbx_testing::FeedInPieces(p, wire, 1);
      } catch (const ZEPErrorException&) {
      }
    }
    EXPECT_EQ(t.live(), 0u) << n;
    EXPECT_EQ(t.bad_frees(), 0u) << n;
  }
}

TEST(NbxOutOfMemory, XmlReadAtEveryFailingAllocation) {
  std::string xml;
  {
    TestAllocator t;
    Packet p(t.get());
    p.Select(8);
    Answer& a = *p.reputation_response();
    a.p_reputationVerdict.Select(3);
    Part part(t.get());
    part.p_answerCode.Select(1);
    for (int i = 0; i < 5; ++i) part.p_answerStrings.push_back(nbx::String(t.get(), "an answer &amp; more"));
    a.p_responses.push_back(part);
    a.p_responses.push_back(part);
    xml = nbx_testing::Xml(p);
  }
  for (std::size_t n = 1; n < 120; ++n) {
    TestAllocator t;
    t.FailAt(n);
    {
      Packet p(t.get());
      try {
        EXPECT_EQ(p.ReadXml(xml.data(), xml.size(), 0, nullptr).status, 0);
      } catch (const ZEPErrorException& e) {
        EXPECT_EQ(e.code(), ZEP_ERROR_NO_MEMORY);
      }
    }
    EXPECT_EQ(t.live(), 0u) << n;
    EXPECT_EQ(t.bad_frees(), 0u) << n;
  }
}

}  // namespace
