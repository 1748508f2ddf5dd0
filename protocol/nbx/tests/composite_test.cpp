#include <gtest/gtest.h>

#include <string>

#include "codec_helpers.h"
#include "nbx/testing/sample_messages.h"
#include "wutils/testing/test_allocator.h"

namespace {

using nbx_testing::Bytes;
using nbx_testing::Encode;
using nbx_testing::FeedInPieces;
using nbx_testing::FeedSplit;
using nbx_testing::Hex;
using zep_testing::TestAllocator;
using namespace nbx_test;

std::string Text(const nbx::String& s) { return std::string(s.c_str(), s.GetLength()); }

const std::string kEmptyCode = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});

void FillAnswer(Answer& a, ZEPAllocator* alloc) {
  a.p_reputationVerdict.Select(3);
  Part part(alloc);
  part.p_answerCode.Select(3);
  part.p_answerStrings.push_back(nbx::String(alloc, "abc"));
  ASSERT_EQ(a.p_responses.push_back(part), 0);
}

void FillEverything(Everything& e, ZEPAllocator* alloc) {
  e.count = 300;
  e.rate = -5;
  e.text.Assign("hello <world>");
  e.blob.Assign("\x01\x02\x00", 3);
  for (int i = 0; i < 16; ++i) e.digest.bytes[i] = static_cast<std::uint8_t>(i * 3);
  for (std::uint64_t v : {0ull, 127ull, 128ull, 0xFFFFFFFFFFull}) e.numbers.push_back(v);
  nbx::RAW_MD5Signature d;
  d.bytes[0] = 0xAB;
  e.digests.push_back(d);
  e.strings.push_back(nbx::OctetString(alloc, "oct", 3));
  e.pairs.Set(nbx::String(alloc, "b"), nbx::String(alloc, "2"));
  e.pairs.Set(nbx::String(alloc, "a"), nbx::String(alloc, "1"));
  e.part.p_answerCode.Select(21);
  e.part.p_answerStrings.push_back(nbx::String(alloc, "x"));
  e.verdict.Select(2);  // a code without an alternative
}

TEST(NbxChoice, EmptyChoiceIsTheTenByteCode) {
  TestAllocator t;
  Verdict v(t.get());
  EXPECT_EQ(v.GetType(), -1);
  EXPECT_TRUE(v.IsEmpty());
  EXPECT_EQ(Hex(Encode(v)), Hex(kEmptyCode));
  v.Select(1);
  nbx::DecodeResult r = v.Read(kEmptyCode.data(), kEmptyCode.size());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 10u);
  EXPECT_EQ(v.GetType(), -1);
  const std::string short_form = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F});
  v.Select(1);
  r = v.Read(short_form.data(), short_form.size());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 5u);
  EXPECT_EQ(v.GetType(), -1);
}

TEST(NbxChoice, BooleanAlternatives) {
  TestAllocator t;
  Verdict v(t.get());
  v.Select(1);
  ASSERT_NE(v.p_trusted(), nullptr);
  EXPECT_TRUE(*v.p_trusted());  // created true
  EXPECT_EQ(v.p_spam(), nullptr);
  EXPECT_EQ(Hex(Encode(v)), "01 01 01");
  v.Select(21);
  EXPECT_EQ(Hex(Encode(v)), "15 01 01");
  const std::string spam_false = Bytes({0x03, 0x01, 0x00});
  EXPECT_EQ(v.Read(spam_false.data(), 3).status, 0);
  EXPECT_EQ(v.GetType(), 3);
  ASSERT_NE(v.p_spam(), nullptr);
  EXPECT_FALSE(*v.p_spam());
  // A code without an alternative: stored, no value, written alone.
  v.Select(2);
  EXPECT_EQ(v.GetType(), 2);
  EXPECT_EQ(v.p_none(), nullptr);
  EXPECT_EQ(v.p_trusted(), nullptr);
  EXPECT_EQ(v.p_serverTimeout(), nullptr);
  EXPECT_EQ(Hex(Encode(v)), "02 00");  // readable again: a length follows every code but -1
  Verdict back(t.get());
  const std::string wire = Encode(v);
  EXPECT_EQ(back.Read(wire.data(), wire.size()).status, 0);
  EXPECT_EQ(back.GetType(), 2);
  EXPECT_EQ(t.live(), 0u);
}

