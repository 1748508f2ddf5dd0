// CompiledSet: which set of bases the compiled database in a working folder
// was made from.
//
// Why: the database ("db.fs") and the engine library unpacked into
// "plugins" are made from the bases of the update folder's "core", but the
// bases can change under them: an update, or a rollback that this process or
// another one sharing the bases made. Made from another set they may not
// even load, and a failure of theirs must never count against the set in
// place. So a start loads them only when the record beside the database
// names the bases in place.
//
// Contract
// - BasesFingerprint(core): a text naming each entry of the folder as it is
//   now: its name, type, size, time of last modification, time of last
//   change (ctime), device and inode, sorted by name. Whatever replaces or
//   changes a file (an update writes files anew, a rollback puts earlier
//   files back) changes the text: a file put back with its own size,
//   modification time and inode (moved away and back by an update and its
//   rollback) still has another change time. Empty when the folder or one
//   of its entries cannot be read: then no record can match, and the caller
//   compiles.
// - The record is the file "<database>.from": the fingerprint of the bases
//   the database was compiled from. RecordedFingerprint reads it (empty when
//   it is missing, is no regular file or cannot be read); it reads at most
//   one byte more than `expected` is long, since a longer record cannot
//   match. Forget removes it, before anything is compiled, so that a compile
//   that fails half-way leaves no record; it answers the errno of a removal
//   that failed (0 when there was none to remove). Remember writes it whole
//   or not at all and answers the errno of a failed write.
// - Threading: the free functions may be called from any thread; the
//   engine's update thread is the one that compiles and loads.
#pragma once

#include <string>

#include <platform/file.h>

namespace zepsdk {

inline constexpr char kCompiledSetRecordSuffix[] = ".from";

std::string BasesFingerprint(const std::string& coreFolder);

class CompiledSetRecord {
 public:
  explicit CompiledSetRecord(const std::string& databasePath) : path_(databasePath + kCompiledSetRecordSuffix) {}

  std::string RecordedFingerprint(const std::string& expected) const;
  platform::Error Forget() const;
  platform::Error Remember(const std::string& fingerprint) const;
  const std::string& Path() const noexcept { return path_; }

 private:
  std::string path_;
};

}  // namespace zepsdk
