// Sample message classes for codec tests, benchmarks and fuzzing, declared the
// way generated message classes are: members plus one schema each. They mirror
// the shapes of the cloud packet (nested choices, records, sequences, maps,
// digests) and of the plug-in description records.
#pragma once

#include <cstdint>

#include "nbx/nbx.h"

namespace nbx_test {

using nbx::Alt;

class Verdict final : public nbx::Choice {
 public:
  // Schema() is static, so it can be passed to the base before this object is constructed. The
  // allocator goes to the base as well, because the class has no data members of its own that
  // could use it.
  explicit Verdict(ZEPAllocator* a) : Choice(a, Schema()) {}
  bool* p_none() const { return Get<bool>(0); }
  bool* p_trusted() const { return Get<bool>(1); }
  bool* p_spam() const { return Get<bool>(3); }
  bool* p_probableSpam() const { return Get<bool>(4); }
  bool* p_notDetected() const { return Get<bool>(6); }
  bool* p_serverError() const { return Get<bool>(20); }
  bool* p_serverTimeout() const { return Get<bool>(21); }
  static const nbx::ChoiceSchema& Schema() {
    // Alternatives are identified by their number, not by their place in the table: the numbers
    // have gaps, and 20 belongs to the sixth entry. The type and number in each Alt have to agree
    // with the Get call in the matching accessor.
    static constexpr nbx::AltDesc kAlts[] = {
        Alt<bool>(0, "p_none"),         Alt<bool>(1, "p_trusted"),     Alt<bool>(3, "p_spam"),
        Alt<bool>(4, "p_probableSpam"), Alt<bool>(6, "p_notDetected"), Alt<bool>(20, "p_serverError"),
        Alt<bool>(21, "p_serverTimeout")};
    // The schema carries its own name, so renaming the C++ class does not change it.
    static constexpr nbx::ChoiceSchema kSchema{"ResponseAnswer", kAlts};
    return kSchema;
  }
};

// The smallest choice shape: a single alternative, numbered 1, that holds a list of strings.
class Query final : public nbx::Choice {
 public:
  explicit Query(ZEPAllocator* a) : Choice(a, Schema()) {}
  nbx::SequenceOF<nbx::String>* p_Requests() const { return Get<nbx::SequenceOF<nbx::String>>(1); }
  static const nbx::ChoiceSchema& Schema() {
    static constexpr nbx::AltDesc kAlts[] = {Alt<nbx::SequenceOF<nbx::String>>(1, "p_Requests")};
    static constexpr nbx::ChoiceSchema kSchema{"CC_ReputationRequestPacket", kAlts};
    return kSchema;
  }
};

// Puts a choice and a sequence side by side in a record. Both are members held by value, so each
// takes the allocator itself, while the Record base gets only the schema. A new member that needs
// the allocator has to be added to the initializer list as well as to kFields.
class Part final : public nbx::Record {
 public:
  explicit Part(ZEPAllocator* a) : Record(Schema()), p_answerCode(a), p_answerStrings(a) {}
  Verdict p_answerCode;
  nbx::SequenceOF<nbx::String> p_answerStrings;
  static const nbx::RecordSchema& Schema() {
    static constexpr nbx::FieldDesc kFields[] = {NBX_FIELD(Part, p_answerCode),
                                                 NBX_FIELD(Part, p_answerStrings)};
    static constexpr nbx::RecordSchema kSchema{"ReputationResponsePart", kFields};
    return kSchema;
  }
};

// Nests records in a sequence. Each Part brings its own Verdict besides the one held here, so a
// single answer covers the same choice at two depths.
class Answer final : public nbx::Record {
 public:
  explicit Answer(ZEPAllocator* a) : Record(Schema()), p_reputationVerdict(a), p_responses(a) {}
  Verdict p_reputationVerdict;
  nbx::SequenceOF<Part> p_responses;
  static const nbx::RecordSchema& Schema() {
    static constexpr nbx::FieldDesc kFields[] = {NBX_FIELD(Answer, p_reputationVerdict),
                                                 NBX_FIELD(Answer, p_responses)};
    static constexpr nbx::RecordSchema kSchema{"CC_ReputationResponsePackets", kFields};
    return kSchema;
  }
};

// A record with a field of every kind.
class Everything final : public nbx::Record {
 public:
  explicit Everything(ZEPAllocator* a)
      : Record(Schema()), text(a), blob(a), numbers(a), digests(a), strings(a), pairs(a), part(a),
        verdict(a) {}
  // Plain numbers are left indeterminate by a constructor that does not mention them, so count and
  // rate get their 0 from these initializers.
  std::uint64_t count = 0;
  std::int64_t rate = 0;
  nbx::String text;
  nbx::OctetString blob;
  nbx::RAW_MD5Signature digest;
  nbx::SequenceOF<std::uint64_t> numbers;
  nbx::SequenceOF<nbx::RAW_MD5Signature> digests;
  nbx::SequenceOF<nbx::OctetString> strings;
  nbx::MapOF<nbx::String, nbx::String> pairs;
  Part part;
  Verdict verdict;
  static const nbx::RecordSchema& Schema() {
    // Lists all eleven data members in declaration order. A new member has to be added here by
    // hand, since declaring it does not put it into the schema.
    static constexpr nbx::FieldDesc kFields[] = {
        NBX_FIELD(Everything, count),   NBX_FIELD(Everything, rate),    NBX_FIELD(Everything, text),
        NBX_FIELD(Everything, blob),    NBX_FIELD(Everything, digest),  NBX_FIELD(Everything, numbers),
        NBX_FIELD(Everything, digests), NBX_FIELD(Everything, strings), NBX_FIELD(Everything, pairs),
        NBX_FIELD(Everything, part),    NBX_FIELD(Everything, verdict)};
    static constexpr nbx::RecordSchema kSchema{"Everything", kFields};
    return kSchema;
  }
};

// The outermost packet shape, through which the other packet samples are reached. The deepest path
// runs from here through Answer and its sequence of Part to Verdict. The numbers 2, 3 and 6 have
// no entry in the table.
class Packet final : public nbx::Choice {
 public:
  explicit Packet(ZEPAllocator* a) : Choice(a, Schema()) {}
  nbx::SequenceOF<std::uint64_t>* request() const { return Get<nbx::SequenceOF<std::uint64_t>>(1); }
  nbx::SequenceOF<nbx::String>* request2() const { return Get<nbx::SequenceOF<nbx::String>>(4); }
  Everything* everything() const { return Get<Everything>(5); }
  Query* reputation_request() const { return Get<Query>(7); }
  Answer* reputation_response() const { return Get<Answer>(8); }
  static const nbx::ChoiceSchema& Schema() {
    static constexpr nbx::AltDesc kAlts[] = {
        Alt<nbx::SequenceOF<std::uint64_t>>(1, "request"), Alt<nbx::SequenceOF<nbx::String>>(4, "request2"),
        Alt<Everything>(5, "everything"), Alt<Query>(7, "reputation_request"),
        Alt<Answer>(8, "reputation_response")};
    static constexpr nbx::ChoiceSchema kSchema{"CC_Packet", kAlts};
    return kSchema;
  }
};

// The plug-in description shapes: choices of octet strings, 32-bit numbers and
// nested choices.
class LibraryKind final : public nbx::Choice {
 public:
  explicit LibraryKind(ZEPAllocator* a) : Choice(a, Schema()) {}
  // Only number 5 has an accessor; the other seven alternatives are described by the schema alone.
  bool* p_loaderId() const { return Get<bool>(5); }
  static const nbx::ChoiceSchema& Schema() {
    static constexpr nbx::AltDesc kAlts[] = {
        Alt<bool>(1, "p_filtrationId"), Alt<bool>(2, "p_trvId"),    Alt<bool>(3, "p_fhxId"),
        Alt<bool>(4, "p_dnsResolverId"), Alt<bool>(5, "p_loaderId"), Alt<bool>(8, "p_cpConvertId"),
        Alt<bool>(9, "p_votrelId"),     Alt<bool>(16, "p_engineId")};
    static constexpr nbx::ChoiceSchema kSchema{"ZepDllInfoId", kAlts};
    return kSchema;
  }
};

class LibraryItem final : public nbx::Choice {
 public:
  explicit LibraryItem(ZEPAllocator* a) : Choice(a, Schema()) {}
  nbx::OctetString* p_squeezeName() const { return Get<nbx::OctetString>(1); }
  nbx::OctetString* p_unsqueezeName() const { return Get<nbx::OctetString>(2); }
  LibraryKind* p_libraryId() const { return Get<LibraryKind>(3); }
  // Of the four version alternatives only this one has an accessor; numbers 5 to 7 appear in the
  // schema alone. All four hold a 32-bit number, a type that the packet samples above do not use.
  std::uint32_t* p_loaderMajorVersion() const { return Get<std::uint32_t>(4); }
  static const nbx::ChoiceSchema& Schema() {
    static constexpr nbx::AltDesc kAlts[] = {
        Alt<nbx::OctetString>(1, "p_squeezeName"), Alt<nbx::OctetString>(2, "p_unsqueezeName"),
        Alt<LibraryKind>(3, "p_libraryId"),        Alt<std::uint32_t>(4, "p_loaderMajorVersion"),
        Alt<std::uint32_t>(5, "p_loaderMinorVersion"), Alt<std::uint32_t>(6, "p_loaderCrFixVersion"),
        Alt<std::uint32_t>(7, "p_loaderBuildVersion")};
    static constexpr nbx::ChoiceSchema kSchema{"ZepDllInfoItem", kAlts};
    return kSchema;
  }
};

// Describes a library by a list of LibraryItem choices instead of a record, so each item
// contributes one property, such as a name or a version number. The nesting runs from this choice
// through a sequence into LibraryItem and on to LibraryKind.
class LibraryEntry final : public nbx::Choice {
 public:
  explicit LibraryEntry(ZEPAllocator* a) : Choice(a, Schema()) {}
  nbx::SequenceOF<LibraryItem>* p_dllInfo() const { return Get<nbx::SequenceOF<LibraryItem>>(1); }
  nbx::OctetString* p_workingDir() const { return Get<nbx::OctetString>(2); }
  static const nbx::ChoiceSchema& Schema() {
    static constexpr nbx::AltDesc kAlts[] = {Alt<nbx::SequenceOF<LibraryItem>>(1, "p_dllInfo"),
                                             Alt<nbx::OctetString>(2, "p_workingDir")};
    static constexpr nbx::ChoiceSchema kSchema{"ZepDllInfoFull", kAlts};
    return kSchema;
  }
};

}  // namespace nbx_test