TEST(NbxChoice, UnknownCodesAreSkippedByTheirLength) {
  TestAllocator t;
  Verdict v(t.get());
  const std::string wire = Bytes({0x02, 0x03, 0xAA, 0xBB, 0xCC});
  nbx::DecodeResult r = v.Read(wire.data(), wire.size());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 5u);
  EXPECT_EQ(v.GetType(), 2);

  r = v.Read(wire.data(), 3);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.count, 3u);
  r = v.Read(wire.data() + 3, 2);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 2u);

  // One byte of the body per call.
  EXPECT_EQ(v.Read(wire.data(), 2).status, 1);
  EXPECT_EQ(v.Read(wire.data() + 2, 1).status, 1);
  EXPECT_EQ(v.Read(wire.data() + 3, 1).status, 1);
  r = v.Read(wire.data() + 4, 1);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(v.GetType(), 2);
}

TEST(NbxChoice, KnownValueIsNotBoundedByItsLength) {
  TestAllocator t;
  Verdict v(t.get());
  const std::string wire = Bytes({0x03, 0x05, 0x01, 0x77});
  const nbx::DecodeResult r = v.Read(wire.data(), wire.size());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 3u);  // the surplus of the length is not skipped
  ASSERT_NE(v.p_spam(), nullptr);
}

TEST(NbxChoice, CodesAreTakenByTheirLow32Bits) {
  TestAllocator t;
  Verdict v(t.get());
  const std::string wire = Bytes({0x81, 0x80, 0x80, 0x80, 0x10, 0x01, 0x01});
  EXPECT_EQ(v.Read(wire.data(), wire.size()).status, 0);
  EXPECT_EQ(v.GetType(), 1);
  EXPECT_NE(v.p_trusted(), nullptr);
}

TEST(NbxChoice, SelectThatRunsOutOfMemoryLeavesTheChoiceEmpty) {
  TestAllocator t;
  Verdict v(t.get());
  v.Select(3);
  t.FailAll();
  EXPECT_THROW(v.Select(1), ZEPErrorException);
  EXPECT_EQ(v.GetType(), -1);
  EXPECT_TRUE(v.IsEmpty());
  EXPECT_EQ(v.p_trusted(), nullptr);
  EXPECT_EQ(Hex(Encode(v)), Hex(kEmptyCode));
  EXPECT_EQ(t.live(), 0u);
}

TEST(NbxComposite, MessagesWithoutMapsMoveWithoutFailing) {
  // So that growing sequences of them relocate by moving.
  static_assert(std::is_nothrow_move_constructible_v<nbx::String>);
  static_assert(std::is_nothrow_move_constructible_v<Verdict>);
  static_assert(std::is_nothrow_move_constructible_v<nbx::SequenceOF<nbx::String>>);
  static_assert(std::is_nothrow_move_constructible_v<Part>);
  static_assert(std::is_nothrow_move_constructible_v<Answer>);
  TestAllocator t;
  Part p(t.get());
  p.p_answerCode.Select(3);
  p.p_answerStrings.push_back(nbx::String(t.get(), "abc"));
  const std::string before = Encode(p);
  Part moved(std::move(p));
  EXPECT_EQ(Encode(moved), before);
}

TEST(NbxChoice, CopiesAreDeep) {
  TestAllocator t;
  Query q(t.get());
  q.Select(1);
  q.p_Requests()->push_back(nbx::String(t.get(), "abc"));
  Query copy(q);
  ASSERT_NE(copy.p_Requests(), nullptr);
  EXPECT_NE(copy.p_Requests(), q.p_Requests());
  EXPECT_EQ(Encode(copy), Encode(q));
  Query assigned(t.get());
  assigned = q;
  EXPECT_EQ(Encode(assigned), Encode(q));
  Verdict unknown(t.get());
  unknown.Select(9);
  Verdict unknown_copy(unknown);
  EXPECT_EQ(unknown_copy.GetType(), 9);
}

