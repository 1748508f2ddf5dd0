// The signals by which a service manager or an operator controls a long
// running program: SIGTERM and SIGINT ask it to stop, SIGHUP to re-read its
// configuration. Instead of ending the process they are noted, and every
// wait of the program that can last (for input, for room in its output, for
// work running beside it) learns of a stop while it waits.
//
// Contract
// - InstallControlSignals: from now on SIGTERM and SIGINT note a stop
//   request and SIGHUP a reload request (handlers that only note and wake,
//   signal-safe, on whichever thread the system picks). Forgets requests
//   noted by an earlier installation. 0 or an errno value. The handlers
//   restart interrupted calls (SA_RESTART): the calls of other threads and
//   of loaded libraries go on as if nothing came, and the waits below see
//   the requests through a pipe of their own, whatever thread took the
//   signal. The pipes are made once and kept for the process's life, above
//   the standard descriptors 0-2.
// - RestoreControlSignals: the system's default actions again.
// - WaitForInputOrSignal(fd): waits until `fd` has something to read (bytes,
//   its end or an error: the read that follows does not block for its first
//   byte) or a request is noted. A stop request is given before input and
//   keeps being given; a reload request is given once per signal (signals
//   that come before it is given are one request). kWake when another
//   thread called WakeControlWait meanwhile (wake-ups before it is given
//   are one), so that the caller looks at work that ran beside it. kInput
//   when none of these. Without an installation it only waits for input.
//   With `timeout_ms` (not negative) it waits at most that long and then
//   gives kWake too, so that a caller with work of its own due at a time
//   looks at it.
// - WaitForInputOrStop(fd): the same for a reader in the middle of a line:
//   true once `fd` has something to read, false once a stop is noted. A
//   reload request is left noted for WaitForInputOrSignal.
// - WaitForStopOrWake: waits until a stop is noted or another thread calls
//   WakeControlWait (a reload request may end it too); gives
//   StopSignalled(). The caller looks at its own condition after each
//   return. Without an installation it returns every 100 ms.
// - StopSignalled: a stop request was noted (a plain read, for waits that
//   look now and then).
// - WriteUnlessStopped(fd, data, size, grace): writes every byte as
//   WriteAll does (pieces of at most 4096 bytes, each written once the
//   descriptor has room, so a piece to a pipe is one write that does not
//   block), waiting for room without limit until a stop is noted; from then
//   on it waits at most `grace` in all for the reader to make room and gives
//   ETIMEDOUT when it did not (what was written stays written). EAGAIN of a
//   non-blocking descriptor is a wait for room, not a failure. 0 or the
//   errno of the failing write (EPIPE once the reader has gone).
// - Threading: any function on any thread. WaitForInputOrSignal and
//   WaitForStopOrWake take wake-ups meant for one waiting thread (the
//   program's main thread); WaitForInputOrStop, StopSignalled and
//   WriteUnlessStopped may wait on any number of threads at once.
#pragma once

#include <chrono>
#include <cstddef>

namespace platform {

enum class ControlSignal { kInput, kStop, kReload, kWake };

int InstallControlSignals();
void RestoreControlSignals();
ControlSignal WaitForInputOrSignal(int fd, int timeout_ms = -1);
bool WaitForInputOrStop(int fd);
bool WaitForStopOrWake();
void WakeControlWait();
bool StopSignalled();
int WriteUnlessStopped(int fd, const void* data, std::size_t size, std::chrono::milliseconds grace);

}  // namespace platform
