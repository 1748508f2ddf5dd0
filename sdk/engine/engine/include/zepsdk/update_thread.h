// The mark of a thread that works for an update in progress.
//
// Why: an update holds the engine's update lock and the backup folder's
// guard for its whole length, and ZEP_Update holds the API lock shared
// meanwhile. A user callback that runs on a thread the update waits for
// (the update's own thread, or a thread of the update modules that raised a
// proxy event while the update ran) and then asks for the update lock, the
// guard or the API lock exclusively would wait for its own thread: the
// update never ends. Exports that would wait so refuse instead when the
// calling thread carries this mark.
//
// Contract
// - UpdateThreadMark(on): marks the calling thread for the scope's lifetime
//   when `on` is true (marks nest; a false one changes nothing).
// - OnUpdateThread(): true while the calling thread carries a mark.
// - Threading: the mark is per thread; nothing is shared. Never throws.
#pragma once

namespace zepsdk {

class UpdateThreadMark {
 public:
  explicit UpdateThreadMark(bool on = true) noexcept;
  ~UpdateThreadMark();
  UpdateThreadMark(const UpdateThreadMark&) = delete;
  UpdateThreadMark& operator=(const UpdateThreadMark&) = delete;

 private:
  bool on_;
};

bool OnUpdateThread() noexcept;

}  // namespace zepsdk