TEST(NbxPacket, ReputationRequestWireForm) {
  TestAllocator t;
  Packet p(t.get());
  p.Select(7);
  p.reputation_request()->Select(1);
  ASSERT_EQ(p.reputation_request()->p_Requests()->push_back(nbx::String(t.get(), "abc")), 0);
  const std::string wire = Encode(p);
  EXPECT_EQ(Hex(wire), "07 07 01 05 01 03 61 62 63");

  Packet back(t.get());
  EXPECT_EQ(back.Read(wire.data(), wire.size()).status, 0);
  ASSERT_EQ(back.GetType(), 7);
  ASSERT_NE(back.reputation_request()->p_Requests(), nullptr);
  EXPECT_EQ(Text((*back.reputation_request()->p_Requests())[0]), "abc");

  Query q(t.get());
  q.Select(1);
  EXPECT_EQ(Hex(Encode(q)), "01 01 00");
}

TEST(NbxPacket, ReputationAnswerWireForm) {
  TestAllocator t;
  Packet p(t.get());
  p.Select(8);
  FillAnswer(*p.reputation_response(), t.get());
  const std::string wire = Encode(p);
  EXPECT_EQ(Hex(wire), "08 0C 03 01 01 01 03 01 01 01 03 61 62 63");

  Packet back(t.get());
  EXPECT_EQ(back.Read(wire.data(), wire.size()).status, 0);
  ASSERT_EQ(back.GetType(), 8);
  Answer* a = back.reputation_response();
  EXPECT_EQ(a->p_reputationVerdict.GetType(), 3);
  ASSERT_EQ(a->p_responses.count(), 1u);
  EXPECT_EQ(a->p_responses[0].p_answerCode.GetType(), 3);
  EXPECT_EQ(Text(a->p_responses[0].p_answerStrings[0]), "abc");

  // Cut short: more input needed.
  Packet cut(t.get());
  EXPECT_EQ(cut.Read(wire.data(), 5).status, 1);
  // An unknown packet code with a length is skipped and kept.
  const std::string nine = Bytes({0x09, 0x02, 0x00, 0x00});
  Packet skipped(t.get());
  const nbx::DecodeResult r = skipped.Read(nine.data(), nine.size());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, 4u);
  EXPECT_EQ(skipped.GetType(), 9);
}

TEST(NbxSequence, CountsAndPartialInput) {
  TestAllocator t;
  nbx::SequenceOF<std::uint64_t> s(t.get());
  EXPECT_EQ(Hex(Encode(s)), "00");
  const std::string zero = Bytes({0x00});
  EXPECT_EQ(s.Read(zero.data(), 1).status, 0);
  EXPECT_EQ(s.count(), 0u);
  const std::string two_of_three = Bytes({0x03, 0x05, 0xAC, 0x02});
  const nbx::DecodeResult r = s.Read(two_of_three.data(), two_of_three.size());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.count, 4u);
  ASSERT_EQ(s.count(), 2u);
  EXPECT_EQ(s[0], 5u);
  EXPECT_EQ(s[1], 300u);
  // A huge count with little input only asks for more.
  const std::string huge = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x07});
  nbx::SequenceOF<nbx::String> strings(t.get());
  EXPECT_EQ(strings.Read(huge.data(), huge.size()).status, 1);
  EXPECT_EQ(strings.count(), 1u);
  EXPECT_EQ(strings.items().capacity(), 3u);  // inline, nothing reserved ahead
}

TEST(NbxSequence, DigestsAndStrings) {
  TestAllocator t;
  nbx::SequenceOF<nbx::RAW_MD5Signature> d(t.get());
  nbx::RAW_MD5Signature sig;
  sig.bytes[15] = 0x42;
  d.push_back(sig);
  const std::string wire = Encode(d);
  EXPECT_EQ(wire.size(), 17u);
  nbx::SequenceOF<nbx::RAW_MD5Signature> back(t.get());
  EXPECT_EQ(back.Read(wire.data(), wire.size()).status, 0);
  EXPECT_EQ(back[0].bytes[15], 0x42);
  EXPECT_EQ(back[0].bytes[0], 0);
}

TEST(NbxMap, DuplicateKeysKeepTheLaterValue) {
  TestAllocator t;
  nbx::MapOF<nbx::String, nbx::String> m(t.get());
  const std::string wire = Bytes({0x02, 0x01, 'k', 0x01, '1', 0x01, 'k', 0x01, '2'});
  const nbx::DecodeResult r = m.Read(wire.data(), wire.size());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, wire.size());
  EXPECT_EQ(m.count(), 1u);
  EXPECT_EQ(Hex(Encode(m)), "01 01 6B 01 32");
}

