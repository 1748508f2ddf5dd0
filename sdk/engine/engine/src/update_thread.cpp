/*
 * Counts the live marks made with true on the calling thread, so nested marks hold until the last
 * ends.
 */
#include <zepsdk/update_thread.h>

namespace zepsdk {

namespace {
thread_local int t_updateDepth = 0;
}  // namespace

UpdateThreadMark::UpdateThreadMark(bool on) noexcept : on_(on) {
  if (on_) ++t_updateDepth;
}

UpdateThreadMark::~UpdateThreadMark() {
  if (on_) --t_updateDepth;
}

bool OnUpdateThread() noexcept { return t_updateDepth > 0; }

}  // namespace zepsdk
