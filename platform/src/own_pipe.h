// Pipes a program makes for itself (a wake-up pipe, a reader's private
// pipe), internal to the platform layer.
#pragma once

namespace platform::detail {

// pipe2(fds, flags) with both ends above the standard descriptors 0-2: a
// program started with one of them closed must not find its own pipe where
// it reads its input or writes its replies. 0 or an errno value; on failure
// fds holds -1, -1.
int MakeOwnPipe(int fds[2], int flags) noexcept;

}  // namespace platform::detail