TEST(NbxMap, EntriesAreWrittenInKeyOrder) {
  TestAllocator t;
  nbx::MapOF<nbx::String, nbx::String> m(t.get());
  m.Set(nbx::String(t.get(), "b"), nbx::String(t.get(), "2"));
  m.Set(nbx::String(t.get(), ""), nbx::String(t.get(), "0"));
  m.Set(nbx::String(t.get(), "ab"), nbx::String(t.get(), "1"));
  EXPECT_EQ(Hex(Encode(m)), "03 00 01 30 02 61 62 01 31 01 62 01 32");
}

TEST(NbxMap, CountsThatCannotBeDoubledAreRefused) {
  TestAllocator t;
  nbx::MapOF<nbx::String, nbx::String> m(t.get());
  const std::string above = Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01});  // 2^63
  EXPECT_EQ(m.Read(above.data(), above.size()).status, -1);
  m.ResetReadState();
  const std::string half = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F});  // 2^63 - 1
  EXPECT_EQ(m.Read(half.data(), half.size()).status, 1);
}

TEST(NbxMap, PendingPairIsFreedOnResetAndDestructionAndNotShared) {
  TestAllocator t;
  const std::string wire = Bytes({0x01, 0x03, 'k', 'e'});  // inside the first key
  {
    nbx::MapOF<nbx::String, nbx::String> m(t.get());
    EXPECT_EQ(m.Read(wire.data(), wire.size()).status, 1);
    EXPECT_NE(m.read_state().buffer, nullptr);
    nbx::MapOF<nbx::String, nbx::String> copy(m);
    EXPECT_EQ(copy.read_state().buffer, nullptr);
    EXPECT_EQ(copy.read_state().phase, 0);
    m.ResetReadState();
    EXPECT_EQ(m.read_state().buffer, nullptr);
    EXPECT_EQ(t.live(), 0u);
    EXPECT_EQ(m.Read(wire.data(), wire.size()).status, 1);
  }  // destroyed while a pair is pending
  EXPECT_EQ(t.live(), 0u);
  EXPECT_EQ(t.bad_frees(), 0u);
}

TEST(NbxRecord, FieldsInDeclarationOrder) {
  TestAllocator t;
  Answer a(t.get());
  FillAnswer(a, t.get());
  EXPECT_EQ(Hex(Encode(a)), "03 01 01 01 03 01 01 01 03 61 62 63");
  Answer empty(t.get());
  EXPECT_EQ(Hex(Encode(empty)), Hex(kEmptyCode + Bytes({0x00})));
}

TEST(NbxRecord, ResetAfterAnAbandonedReadStartsClean) {
  TestAllocator t;
  Part p(t.get());
  // Stop inside the string of the first part...
  const std::string first = Bytes({0x01, 0x01, 0x01, 0x01, 0x05, 'a', 'b'});
  EXPECT_EQ(p.Read(first.data(), first.size()).status, 1);
  p.ResetReadState();
  // ...then read a different, complete part from the start.
  const std::string second = Bytes({0x03, 0x01, 0x01, 0x01, 0x02, 'x', 'y'});
  const nbx::DecodeResult r = p.Read(second.data(), second.size());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.count, second.size());
  EXPECT_EQ(p.p_answerCode.GetType(), 3);
  ASSERT_EQ(p.p_answerStrings.count(), 1u);
  EXPECT_EQ(Text(p.p_answerStrings[0]), "xy");
}

