// nbx::Atom: the polymorphic base of every codec value.
//
// Contract of the slots (every codec class keeps it):
//  - Write(sink, user): compact binary form; never changes the object.
//  - Read(data, length): resumable binary read (see result.h). Status 0 leaves
//    the read state zero; 1 keeps it where the input ran out; -1 leaves it as it
//    was at the failure, and the owner calls ResetReadState before reading again.
//  - WriteXml / WriteJson(sink, user, level, name): text forms; a null XML name
//    means TypeName(); a null or empty JSON name writes no key.
//  - ResetReadState(): the next Read starts from scratch (containers and choices
//    also drop their content).
// Errors: never thrown for bad input or a refusing sink; only running out of
// memory throws ZEPErrorException(3).
// Copying copies the read state, except the pending-element pointer, which is
// never shared. Threading: one thread at a time per object.
#pragma once

#include <cstdint>

#include "nbx/result.h"

namespace nbx {

class Atom {
 public:
  Atom() = default;
  Atom(const Atom& other) noexcept
      : state_{other.state_.phase, other.state_.count, other.state_.expected, nullptr} {}
  Atom& operator=(const Atom&) noexcept { return *this; }
  virtual ~Atom() = default;

  virtual EncodeResult Write(WriteSink sink, void* user) const;
  virtual DecodeResult Read(const void* data, std::size_t length);
  virtual EncodeResult WriteXml(WriteSink sink, void* user, std::int32_t level,
                                const char* name) const;
  virtual EncodeResult WriteJson(WriteSink sink, void* user, std::int32_t level,
                                 const char* name) const;
  virtual void ResetReadState();
  virtual const char* TypeName() const;

  const ReadState& read_state() const { return state_; }

 protected:
  // Zeroes the read state only (what a completed read does).
  void ClearReadState() { state_ = ReadState{}; }

  ReadState state_;
};

}  // namespace nbx