TEST(NbxPluginShapes, WorkedExamples) {
  TestAllocator t;
  nbx::SequenceOF<LibraryEntry> list(t.get());
  LibraryEntry dir(t.get());
  dir.Select(2);
  dir.p_workingDir()->Assign("\x77", 1);
  list.push_back(dir);
  LibraryEntry lib(t.get());
  lib.Select(1);
  LibraryItem kind(t.get());
  kind.Select(3);
  kind.p_libraryId()->Select(5);
  LibraryItem name(t.get());
  name.Select(2);
  name.p_unsqueezeName()->Assign("a.dll");
  lib.p_dllInfo()->push_back(kind);
  lib.p_dllInfo()->push_back(name);
  list.push_back(lib);
  const std::string wire = Encode(list);
  EXPECT_EQ(Hex(wire), "02 02 02 01 77 01 0E 02 03 03 05 01 01 02 06 05 61 2E 64 6C 6C");

  nbx::SequenceOF<LibraryEntry> back(t.get());
  EXPECT_EQ(back.Read(wire.data(), wire.size()).status, 0);
  ASSERT_EQ(back.count(), 2u);
  ASSERT_NE(back[1].p_dllInfo(), nullptr);
  EXPECT_NE((*back[1].p_dllInfo())[0].p_libraryId()->p_loaderId(), nullptr);
  EXPECT_EQ(Text(*(*back[1].p_dllInfo())[1].p_unsqueezeName()), "a.dll");

  LibraryItem version(t.get());
  version.Select(4);
  *version.p_loaderMajorVersion() = 300;
  EXPECT_EQ(Hex(Encode(version)), "04 02 AC 02");
}

// Every split point and one byte at a time give the same values as one read.
TEST(NbxResumable, AnySplitDecodesTheSameValue) {
  TestAllocator t;
  Packet p(t.get());
  p.Select(5);
  FillEverything(*p.everything(), t.get());
  Packet answer(t.get());
  answer.Select(8);
  FillAnswer(*answer.reputation_response(), t.get());
  nbx::SequenceOF<LibraryEntry> plugin(t.get());
  {
    LibraryEntry e(t.get());
    e.Select(1);
    LibraryItem i(t.get());
    i.Select(3);
    i.p_libraryId()->Select(16);
    e.p_dllInfo()->push_back(i);
    plugin.push_back(e);
  }

  for (const nbx::Atom* original : {static_cast<const nbx::Atom*>(&p), static_cast<const nbx::Atom*>(&answer),
                                    static_cast<const nbx::Atom*>(&plugin)}) {
    const std::string wire = Encode(*original);
    auto fresh = [&]() -> std::unique_ptr<nbx::Atom> {
      if (original == &plugin) return std::make_unique<nbx::SequenceOF<LibraryEntry>>(t.get());
      return std::make_unique<Packet>(t.get());
    };
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
      auto d = fresh();
      std::size_t used = 0;
      ASSERT_EQ(FeedSplit(*d, wire, cut, &used), 0) << cut;
      EXPECT_EQ(used, wire.size()) << cut;
      EXPECT_EQ(Hex(Encode(*d)), Hex(wire)) << cut;
      EXPECT_EQ(d->read_state().phase, 0);
    }
    for (std::size_t piece : {1u, 2u, 3u, 7u}) {
      auto d = fresh();
      std::size_t used = 0;
      ASSERT_EQ(FeedInPieces(*d, wire, piece, &used), 0) << piece;
      EXPECT_EQ(used, wire.size());
      EXPECT_EQ(Hex(Encode(*d)), Hex(wire)) << piece;
    }
    // A decoded object can read the next message in place.
    auto d = fresh();
    ASSERT_EQ(d->Read(wire.data(), wire.size()).status, 0);
    ASSERT_EQ(d->Read(wire.data(), wire.size()).status, 0);
    EXPECT_EQ(Encode(*d), wire);
  }
  Everything& e = *p.everything();
  EXPECT_EQ(e.verdict.GetType(), 2);
}

TEST(NbxWrite, RefusingSinksStopEveryWriterAtEveryPiece) {
  TestAllocator t;
  Packet p(t.get());
  p.Select(5);
  FillEverything(*p.everything(), t.get());
  const std::string wire = Encode(p);
  for (std::size_t budget = 0;; ++budget) {
    nbx_testing::Budget b{budget, {}, 0};
    const nbx::EncodeResult r = p.Write(&nbx_testing::BudgetSink, &b);
    if (r.status == 0) {
      EXPECT_EQ(b.accepted, wire);
      break;
    }
    EXPECT_EQ(r.status, -1);
    EXPECT_LE(r.count, b.accepted.size());
    EXPECT_EQ(b.accepted, wire.substr(0, b.accepted.size()));
    EXPECT_EQ(b.calls, budget + 1);  // nothing offered after the refusal
    ASSERT_LT(budget, 1000u);
  }
  EXPECT_EQ(p.Write(&nbx_testing::RefuseSink, nullptr).count, 0u);
}

}  // namespace
